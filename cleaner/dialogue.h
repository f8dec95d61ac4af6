// Start-up, options and dialogue: the cleaner's entry.
#pragma once

namespace dervane {

// The whole program: banner, settings from the command line or the start
// questions, the walk, the totals. Returns only after a completed run (1); the
// usage text ends the program with 0.
int program_main(int argc, char** argv);

void show_info_screen();
void flush_keyboard();
bool ask_start_questions();
[[noreturn]] void show_usage();
void print_summary();

}  // namespace dervane
