#include "dialogue.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cleaner/command_line.h"
#include "cleaner/copies.h"
#include "cleaner/examine.h"
#include "cleaner/report.h"
#include "cleaner/run_state.h"
#include "cleaner/walk.h"
#include "console/console.h"
#include "dos/dos_files.h"
#include "dos/path_list.h"
#include "run/run_control.h"
#include "base/text.h"
#include "run/work_ahead.h"

namespace dervane {

namespace {

using console::console_print;
using console::set_text_colour;

constexpr std::string_view site = "http://www.kelvaro.example";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_yes(int key) { return key == 'Y' || key == 'y'; }

// "C:" (the one drive) alone stands for its root, which the walk takes as
// the empty text; any other text is kept as typed.
std::string drive_alone_as_root(std::string dir) {
    if (dir.size() == 2 && dir[1] == ':' && text::ascii_upper(dir[0]) == 'C') dir.clear();
    return dir;
}

std::string without_trailing_separator(std::string_view path) {
    if (!path.empty() && dos::is_separator(path.back())) path.remove_suffix(1);
    return std::string(path);
}

// The current directory as the walk starts from it: empty at the root. When
// it has no name (it was removed, say), "." still names it; the empty text
// would be the root.
std::string current_start() {
    std::string cwd = dos::current_directory();
    if (cwd.empty()) return ".";
    return cwd == "/" ? std::string() : cwd;
}

bool names_a_directory(const std::string& path) {
    dos::DirectoryId id;
    return dos::directory_identity(path, id) != dos::DirectoryKind::missing || dos::is_searchable_directory(path);
}

std::string lowered(std::string text) {
    for (char& c : text) c = lower(c);
    return text;
}

bool is_option_word(const std::string& word) {
    const std::string text = lowered(word);
    return text == "/autoclean" || text == "/prompt";
}

void parse_option(RunState& run, const std::string& word) {
    run.option_text = lowered(word);
    if (run.option_text == "/autoclean") run.auto_clean = true;
    if (run.option_text == "/prompt") run.ask_first = true;
    if (!run.auto_clean && !run.ask_first) {
        console_print(" Invalid Options\r\n");
        show_usage();
    }
}

// Why a path names no directory: what the system said, else (the call saw a
// name that is no directory, or a drive that does not exist) the likely cause.
int reason_for(int said, const dos::PathParts& parts) {
    if (said != 0) return said;
    return parts.drive.empty() ? ENOTDIR : ENOENT;
}

// A directory the user named is walked when it can be searched. With a
// trailing separator one that is there but cannot be searched is walked too,
// and the walk says that it cannot be read.
bool directory_branch(RunState& run, const dos::PathParts& parts, bool named_directory, int& reason) {
    errno = 0;
    if (!dos::is_searchable_directory(run.path_arg)) {
        const int said = errno;
        if (!parts.name.empty() || named_directory || said != EACCES) {
            reason = reason_for(said, parts);
            return false;
        }
    }
    run.start_dir = drive_alone_as_root(without_trailing_separator(run.path_arg));
    run.file_pattern = "/*.exe";
    walk_directory(run, run.start_dir);
    return true;
}

// Whether the host has something at path that a walk never takes (a link);
// reason gets why not.
bool something_there(const std::string& path, int& reason) {
    const int pin = dos::pin_file(path);
    if (pin < 0) {
        reason = errno != 0 ? errno : ENOENT;
        return false;
    }
    dos::unpin_file(pin);
    return true;
}

// Whether a listed path names a file (not a directory, not a link) of its
// folder by its exact name: no wildcard, letter case as given.
bool names_a_file(const std::string& path, const dos::PathParts& parts) {
    const std::string name = parts.name + parts.ext;
    if (name.empty() || text::has_wildcard(name)) return false;
    return dos::names_plain_file(path, name);
}

// Any extension selects the names it matches (a library named .dll is
// restored as a program is); ".*" and ".?" stand for ".exe". False when the
// directory the pattern starts in is not there (with no walk), and when a
// name without a wildcard matched nothing (a typo, a trailing blank), unless
// the host has something there that the walk never takes. With single_file
// the name is that one file, examined alone.
bool file_branch(RunState& run, const dos::PathParts& parts, int& reason, bool single_file) {
    const std::string ext = parts.ext == ".*" || parts.ext == ".?" ? std::string(".exe") : parts.ext;
    if (parts.drive.empty()) {
        run.no_drive_given = true;
        run.start_dir = parts.dir.empty() ? current_start() : without_trailing_separator(parts.dir);
        // A bare name is reported as typed, without the directory it is looked for in.
        if (parts.dir.empty()) run.json_path_cut = run.start_dir.size() + 1;
    } else {
        if (!dos::select_drive(text::ascii_upper(parts.drive[0]) - 'A')) {
            reason = ENOENT;
            return false;
        }
        run.start_dir = drive_alone_as_root(parts.drive + without_trailing_separator(parts.dir));
    }
    run.file_pattern = "/" + parts.name + ext;
    const std::string name = parts.name + parts.ext;
    // The file was just found in its directory, which is there.
    if (single_file) {
        walk_file(run, run.start_dir, name);
        return true;
    }
    errno = 0;
    dos::DirectoryId id;
    if (dos::directory_identity(run.start_dir.empty() ? "/" : run.start_dir, id, true) == dos::DirectoryKind::missing) {
        reason = reason_for(errno, parts);
        return false;
    }
    if (walk_directory(run, run.start_dir) > 0 || text::has_wildcard(name)) return true;
    return something_there(run.path_arg, reason);
}

}  // namespace

void show_info_screen() {
    const std::string page = std::string(site) + "/download/dervane.htm";
    const std::string faq = std::string(site) + "/faqs/cihfaq.htm";
    const std::string download = std::string(site) + "/download/download.htm";
    set_text_colour(console::cyan);
    console_print("\r\n\r\nThis program will check your computer for the presence of Win95.CIH");
    console_print("\r\nvirus and clean the infected files.");
    console_print("\r\n\r\nMore information on Win95.CIH is available at:");
    set_text_colour(console::yellow);
    console_print("\r\n%s", page.c_str());
    set_text_colour(console::cyan);
    console_print("\r\nAlso visit Win95.CIH FAQ at: ");
    set_text_colour(console::yellow);
    console_print("%s", faq.c_str());
    set_text_colour(console::cyan);
    console_print("\r\n\r\nTo ensure that all files downloaded or copied on to your computer");
    console_print("\r\nare scanned automatically for the presence of any virus, please");
    console_print("\r\ninstall Kelvaro Anti-virus Software.");
    console_print("\r\n\r\nKelvaro Anti-virus Software is available for");
    console_print("\r\nWindows 95/98, Windows NT, Windows 3.x, DOS and NetWare.");
    console_print("\r\n\r\nYou can download 30 days Evaluation copies of Kelvaro");
    console_print("\r\nFREE of cost from ");
    set_text_colour(console::yellow);
    console_print("%s", download.c_str());
    set_text_colour(console::light_grey);
}

void flush_keyboard() {
    while (console::key_waiting()) console::read_key();
}

bool ask_start_questions(RunState& run) {
    const char drive = static_cast<char>('A' + dos::current_drive());
    run.path_arg = std::string(1, drive) + ":\\";
    run.questions_answered = true;
    run.ask_first = false;
    run.auto_clean = false;

    console_print("\r\nDo you want to scan %c:\\ for Win95.CIH virus (Y/N) : ", drive);
    flush_keyboard();
    if (!is_yes(console::read_key_echo())) {
        run_control::checkpoint();
        console_print("\r\n");
        return false;
    }
    console_print("\r\nDo you want to clean infected files (Y/N) : ");
    flush_keyboard();
    if (is_yes(console::read_key_echo())) run.auto_clean = true;
    run_control::checkpoint();
    if (run.auto_clean) {
        console_print("\r\nDo you want to ask your permission before cleaning (Y/N) : ");
        flush_keyboard();
        if (is_yes(console::read_key_echo())) run.ask_first = true;
        run_control::checkpoint();
    }
    console_print("\r\n");
    return true;
}

namespace {

constexpr const char* usage_lines[] = {
    "Usage  :  Dervane <Path> <Options>",
    "Options: /AUTOCLEAN for Automatic disinfection",
    "         /PROMPT for Prompting before disinfection",
    "Example:",
    "  Dervane C:\\ to check the entire C drive.",
    "  Dervane C:\\WINDOWS to check the C:WINDOWS directory.",
    "  Dervane C:\\ /AUTOCLEAN to check and clean the entire C drive.",
    "  Dervane C:\\ /PROMPT to check and prompt before cleaning the entire C drive.",
};

constexpr const char* long_option_lines[] = {
    "   or: Dervane --files-from=FILE [--null] [<Options>]",
    "Long options:",
    "  --json             JSON lines for scripts on standard output, no screen;",
    "                     a path alone detects, with /AUTOCLEAN it cleans",
    "  --files-from=FILE  the paths to check, one a line (\"-\": standard input)",
    "  --null             the list's paths are NUL-separated",
    "  --report=all       with --json, also a record for each clean file and each",
    "                     file passed over (default: --report=findings)",
    "  --output-dir=DIR   clean each infected file into a copy under DIR (its path",
    "                     there as reported, a container's \"!\" a folder); the",
    "                     file itself is only read",
    "  --backup-dir=DIR   before cleaning a file in place, keep it as it was under",
    "                     DIR (named as for --output-dir)",
    "  --jobs=N           examine files in N threads ahead of the walk (1 to 64;",
    "                     default: the CPUs it may use, at most 16); the screen,",
    "                     the questions and the cleaning stay in the walk's order",
    "  --help             show this text",
    "  --version          show the version and the licence",
    "Exit status with --json: 0 nothing infected left, 1 an infected file left,",
    "2 an error.",
};

void say_invalid_path() { console_print("\r\nInvalid Path or Filename \r\n"); }

}  // namespace

void print_usage() {
    set_text_colour(console::cyan);
    console_print("\r\n");
    for (const char* line : usage_lines) console_print("\r\n%s", line);
    set_text_colour(console::light_grey);
    console_print("\r\n");
}

[[noreturn]] void show_usage() {
    print_usage();
    run_control::exit_program(0);
}

[[noreturn]] void show_help() {
    for (const char* line : usage_lines) console::out_printf("%s\n", line);
    for (const char* line : long_option_lines) console::out_printf("%s\n", line);
    run_control::exit_program(0);
}

[[noreturn]] void show_version() {
    console::out_printf("dervane %s\n"
                        "Copyright (C) 2026 The quarnel and dervane developers\n"
                        "License MIT: <https://opensource.org/license/mit>\n"
                        "This is free software: you are free to change and redistribute it.\n"
                        "There is NO WARRANTY, to the extent permitted by law.\n",
                        CIH_VERSION);
    run_control::exit_program(0);
}

void print_summary(const RunState& run) {
    set_text_colour(console::light_cyan);
    console_print("\r\n\r\nTotal Files scanned  : %llu", static_cast<unsigned long long>(run.files_scanned));
    console_print("\r\nTotal Files Infected : %llu", static_cast<unsigned long long>(run.files_infected));
    if (run.auto_clean)
        console_print("\r\nTotal Files Cleaned  : %llu", static_cast<unsigned long long>(run.files_cleaned));
    show_info_screen();
    console_print("\r\n");
}

bool walk_typed_path(RunState& run, const std::string& path, int& reason, bool listed) {
    reason = ENOENT;
    // An empty path names nothing; above all it is not the root, which the
    // walk takes as the empty text.
    if (path.empty()) return false;
    const dos::PathParts parts = dos::split_path(path);
    // A listed path that names a plain file (looked up without following a
    // link) is that file, whatever its name: it is neither a special file
    // nor a directory, so those lookups are spared.
    const bool plain_file = listed && names_a_file(path, parts);
    // A FIFO, a device or a socket is refused before anything opens it.
    if (!plain_file && dos::names_special_file(path)) {
        reason = reason_not_a_file;
        return false;
    }
    run.path_arg = path;
    run.no_drive_given = false;
    run.json_path_cut = 0;
    // A file that holds a disk image or an archive is walked as a directory.
    if (walk_container(run, path)) return true;
    if (plain_file) return file_branch(run, parts, reason, true);
    // A path that names an existing directory is walked whatever its name
    // looks like (app-1.2, .wine).
    const bool named_directory = !parts.ext.empty() && names_a_directory(path);
    if (parts.ext.empty() || named_directory) return directory_branch(run, parts, named_directory, reason);
    return file_branch(run, parts, reason, false);
}

namespace {

// Where the option stands among the words: after the path, or first with a
// list, which takes the place of the path.
std::size_t option_index(const CommandLine& line) { return line.from_list ? 0 : 1; }

// Walks each path of the list in its order as if it were typed; one that
// names nothing is said, and the run goes on.
void walk_list(RunState& run, const CommandLine& line) {
    dos::PathList list;
    if (!list.open(line.list_file, line.null_separated)) {
        say_list_unreadable(run, line.list_file, std::strerror(errno));
        return;
    }
    std::string path;
    start_walks_in_a_row();
    while (list.next(path)) {
        int reason = 0;
        if (!walk_typed_path(run, path, reason, true)) {
            // Said after the files of the paths before it.
            end_walks_in_a_row(run);
            say_names_nothing(run, path, reason);
            start_walks_in_a_row();
        }
        run_control::checkpoint();
    }
    end_walks_in_a_row(run);
    if (list.failed()) say_list_unreadable(run, line.list_file, list.problem());
}

// The screens, the questions or the words typed, the walk and the totals.
[[noreturn]] void screen_run(RunState& run, const CommandLine& line) {
    console::init_coloured();
    set_text_colour(console::cyan);
    console_print("Dervane Ver 1.5 - Program to detect and clean Win95.CIH Virus");
    console_print("\r\nThis program is a part of Kelvaro Anti-virus Software");
    show_info_screen();
    set_text_colour(console::cyan);
    console_print("\r\n\r\nPress any key to continue... ");
    // A list on standard input holds no keys: the wait would eat its first byte.
    if (!(line.from_list && line.list_file == "-")) console::read_key();
    run_control::checkpoint();
    set_text_colour(console::light_grey);
    console_print("\r\n");

    run.questions_answered = false;
    if (!line.from_list && (line.words.empty() || line.words.size() > 2)) {
        set_text_colour(console::red);
        if (!ask_start_questions(run)) {
            set_text_colour(console::light_grey);
            show_usage();
        }
    }
    set_text_colour(console::light_grey);
    if (!run.questions_answered && line.words.size() > option_index(line))
        parse_option(run, line.words[option_index(line)]);

    set_text_colour(console::light_cyan);
    if (line.from_list) {
        walk_list(run, line);
    } else {
        const std::string path = run.questions_answered ? run.path_arg : line.words[0];
        int reason = 0;
        if (!walk_typed_path(run, path, reason)) {
            say_invalid_path();
            print_usage();
            say_names_nothing(run, path, reason);
            run_control::exit_program(2);
        }
    }
    forget_entry_sequences(run);
    print_summary(run);
    run_control::exit_program(run.names_nothing > 0 ? 2 : 1);
}

// For scripts: no screen, no key, no question; the JSON lines and their status.
[[noreturn]] void json_run(RunState& run, const CommandLine& line, int argc, char** argv) {
    run.json = true;
    run.report_all = line.report_all;
    console::set_silent(true);
    report_begin(run, argc, argv);
    if (line.words.size() > option_index(line)) parse_option(run, line.words[option_index(line)]);
    if (line.from_list) {
        walk_list(run, line);
    } else {
        int reason = 0;
        if (!walk_typed_path(run, line.words[0], reason)) say_names_nothing(run, line.words[0], reason);
    }
    forget_entry_sequences(run);
    report_totals(run);
    run_control::exit_program(json_status(run));
}

[[noreturn]] void refuse(const char* why) {
    console::err_printf("dervane: %s\n", why);
    run_control::exit_program(2);
}

// What the screen would ask or take from the user, a script cannot answer:
// those runs are refused before anything is walked.
void refuse_what_cannot_run(const CommandLine& line) {
    if (line.null_separated && !line.from_list) refuse(script_options::null_needs_list);
    if (line.from_list && (line.words.size() > 1 || (line.words.size() == 1 && !is_option_word(line.words[0]))))
        refuse(script_options::list_takes_no_path);
    if (!line.json) return;
    if (!line.from_list && (line.words.empty() || line.words.size() > 2))
        refuse("--json asks no questions: give a path, or a list with --files-from");
    if (line.words.size() <= option_index(line)) return;
    const std::string option = lowered(line.words[option_index(line)]);
    if (option == "/prompt") refuse("--json cannot ask before cleaning: /PROMPT is refused, use /AUTOCLEAN");
    if (option != "/autoclean") refuse("--json takes /AUTOCLEAN as its only option");
}

// Memory ran out, on the walk's thread or in a worker (whose job throws it
// there): the file in hand is put back, the lack is said, and the run ends
// with 2, the terminal put back.
[[noreturn]] void end_for_lack_of_memory(RunState& run) {
    const bool put_back = put_file_back(run);
    try {
        report_cleaning_done(run, put_back);
        say_insufficient_memory(run);
    } catch (const std::bad_alloc&) {
    }
    run_control::exit_program(2);
}

// --output-dir and --backup-dir: one of them, in a run that cleans or whose
// questions may ask for a cleaning; the folder made where missing and held
// for the run before anything is shown or walked.
void take_copies(RunState& run, const CommandLine& line) {
    const bool asks_questions = !line.json && !line.from_list && (line.words.empty() || line.words.size() > 2);
    const bool cleans = line.words.size() > option_index(line) && is_option_word(line.words[option_index(line)]);
    if (const char* misuse = script_options::copies_misuse(line, cleans || asks_questions)) {
        // The texts are compared, not their addresses: each part of the
        // program may hold its own copy of a text.
        if (std::string_view(misuse) == script_options::copies_need_cleaning)
            refuse((std::string(misuse) + " (/AUTOCLEAN or /PROMPT)").c_str());
        refuse(misuse);
    }
    std::string problem;
    if (!open_copies(run, line, problem)) refuse(console::printable(problem).c_str());
}

[[noreturn]] void run_program(RunState& run, int argc, char** argv) {
    const CommandLine line = read_command_line(argc, argv);
    if (line.help) show_help();
    if (line.version) show_version();
    if (line.refusal != script_options::Refusal::none) {
        script_options::say_refusal("dervane", line.refusal, line.refused);
        // A script is told by the status alone: no usage on standard output.
        if (line.json) run_control::exit_program(2);
        show_usage();
    }
    run.jobs = line.jobs != 0 ? line.jobs : ahead::default_jobs();
    refuse_what_cannot_run(line);
    take_copies(run, line);
    if (line.json) json_run(run, line, argc, argv);
    screen_run(run, line);
}

}  // namespace

int program_main(RunState& run, int argc, char** argv) {
    run_control::install_signal_handling();
    try {
        run_program(run, argc, argv);
    } catch (const std::bad_alloc&) {
        end_for_lack_of_memory(run);
    }
}

}  // namespace dervane
