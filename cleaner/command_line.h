// The cleaner's command line: the long options of GNU programs, taken out
// wherever they stand, and the words left for the path and the option.
#pragma once

#include <string>
#include <vector>

namespace dervane {

struct CommandLine {
    bool help = false;     // --help, or /? as the only word
    bool version = false;  // --version
    bool json = false;     // --json: JSON lines for scripts, no screen
    bool from_list = false;       // --files-from
    std::string list_file;        // "-" for standard input
    bool null_separated = false;  // --null
    unsigned jobs = 0;            // --jobs=N, 1 to ahead::max_jobs; 0 when not given
    bool report_all = false;      // --report=all (with --json): a record for every file
    bool report_given = false;    // --report=all or --report=findings came
    std::string refused;   // the first long option not known, given twice, or without its value
    bool refused_known = false;  // it is known: given twice, or without its value
    bool refused_value = false;  // it is known, and its value is not one it takes
    std::vector<std::string> words;  // the path and the option, in their order
};

// "--" ends the long options: every argument after it is a word. The list
// is given as --files-from=FILE or --files-from FILE, the jobs as --jobs=N or
// --jobs N, the report as --report=all or --report=findings (or with the
// value as the next argument).
CommandLine read_command_line(int argc, char** argv);

}  // namespace dervane
