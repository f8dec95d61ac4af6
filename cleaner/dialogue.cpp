#include "dialogue.h"

#include <cstring>
#include <string>
#include <string_view>

#include "cleaner/examine.h"
#include "cleaner/run_state.h"
#include "cleaner/walk.h"
#include "common/console.h"
#include "common/dos_files.h"
#include "common/run_control.h"
#include "common/text.h"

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

// Only extensions that can name ".exe" files: "e", "x", "e" or a wildcard in
// the first three places, and only "*" after them.
bool extension_can_name_exe(std::string_view ext) {
    static constexpr const char* allowed[3] = {"?*eE", "?*xX", "?*eE"};
    if (ext.size() < 2) return false;
    for (std::size_t i = 1; i < ext.size(); ++i) {
        if (i <= 3 ? std::strchr(allowed[i - 1], ext[i]) == nullptr : ext[i] != '*') return false;
    }
    return true;
}

bool names_a_directory(const std::string& path) {
    dos::DirectoryId id;
    return dos::directory_identity(path, id) != dos::DirectoryKind::missing || dos::is_searchable_directory(path);
}

void parse_option(int argc, char** argv) {
    if (argc < 3) return;
    run.option_text.assign(argv[2]);
    for (char& c : run.option_text) c = lower(c);
    if (run.option_text == "/autoclean") run.auto_clean = true;
    if (run.option_text == "/prompt") run.ask_first = true;
    if (!run.auto_clean && !run.ask_first) {
        console_print(" Invalid Options\r\n");
        show_usage();
    }
}

void say_invalid_path() { console_print("\r\nInvalid Path or Filename \r\n"); }

// An empty path names nothing; above all it is not the root, which the walk
// takes as the empty text. Said as an invalid path, and on standard error for
// scripts, and the run ends as an error.
void refuse_empty_path() {
    if (!run.path_arg.empty()) return;
    say_invalid_path();
    print_usage();
    console::err_printf("dervane: %s: No such file or directory\n", run.path_arg.c_str());
    run_control::exit_program(2);
}

void directory_branch(const dos::PathParts& parts, bool named_directory) {
    if (!parts.name.empty() || named_directory) {
        if (!dos::is_searchable_directory(run.path_arg)) {
            say_invalid_path();
            show_usage();
        }
    }
    run.start_dir = drive_alone_as_root(without_trailing_separator(run.path_arg));
    run.file_pattern = "/*.exe";
    walk_directory(run.start_dir);
}

// Returns false when the extension cannot name ".exe" files: there is no walk.
bool file_branch(const dos::PathParts& parts) {
    if (!extension_can_name_exe(parts.ext)) return false;
    const std::string ext = parts.ext == ".*" || parts.ext == ".?" ? std::string(".exe") : parts.ext;
    if (parts.drive.empty()) {
        run.no_drive_given = true;
        run.start_dir = parts.dir.empty() ? current_start() : without_trailing_separator(parts.dir);
    } else {
        dos::select_drive(text::ascii_upper(parts.drive[0]) - 'A');
        run.start_dir = drive_alone_as_root(parts.drive + without_trailing_separator(parts.dir));
    }
    run.file_pattern = "/" + parts.name + ext;
    walk_directory(run.start_dir);
    return true;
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

bool ask_start_questions() {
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

void print_usage() {
    set_text_colour(console::cyan);
    console_print("\r\n\r\nUsage  :  Dervane <Path> <Options>");
    console_print("\r\nOptions: /AUTOCLEAN for Automatic disinfection");
    console_print("\r\n         /PROMPT for Prompting before disinfection");
    console_print("\r\nExample:");
    console_print("\r\n  Dervane C:\\ to check the entire C drive.");
    console_print("\r\n  Dervane C:\\WINDOWS to check the C:WINDOWS directory.");
    console_print("\r\n  Dervane C:\\ /AUTOCLEAN to check and clean the entire C drive.");
    console_print("\r\n  Dervane C:\\ /PROMPT to check and prompt before cleaning the entire C drive.");
    set_text_colour(console::light_grey);
    console_print("\r\n");
}

[[noreturn]] void show_usage() {
    print_usage();
    run_control::exit_program(0);
}

void print_summary() {
    set_text_colour(console::light_cyan);
    console_print("\r\n\r\nTotal Files scanned  : %llu", static_cast<unsigned long long>(run.files_scanned));
    console_print("\r\nTotal Files Infected : %llu", static_cast<unsigned long long>(run.files_infected));
    if (run.auto_clean)
        console_print("\r\nTotal Files Cleaned  : %llu", static_cast<unsigned long long>(run.files_cleaned));
    show_info_screen();
    console_print("\r\n");
}

int program_main(int argc, char** argv) {
    run_control::install_signal_handling();
    console::init_coloured();

    set_text_colour(console::cyan);
    console_print("Dervane Ver 1.5 - Program to detect and clean Win95.CIH Virus");
    console_print("\r\nThis program is a part of Kelvaro Anti-virus Software");
    show_info_screen();
    set_text_colour(console::cyan);
    console_print("\r\n\r\nPress any key to continue... ");
    console::read_key();
    run_control::checkpoint();
    set_text_colour(console::light_grey);
    console_print("\r\n");

    run.questions_answered = false;
    if (argc < 2 || argc > 3) {
        set_text_colour(console::red);
        if (!ask_start_questions()) {
            set_text_colour(console::light_grey);
            show_usage();
        }
    }
    set_text_colour(console::light_grey);
    if (!run.questions_answered) {
        parse_option(argc, argv);
        run.path_arg.assign(argv[1]);
    }

    set_text_colour(console::light_cyan);
    refuse_empty_path();
    const dos::PathParts parts = dos::split_path(run.path_arg);
    // A path that names an existing directory is walked whatever its name
    // looks like (app-1.2, .wine).
    const bool named_directory = !parts.ext.empty() && names_a_directory(run.path_arg);
    if (parts.ext.empty() || named_directory) directory_branch(parts, named_directory);
    else file_branch(parts);
    forget_entry_sequences();

    print_summary();
    run_control::exit_program(1);
}

}  // namespace dervane
