// Quarnel's command line: the banner, the three mode flags and the path, the
// usage text, and the closing counts.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

struct ModeFlags {
    bool recursive_mode = false;  // -s: descend into subdirectories
    bool all_files_mode = false;  // -a: test every file, not only ".EXE"
    bool clean_mode = false;      // -c: open for writing and remove the virus
};

// The run's counts, 64-bit so that trees of millions of files never wrap.
struct ScanCounts {
    std::uint64_t processed_count = 0;  // files that could be opened
    std::uint64_t infected_count = 0;
    std::uint64_t cleaned_count = 0;
};

// Reads the arguments (argv[0] is the program) into flags and search_path.
// Options come first, each at most once, in any letter case; the last argument
// is the path, taken as it stands. Returns false after printing the usage text
// (no flag is then set).
bool parse_options(ModeFlags& flags, std::string& search_path, int argc, const char* const* argv);

// A path that can name nothing (the empty path) is said on standard error as
// "quarnel: PATH: REASON"; false then, and the run must end with status 2.
bool typed_path_valid(const std::string& search_path);

void print_banner();
void print_usage();
void print_closing_counts(const ScanCounts& counts);

}  // namespace quarnel
