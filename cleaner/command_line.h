// The cleaner's command line: the long options for scripts (shared with
// Quarnel, script_options.h), taken out wherever they stand, and the words
// left for the path and the option.
#pragma once

#include <string>
#include <vector>

#include "console/script_options.h"

namespace dervane {

struct CommandLine {
    bool help = false;     // --help anywhere, or /? as the only word
    bool version = false;  // --version
    bool json = false;     // --json: JSON lines for scripts, no screen
    bool from_list = false;       // --files-from
    std::string list_file;        // "-" for standard input
    bool null_separated = false;  // --null
    unsigned jobs = 0;            // --jobs=N, 1 to ahead::max_jobs; 0 when not given
    bool report_all = false;      // --report=all (with --json): a record for every file
    bool report_given = false;    // --report=all or --report=findings came
    // The first long option not known, given twice, without its value or
    // with one it does not take, and why.
    script_options::Refusal refusal = script_options::Refusal::none;
    std::string refused;
    std::vector<std::string> words;  // the path and the option, in their order
};

// "--" ends the long options: every argument after it is a word.
CommandLine read_command_line(int argc, char** argv);

}  // namespace dervane
