#include "scanner/options.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "base/text.h"
#include "run/work_ahead.h"

namespace quarnel {
namespace {

// Equal when they differ at most in the case of the ASCII letters.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_upper(a[i]) != text::ascii_upper(b[i])) return false;
    }
    return true;
}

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
    if (flag == nullptr || *flag) return false;
    *flag = true;
    return true;
}

constexpr std::string_view files_from = "--files-from";
constexpr std::string_view jobs_option = "--jobs";
constexpr std::string_view report_option = "--report";

// The value of an option given as "--name=VALUE" or as "--name VALUE" (moving
// i past it); false when arg is not that option or its value is missing.
bool option_value(std::string_view name, std::string_view arg, int& i, int argc, const char* const* argv,
                  std::string_view& value) {
    if (arg == name) {
        if (++i >= argc) return false;
        value = argv[i];
        return true;
    }
    if (arg.size() <= name.size() || arg.substr(0, name.size()) != name || arg[name.size()] != '=') return false;
    value = arg.substr(name.size() + 1);
    return true;
}

// A number of jobs: digits only, 1 to ahead::max_jobs.
bool parse_jobs(std::string_view text, unsigned& jobs) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > ahead::max_jobs)
        return false;
    jobs = value;
    return true;
}

// Takes the long option at argv[i] (moving i past a separate value); false
// for one that is unknown, given twice, or lacks its value.
bool take_long_option(CommandLine& line, int& i, int argc, const char* const* argv) {
    const std::string_view arg = argv[i];
    bool* flag = nullptr;
    if (arg == "--help") line.action = CommandLine::Action::help;
    else if (arg == "--version") line.action = CommandLine::Action::version;
    else if (arg == "--json") flag = &line.json;
    else if (arg == "--null") flag = &line.null_separated;
    else if (arg == jobs_option || arg.substr(0, jobs_option.size() + 1) == "--jobs=") {
        std::string_view value;
        if (line.jobs != 0 || !option_value(jobs_option, arg, i, argc, argv, value)) return false;
        return parse_jobs(value, line.jobs);
    } else if (arg == report_option || arg.substr(0, report_option.size() + 1) == "--report=") {
        std::string_view value;
        if (line.report_given || !option_value(report_option, arg, i, argc, argv, value)) return false;
        line.report_given = true;
        line.report_all = value == "all";
        return value == "all" || value == "findings";
    } else if (arg == files_from || arg.substr(0, files_from.size() + 1) == "--files-from=") {
        if (line.from_list) return false;
        line.from_list = true;
        if (arg.size() > files_from.size()) line.list_file.assign(arg.substr(files_from.size() + 1));
        else if (++i < argc) line.list_file.assign(argv[i]);
        else return false;
        return !line.list_file.empty();
    } else return false;
    if (flag != nullptr) {
        if (*flag) return false;
        *flag = true;
    }
    return true;
}

// The short options and the path, as they stood before the long options came.
bool take_short_options_and_path(CommandLine& line, const std::vector<std::string_view>& rest, bool path_after_end) {
    const std::size_t given = rest.size();
    const std::size_t options = line.from_list ? given : given - 1;
    if (!line.from_list && (given < 1 || given > 5)) return false;
    if (line.from_list && (given > 4 || path_after_end)) return false;
    if (!line.from_list && given == 1 && !path_after_end && is_help_word(rest[0])) return false;
    for (std::size_t i = 0; i < options; ++i) {
        if (!take_option(rest[i], line.flags)) return false;
    }
    if (!line.from_list) line.search_path.assign(rest.back());
    return true;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    line.action = CommandLine::Action::scan;
    // "-h" alone asks for help, as in most programs; elsewhere it is a path.
    if (argc == 2 && std::string_view(argv[1]) == "-h") line.action = CommandLine::Action::help;
    std::vector<std::string_view> rest;
    bool path_after_end = false;  // "--" came, and the argument after it is the path
    bool ok = true;
    for (int i = 1; ok && i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--" && !path_after_end) {
            path_after_end = true;
            ok = i + 2 == argc;  // exactly one argument, the path, follows
            continue;
        }
        if (!path_after_end && arg.substr(0, 2) == "--") ok = take_long_option(line, i, argc, argv);
        else rest.push_back(arg);
    }
    if (line.action == CommandLine::Action::help || line.action == CommandLine::Action::version) return line;
    if (ok && line.null_separated && !line.from_list) ok = false;
    if (ok) ok = take_short_options_and_path(line, rest, path_after_end);
    if (!ok) {
        CommandLine usage;
        usage.action = CommandLine::Action::usage;
        return usage;
    }
    return line;
}

void print_usage() {
    console::out_printf("usage: Quarnel [-s] [-a] [-c] [-i] <dir/file name>\n\n");
    console::out_printf("\t-s   recursive search\n");
    console::out_printf("\t-a   test all files\n");
    console::out_printf("\t-c   clean infected files.\n");
    console::out_printf("\t-i   also look inside the disk images and archives met\n");
    console::out_printf("\n");
}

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
    console::out_printf("\t--jobs=N            test files in N threads ahead of the walk (1 to %u;\n", ahead::max_jobs);
    console::out_printf("\t                    default: the CPUs it may use, at most 16); the report\n");
    console::out_printf("\t                    and its order are the same, and cleaning stays in order\n");
    console::out_printf("\t--help              print this text\n");
    console::out_printf("\t--version           print the version and the licence\n");
    console::out_printf("\n");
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
