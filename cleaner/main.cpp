#include "cleaner/dialogue.h"
#include "cleaner/run_state.h"
#include "run/run_control.h"

int main(int argc, char** argv) {
    if (!run_control::open_closed_standard_descriptors()) return 2;
    run_control::set_program_name("dervane");
    run_control::settle_time_zone();
    dervane::RunState run;
    return dervane::program_main(run, argc, argv);
}
