// Quarnel's command line: the three mode flags and the path, the usage text,
// and the check of the path as typed.
#pragma once

#include <string>

namespace quarnel {

struct ModeFlags {
    bool recursive_mode = false;  // -s: descend into subdirectories
    bool all_files_mode = false;  // -a: test every file, not only ".EXE"
    bool clean_mode = false;      // -c: open for writing and remove the virus
};

// Reads the arguments (argv[0] is the program) into flags and search_path.
// Options come first, each at most once, in any letter case; the last argument
// is the path, taken as it stands. Returns false after printing the usage text
// (no flag is then set).
bool parse_options(ModeFlags& flags, std::string& search_path, int argc, const char* const* argv);

// A path that can name nothing (the empty path) is said on standard error as
// "quarnel: PATH: REASON"; false then, and the run must end with status 2.
bool typed_path_valid(const std::string& search_path);

void print_usage();

}  // namespace quarnel
