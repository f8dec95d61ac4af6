// Quarnel's command line: the three mode flags and the path, the long options
// for scripts, the usage and help texts, the help and version texts.
#pragma once

#include <string>

#include "console/script_options.h"

namespace quarnel {

struct ModeFlags {
    bool recursive_mode = false;  // -s: descend into subdirectories
    bool all_files_mode = false;  // -a: test every file, not only ".EXE"
    bool clean_mode = false;      // -c: open for writing and remove the virus
    bool enter_containers = false;  // -i: also enter the disk images and archives the walk meets
};

// The script options as read (script_options.h), then what Quarnel reads
// itself; help and version are told by the action.
struct CommandLine : script_options::Options {
    enum class Action { scan, help, version, usage };
    Action action = Action::usage;
    ModeFlags flags;
    std::string search_path;  // the typed path, when no list is given
    // With Action::usage: the long option refused and why, when one was;
    // else why the words are not what Quarnel takes.
    script_options::Refusal refused_option = script_options::Refusal::none;
    std::string refused;
    std::string refusal;
    // The refusal is about --output-dir or --backup-dir: said also without --json.
    bool copies_refused = false;
};

// Reads the arguments (argv[0] is the program). An argument that begins with
// "--" is a long option wherever it stands (script_options.h); "--" alone ends
// them, and the one argument after it is the path. The rest are the short options, each at
// most once, in any letter case, and last the path, taken as it stands; with
// --files-from there is no path argument. "-h" alone is --help. Anything else gives Action::usage.
CommandLine parse_command_line(int argc, const char* const* argv);

void print_usage();
void print_help();     // the usage text and the long options
void print_version();  // the name, the version and the licence

}  // namespace quarnel
