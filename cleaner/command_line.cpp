#include "command_line.h"

#include <charconv>
#include <string_view>

#include "run/work_ahead.h"

namespace dervane {

namespace {

constexpr std::string_view files_from = "--files-from";
constexpr std::string_view jobs_option = "--jobs";
constexpr std::string_view report_option = "--report";

// Takes what the report holds from "--report=WHAT" or from the next argument:
// "all" or "findings".
bool take_report(std::string_view arg, int& i, int argc, char** argv, CommandLine& line) {
    if (line.report_given) return false;
    std::string_view value;
    if (arg.size() > report_option.size()) value = arg.substr(report_option.size() + 1);
    else if (++i < argc) value = argv[i];
    else return false;
    if (value != "all" && value != "findings") {
        line.refused_value = true;
        return false;
    }
    line.report_given = true;
    line.report_all = value == "all";
    return true;
}

// Takes the number of jobs from "--jobs=N" or from the next argument: digits
// only, 1 to ahead::max_jobs.
bool take_jobs(std::string_view arg, int& i, int argc, char** argv, CommandLine& line) {
    if (line.jobs != 0) return false;
    std::string_view value;
    if (arg.size() > jobs_option.size()) value = arg.substr(jobs_option.size() + 1);
    else if (++i < argc) value = argv[i];
    else return false;
    unsigned jobs = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || jobs == 0 || jobs > ahead::max_jobs) {
        line.refused_value = true;
        return false;
    }
    line.jobs = jobs;
    return true;
}

// Takes the list's file from "--files-from=FILE" or from the next argument
// (moving i past it); false when it is given twice or has no name.
bool take_list(std::string_view arg, int& i, int argc, char** argv, CommandLine& line) {
    if (line.from_list) return false;
    line.from_list = true;
    if (arg.size() > files_from.size()) line.list_file.assign(arg.substr(files_from.size() + 1));
    else if (++i < argc) line.list_file.assign(argv[i]);
    return !line.list_file.empty();
}

// Sets a flag once; false when it was already set.
bool set_once(bool& flag) {
    if (flag) return false;
    return flag = true;
}

// Takes a long option; false when it is not one the cleaner knows, or is
// given twice, or lacks its value.
bool take_long_option(std::string_view arg, int& i, int argc, char** argv, CommandLine& line) {
    if (arg == "--help") return line.help = true;
    if (arg == "--version") return line.version = true;
    if (arg == "--json") return set_once(line.json);
    if (arg == "--null") return set_once(line.null_separated);
    if (arg == files_from || arg.rfind("--files-from=", 0) == 0) return take_list(arg, i, argc, argv, line);
    if (arg == jobs_option || arg.rfind("--jobs=", 0) == 0) return take_jobs(arg, i, argc, argv, line);
    if (arg == report_option || arg.rfind("--report=", 0) == 0) return take_report(arg, i, argc, argv, line);
    return false;
}

}  // namespace

CommandLine read_command_line(int argc, char** argv) {
    CommandLine line;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || arg.rfind("--", 0) != 0) {
            line.words.emplace_back(arg);
            continue;
        }
        const bool known = arg == "--json" || arg == "--null" || arg == files_from || arg.rfind("--files-from=", 0) == 0 ||
                           arg == jobs_option || arg.rfind("--jobs=", 0) == 0 || arg == report_option ||
                           arg.rfind("--report=", 0) == 0;
        const bool bad_value_before = line.refused_value;
        line.refused_value = false;
        if (!take_long_option(arg, i, argc, argv, line) && line.refused.empty()) {
            line.refused.assign(arg);
            line.refused_known = known;
        } else {
            line.refused_value = bad_value_before;
        }
    }
    if (line.words.size() == 1 && line.words[0] == "/?") line.help = true;
    return line;
}

}  // namespace dervane
