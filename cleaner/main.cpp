#include "cleaner/dialogue.h"
#include "cleaner/headers.h"
#include "cleaner/run_state.h"
#include "dos/dos_files.h"
#include "run/run_control.h"

int main(int argc, char** argv) {
    if (!run_control::open_closed_standard_descriptors()) return 2;
    run_control::set_program_name("dervane");
    run_control::settle_time_zone();
    // The examination reads a file's first bytes in one read.
    dos::set_archive_sampling(dervane::head_capacity, false);
    dervane::RunState run;
    return dervane::program_main(run, argc, argv);
}
