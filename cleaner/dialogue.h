// Start-up, options and dialogue: the cleaner's entry.
#pragma once

namespace dervane {

// The whole program: banner, settings from the command line or the start
// questions, the walk, the totals. Returns only after a completed run (1); the
// usage text ends the program with 0, an empty path with 2.
int program_main(int argc, char** argv);

void show_info_screen();
void flush_keyboard();
bool ask_start_questions();
void print_usage();
[[noreturn]] void show_usage();  // the usage text, then the end of the program
void print_summary();

}  // namespace dervane
