// The cleaner's command line: the long options for scripts (shared with
// Quarnel, script_options.h), taken out wherever they stand, and the words
// left for the path and the option.
#pragma once

#include <string>
#include <vector>

#include "console/script_options.h"

namespace dervane {

// The script options as read (help also for /? as the only word), then what
// the cleaner reads itself.
struct CommandLine : script_options::Options {
    // The first long option not known, given twice, without its value or
    // with one it does not take, and why.
    script_options::Refusal refusal = script_options::Refusal::none;
    std::string refused;
    std::vector<std::string> words;  // the path and the option, in their order
};

// "--" ends the long options: every argument after it is a word.
CommandLine read_command_line(int argc, char** argv);

}  // namespace dervane
