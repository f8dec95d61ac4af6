#include "command_line.h"

#include <string_view>

namespace dervane {

namespace {

constexpr std::string_view files_from_option = "--files-from";

// Takes the long option at argv[i] (advancing i past a separate value);
// false when it is not one the cleaner knows.
bool take_long_option(int argc, char** argv, int& i, CommandLine& line) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return line.help = true;
    if (arg == "--version") return line.version = true;
    if (arg == "--json") return line.json = true;
    if (arg == "--null") return line.null_separated = true;
    if (arg.rfind(files_from_option, 0) != 0) return false;
    const std::string_view rest = arg.substr(files_from_option.size());
    if (rest.empty()) {
        if (i + 1 >= argc) return false;
        line.files_from.assign(argv[++i]);
    } else if (rest[0] == '=') {
        line.files_from.assign(rest.substr(1));
    } else {
        return false;
    }
    line.files_from_given = true;
    return true;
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
        if (!take_long_option(argc, argv, i, line) && line.refused.empty()) line.refused.assign(arg);
    }
    if (line.words.size() == 1 && line.words[0] == "/?") line.help = true;
    // A separator for a list only makes sense with a list.
    if (line.null_separated && !line.files_from_given && line.refused.empty()) line.refused = "--null";
    return line;
}

}  // namespace dervane
