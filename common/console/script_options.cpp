/*
 * Splits a command line into long options, which fill an Options record, and plain words, which
 * are kept for the program in their order. read_arguments walks argv once and hands each long
 * option to take_long_option, whose helpers share the index i, so that a value given as its own
 * argument is skipped by the walk. A refusal doesn't stop the walk: the first one is recorded and
 * later options still take effect. The copy functions then interpret the filled Options, and
 * say_refusal turns a recorded refusal into a message.
 */
#include "console/script_options.h"

#include <charconv>

#include "console/console.h"
#include "run/work_ahead.h"

namespace script_options {
namespace {

constexpr std::string_view files_from = "--files-from";
constexpr std::string_view jobs_option = "--jobs";
constexpr std::string_view report_option = "--report";
constexpr std::string_view output_dir_option = "--output-dir";
constexpr std::string_view backup_dir_option = "--backup-dir";

// Whether arg is the option name alone or "name=VALUE".
bool names(std::string_view arg, std::string_view name) {
    // The size test comes before the index, so arg[name.size()] is read only when it exists.
    // "--jobsx" fails here, as 'x' is neither the end nor '='.
    return arg.substr(0, name.size()) == name && (arg.size() == name.size() || arg[name.size()] == '=');
}

// The value of "--name=VALUE", or the next argument for "--name" alone
// (moving i past it); false when it is missing.
bool take_value(std::string_view arg, std::string_view name, int& i, int argc, const char* const* argv,
                std::string_view& value) {
    // Relies on names() having matched: a longer arg then has '=' right after the name. For
    // "--jobs=4" the name is 6 long and the value starts at 7. "--jobs=" yields an empty value and
    // true, so callers must reject empty text themselves.
    if (arg.size() > name.size()) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    // The next argument is taken whatever it looks like: "--jobs --json" makes "--json" the value,
    // and it is not read as an option.
    if (++i >= argc) return false;
    value = argv[i];
    return true;
}

// A number of jobs: digits only, 1 to ahead::max_jobs.
bool parse_jobs(std::string_view text, unsigned& jobs) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no spaces and takes no sign for an unsigned. It stops at the first
    // non-digit, so "4x" is caught by the end test, and a number too large for unsigned by ec. On
    // failure jobs stays as it was.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > ahead::max_jobs)
        return false;
    jobs = value;
    return true;
}

Refusal set_once(bool& flag) {
    if (flag) return Refusal::twice_or_without_value;
    flag = true;
    return Refusal::none;
}

// An option with a text value ("--name=VALUE" or "--name VALUE"): once, and
// never with an empty value.
Refusal take_text(std::string_view arg, std::string_view name, bool& given, std::string& text, int& i, int argc,
                  const char* const* argv) {
    if (given) return Refusal::twice_or_without_value;
    // Set before the value is checked, so after a refusal the flag can be true while text is still
    // empty.
    given = true;
    std::string_view value;
    if (!take_value(arg, name, i, argc, argv, value) || value.empty()) return Refusal::twice_or_without_value;
    text.assign(value);
    return Refusal::none;
}

// Takes the long option at argv[i] (moving i past a value given apart).
Refusal take_long_option(Options& options, Asked& asked, int& i, int argc, const char* const* argv) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
        options.help = true;
        asked = Asked::help;
        return Refusal::none;
    }
    if (arg == "--version") {
        options.version = true;
        asked = Asked::version;
        return Refusal::none;
    }
    if (arg == "--json") return set_once(options.json);
    if (arg == "--null") return set_once(options.null_separated);
    if (names(arg, files_from)) return take_text(arg, files_from, options.from_list, options.list_file, i, argc, argv);
    if (names(arg, output_dir_option))
        return take_text(arg, output_dir_option, options.output_dir_given, options.output_dir, i, argc, argv);
    if (names(arg, backup_dir_option))
        return take_text(arg, backup_dir_option, options.backup_dir_given, options.backup_dir, i, argc, argv);
    std::string_view value;
    if (names(arg, jobs_option)) {
        // A jobs count of 0 doubles as "not given yet", which works because parse_jobs never
        // stores 0.
        if (options.jobs != 0 || !take_value(arg, jobs_option, i, argc, argv, value))
            return Refusal::twice_or_without_value;
        return parse_jobs(value, options.jobs) ? Refusal::none : Refusal::bad_jobs;
    }
    if (names(arg, report_option)) {
        if (options.report_given || !take_value(arg, report_option, i, argc, argv, value))
            return Refusal::twice_or_without_value;
        if (value != "all" && value != "findings") return Refusal::bad_report;
        // Marked only once the value is known to be good, unlike the flag in take_text.
        options.report_given = true;
        options.report_all = value == "all";
        return Refusal::none;
    }
    return Refusal::unknown;
}

}  // namespace

CopyMode copy_mode(const Options& options) {
    if (options.output_dir_given) return CopyMode::output;
    return options.backup_dir_given ? CopyMode::backup : CopyMode::none;
}

// The reference points into options, so options must outlive it. With neither folder given it is
// the empty backup_dir.
const std::string& copy_folder(const Options& options) {
    return options.output_dir_given ? options.output_dir : options.backup_dir;
}

const char* copies_misuse(const Options& options, bool cleaning) {
    // Tested first, so giving both is reported as such even in a run that cleans nothing.
    if (options.output_dir_given && options.backup_dir_given) return copies_one_way;
    if ((options.output_dir_given || options.backup_dir_given) && !cleaning) return copies_need_cleaning;
    return nullptr;
}

// The words are views of the argv strings, which must outlive the result; the refused option is
// copied.
Arguments read_arguments(int argc, const char* const* argv) {
    Arguments read;
    Asked asked = Asked::nothing;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // "-" and "-x" are words too, and after the first "--" so is everything, even another
        // "--".
        if (read.ended || arg.substr(0, 2) != "--") {
            read.words.push_back(arg);
            if (!read.ended) read.words_before_end = read.words.size();
            continue;
        }
        if (arg == "--") {
            read.ended = true;
            continue;
        }
        const Refusal refusal = take_long_option(read.options, asked, i, argc, argv);
        // For "--help --bogus --version" the refusal is "--bogus" and asked_first stays help,
        // though options.version is set as well.
        if (refusal != Refusal::none && read.refusal == Refusal::none) {
            read.refusal = refusal;
            read.refused.assign(arg);
            read.asked_first = asked;
        }
    }
    if (read.refusal == Refusal::none) read.asked_first = asked;
    return read;
}

void say_refusal(const char* program, Refusal refusal, std::string_view option) {
    const std::string shown = console::printable(option);
    switch (refusal) {
    case Refusal::none: return;
    case Refusal::unknown: console::err_printf("%s: unrecognized option '%s'\n", program, shown.c_str()); return;
    case Refusal::twice_or_without_value:
        console::err_printf("%s: option '%s' given twice or without its value\n", program, shown.c_str());
        return;
    case Refusal::bad_jobs:
        console::err_printf("%s: option '%s' takes a number of jobs from 1 to %u\n", program, shown.c_str(),
                            ahead::max_jobs);
        return;
    case Refusal::bad_report:
        console::err_printf("%s: option '%s' takes all or findings\n", program, shown.c_str());
        return;
    }
}

}  // namespace script_options
