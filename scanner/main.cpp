// Quarnel, the batch scanner: quarnel [-s] [-a] [-c] <dir/file name>.
#include <string>

#include "common/run_control.h"
#include "scanner/options.h"
#include "scanner/report.h"
#include "scanner/walk.h"

int main(int argc, char** argv) {
    if (!run_control::open_closed_standard_descriptors()) return 2;
    run_control::install_signal_handling();
    quarnel::print_banner();
    quarnel::ModeFlags flags;
    std::string search_path;
    if (!quarnel::parse_options(flags, search_path, argc, argv)) run_control::exit_program(1);
    if (!quarnel::typed_path_valid(search_path)) run_control::exit_program(2);
    quarnel::ScanCounts counts;
    if (!quarnel::run_scan(search_path, flags, counts)) run_control::exit_program(1);
    quarnel::print_closing_counts(counts);
    run_control::exit_program(0);
}
