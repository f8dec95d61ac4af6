#include "command_line.h"

#include <string_view>

namespace dervane {

namespace {

// Takes a long option; false when it is not one the cleaner knows.
bool take_long_option(std::string_view arg, CommandLine& line) {
    if (arg == "--help") return line.help = true;
    if (arg == "--version") return line.version = true;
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
        if (!take_long_option(arg, line) && line.refused.empty()) line.refused.assign(arg);
    }
    if (line.words.size() == 1 && line.words[0] == "/?") line.help = true;
    return line;
}

}  // namespace dervane
