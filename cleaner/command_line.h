// The cleaner's command line: the long options of GNU programs, taken out
// wherever they stand, and the words left for the path and the option.
#pragma once

#include <string>
#include <vector>

namespace dervane {

struct CommandLine {
    bool help = false;     // --help, or /? as the only word
    bool version = false;  // --version
    std::string refused;   // the first long option not known
    std::vector<std::string> words;  // the path and the option, in their order
};

// "--" ends the long options: every argument after it is a word.
CommandLine read_command_line(int argc, char** argv);

}  // namespace dervane
