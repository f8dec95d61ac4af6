// Start-up, options and dialogue: the cleaner's entry.
#pragma once

#include <string>

namespace dervane {

struct RunState;

// The whole program: the long options (--help and --version at once), then
// the banner, settings from the command line or the start questions, the
// walk (of the typed path, or of each path of a --files-from list), the
// totals. Returns only after a completed run (1); the usage text ends the
// program with 0, a path that names nothing with 2. With --json there is no
// screen at all: JSON lines, and the status that they end with.
int program_main(RunState& run, int argc, char** argv);

void show_info_screen();
void flush_keyboard();
bool ask_start_questions(RunState& run);
void print_usage();
[[noreturn]] void show_usage();  // the usage text, then the end of the program
[[noreturn]] void show_help();   // the usage and the long options, on standard output
[[noreturn]] void show_version();
void print_summary(const RunState& run);

// Walks what the user typed, as a directory or as a pattern; a listed path
// that names a file is that file alone. False when the path names nothing
// (also a name without a wildcard that matched nothing); reason is then the
// errno value that says why, or reason_not_a_file (report.h) for a FIFO, a
// device or a socket.
bool walk_typed_path(RunState& run, const std::string& path, int& reason, bool listed = false);

}  // namespace dervane
