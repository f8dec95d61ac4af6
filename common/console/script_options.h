// The options both programs take for scripts, in the form of GNU programs:
// --json, --files-from=FILE (or --files-from FILE), --null, --jobs=N (or
// --jobs N), --report=all or --report=findings (or --report WHAT),
// --output-dir=DIR and --backup-dir=DIR (or the option and DIR apart), --help
// and --version. They are taken out wherever they stand
// until "--", which ends them; every other argument is a word that the
// program reads itself (its own options, the path), in its order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace script_options {

struct Options {
    bool help = false;     // --help
    bool version = false;  // --version
    bool json = false;     // --json
    bool from_list = false;       // --files-from
    std::string list_file;        // "-" for standard input
    bool null_separated = false;  // --null
    unsigned jobs = 0;            // --jobs=N, 1 to ahead::max_jobs; 0 when not given
    bool report_all = false;      // --report=all: with --json, a record for every file
    bool report_given = false;    // --report=all or --report=findings came
    // --output-dir=DIR: each file the run cleans is written, cleaned, into a
    // copy under DIR, and never opened for writing itself.
    bool output_dir_given = false;
    std::string output_dir;
    // --backup-dir=DIR: each file cleaned in place is copied, as it is, under
    // DIR before the cleaning's first write.
    bool backup_dir_given = false;
    std::string backup_dir;
};

// Which copies a run makes: none, each file cleaned into a copy under the
// folder (--output-dir), or each file kept there before its cleaning in place
// (--backup-dir).
enum class CopyMode { none, output, backup };
// The copies the options ask for (--output-dir where both came:
// copies_misuse refuses that), and the folder given for them.
CopyMode copy_mode(const Options& options);
const std::string& copy_folder(const Options& options);

// Why a long option was not taken.
enum class Refusal {
    none,
    unknown,                 // no option of this name
    twice_or_without_value,  // known, but given twice or without its value
    bad_jobs,                // --jobs with a value that is no number of jobs
    bad_report,              // --report with a value other than all or findings
};

// What --help and --version asked for, the later one winning, among the
// long options before the first refused one.
enum class Asked { nothing, help, version };

struct Arguments {
    Options options;
    std::vector<std::string_view> words;  // the arguments that are no long option, in their order
    std::size_t words_before_end = 0;     // how many of them came before "--" (all when it did not come)
    bool ended = false;                   // "--" came
    Refusal refusal = Refusal::none;      // the first long option refused, if any
    std::string refused;                  // that option as it was given
    Asked asked_first = Asked::nothing;   // --help or --version before that refusal
};

// Reads argv[1] to argv[argc - 1]. Every argument is read, also after a
// refused one (a later --json still says how the refusal is to be told).
Arguments read_arguments(int argc, const char* const* argv);

// "PROGRAM: unrecognized option '--bogus'" and the like, on standard error,
// with the option as printable() shows it.
void say_refusal(const char* program, Refusal refusal, std::string_view option);

// The texts of the misuses both programs refuse the same way.
inline constexpr const char* null_needs_list = "--null is for a list given with --files-from";
inline constexpr const char* list_takes_no_path = "--files-from takes the paths from its list: give no path argument";
inline constexpr const char* copies_one_way = "give --output-dir or --backup-dir, not both";
// Each program names its own way of asking for a cleaning after this text.
inline constexpr const char* copies_need_cleaning = "--output-dir and --backup-dir are for a run that cleans";

// The misuses of --output-dir and --backup-dir that need only the options:
// both given (copies_one_way), or either in a run that cleans nothing
// (copies_need_cleaning); nullptr when neither applies.
const char* copies_misuse(const Options& options, bool cleaning);

}  // namespace script_options
