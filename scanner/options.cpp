/*
 * Turns the argument vector into a CommandLine and prints the usage, help and version texts.
 * parse_command_line lets script_options split off the long options, answers help and version
 * first, then has the remaining words checked as short options and a path. Words are judged by
 * position, so the last one is the path whatever it looks like, unless the paths come from a list.
 * The action starts as usage and becomes scan only after every check has passed, so each refusal
 * can simply return, with its reason stored for the caller to print.
 */
#include "scanner/options.h"

#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/script_options.h"
#include "base/text.h"
#include "run/work_ahead.h"

namespace quarnel {
namespace {

// Equal when they differ at most in the case of the ASCII letters.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Unequal lengths end here, so the loop can index b with a's positions.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_upper(a[i]) != text::ascii_upper(b[i])) return false;
    }
    return true;
}

// Shared by the refusals that concern the number, spelling or repetition of the words when no list
// is given.
constexpr const char* one_path = "give the options -s, -a, -c and -i, each at most once, then one path";

// Consulted only for a word that stands alone. It leads to a refusal that shows the usage, not to
// Action::help.
bool is_help_word(std::string_view arg) {
    return arg == "/?" || arg == "?" || same_ignoring_case(arg, "/help");
}

// Sets the flag that arg names; false when arg is no option or names one that
// is already set.
bool take_option(std::string_view arg, ModeFlags& flags) {
    bool* flag = nullptr;
    if (same_ignoring_case(arg, "-s")) flag = &flags.recursive_mode;
    else if (same_ignoring_case(arg, "-a")) flag = &flags.all_files_mode;
    else if (same_ignoring_case(arg, "-c")) flag = &flags.clean_mode;
    else if (same_ignoring_case(arg, "-i")) flag = &flags.enter_containers;
    // A flag already set counts as a refusal, so "-s -S" fails at its second word.
    if (flag == nullptr || *flag) return false;
    *flag = true;
    return true;
}

// The short options and the path, the words left by the long options; false,
// with the reason in line.refusal, when they are not what Quarnel takes.
bool take_short_options_and_path(CommandLine& line, const script_options::Arguments& read) {
    const std::vector<std::string_view>& rest = read.words;
    const std::size_t given = rest.size();
    // With "--" given, a lone "/?" is a path and not a request for help.
    const bool path_after_end = read.ended;
    // After "--" comes exactly one argument, the path.
    if (path_after_end && (line.from_list || given - read.words_before_end != 1)) {
        line.refusal = line.from_list ? script_options::list_takes_no_path : one_path;
        return false;
    }
    // Must come before the subtraction below: given is unsigned, and 0 - 1 would wrap to a huge
    // option count.
    if (!line.from_list && given == 0) {
        line.refusal = "no path given: give a path, or a list with --files-from";
        return false;
    }
    // Without a list the last word is kept out of the options, so "quarnel -s" alone has 0 options
    // and the path "-s".
    const std::size_t options = line.from_list ? given : given - 1;
    // Four flags, each at most once, allow 5 words with a path and 4 with a list.
    if ((!line.from_list && given > 5) || (line.from_list && given > 4) ||
        (!line.from_list && given == 1 && !path_after_end && is_help_word(rest[0]))) {
        line.refusal = one_path;
        return false;
    }
    for (std::size_t i = 0; i < options; ++i) {
        if (!take_option(rest[i], line.flags)) {
            line.refusal = line.from_list ? script_options::list_takes_no_path : one_path;
            return false;
        }
    }
    // rest holds at least one word here, as the empty case without a list has already returned.
    // The path is copied, not viewed.
    if (!line.from_list) line.search_path.assign(rest.back());
    return true;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    const script_options::Arguments read = script_options::read_arguments(argc, argv);
    CommandLine line;
    // Set before any return, so that a refusal also knows whether to answer in the form for
    // scripts.
    line.json = read.options.json;
    // "-h" alone asks for help, as in most programs; elsewhere it is a path.
    if ((argc == 2 && std::string_view(argv[1]) == "-h") || read.asked_first == script_options::Asked::help) {
        line.action = CommandLine::Action::help;
        return line;
    }
    if (read.asked_first == script_options::Asked::version) {
        line.action = CommandLine::Action::version;
        return line;
    }
    // The action is still usage here. No short option or path has been looked at, so a bad long
    // option is reported ahead of any fault in those.
    if (read.refusal != script_options::Refusal::none) {
        line.refused_option = read.refusal;
        line.refused = read.refused;
        return line;
    }
    // Copies only the script options part; the action, flags and path that CommandLine adds keep
    // their values.
    static_cast<script_options::Options&>(line) = read.options;
    if (line.null_separated && !line.from_list) {
        line.refusal = script_options::null_needs_list;
    } else if (take_short_options_and_path(line, read)) {
        // Runs after the short options, because the verdict depends on whether -c was given. A
        // null result means there is no misuse.
        if (const char* misuse = script_options::copies_misuse(line, line.flags.clean_mode)) {
            line.refusal = misuse;
            // The text is compared by content, not by address, and Quarnel's own name for the
            // cleaning option is added to it.
            if (std::string_view(misuse) == script_options::copies_need_cleaning) line.refusal += " (-c)";
            line.copies_refused = true;
        } else {
            line.action = CommandLine::Action::scan;
            return line;
        }
    }
    // A refusal starts from a fresh CommandLine, so flags or options accepted before the failure
    // don't reach the caller; only the fields needed to report it are carried over.
    CommandLine usage;
    usage.json = line.json;
    usage.refusal = line.refusal;
    usage.copies_refused = line.copies_refused;
    return usage;
}

void print_usage() {
    console::out_printf("usage: Quarnel [-s] [-a] [-c] [-i] <dir/file name>\n\n");
    console::out_printf("\t-s   recursive search\n");
    console::out_printf("\t-a   test all files\n");
    console::out_printf("\t-c   clean infected files.\n");
    console::out_printf("\t-i   also look inside the disk images and archives met\n");
    console::out_printf("\n");
}

// Begins with the usage text, which the "or:" line then continues, so a change to print_usage
// shows up here too.
void print_help() {
    print_usage();
    console::out_printf("   or: quarnel [-s] [-a] [-c] [-i] [--json] --files-from=FILE [--null]\n");
    console::out_printf("   with any of them: [--jobs=N] [--report=all]\n\n");
    console::out_printf("\t--json              one JSON object a line for each finding,\n");
    console::out_printf("\t                    failure and the totals\n");
    console::out_printf("\t--report=all        with --json, also a record for each clean file and\n");
    console::out_printf("\t                    each file passed over (default: --report=findings)\n");
    console::out_printf("\t--files-from=FILE   the paths to handle, one a line (\"-\": standard input)\n");
    console::out_printf("\t--null              the list's paths are NUL-separated\n");
    // The upper limit is printed from ahead::max_jobs, while the default's limit of 16 is written
    // into the text and must be kept in step by hand.
    console::out_printf("\t--jobs=N            test files in N threads ahead of the walk (1 to %u;\n", ahead::max_jobs);
    console::out_printf("\t                    default: the CPUs it may use, at most 16); the report\n");
    console::out_printf("\t                    and its order are the same, and cleaning stays in order\n");
    console::out_printf("\t--output-dir=DIR    with -c: clean each infected file into a copy under\n");
    console::out_printf("\t                    DIR; the file itself is only read\n");
    console::out_printf("\t--backup-dir=DIR    with -c: keep each file's bytes under DIR before it\n");
    console::out_printf("\t                    is cleaned in place\n");
    console::out_printf("\t--help              print this text\n");
    console::out_printf("\t--version           print the version and the licence\n");
    console::out_printf("\n");
    // These values must agree with the exit calls in main and with exit_status.
    console::out_printf("Exit status: 0 done, 1 usage or no memory, 2 a path that names nothing;\n");
    console::out_printf("with --json: 0 nothing infected left, 1 an infected file left, 2 an error.\n");
}

void print_version() {
    console::out_printf("quarnel %s\n", QUARNEL_VERSION);
    console::out_printf("Copyright (C) 2026 The quarnel and dervane developers\n");
    console::out_printf("License MIT: <https://opensource.org/license/mit>\n");
    console::out_printf("This is free software: you are free to change and redistribute it.\n");
    console::out_printf("There is NO WARRANTY, to the extent permitted by law.\n");
}

}  // namespace quarnel
