#include "scanner/report.h"

#include "common/console.h"

namespace quarnel {

void print_banner() {
    console::err_printf("Quarnel v1.0.0 W32.CIH.SPACEFILLER virus scanner.\n");
    console::err_printf("\n");
}

void print_closing_counts(const ScanCounts& counts) {
    console::out_printf("\r%-79s\n%llu file(s) processed.\n", " ",
                        static_cast<unsigned long long>(counts.processed_count));
    console::out_printf("%llu file(s) infected.\n", static_cast<unsigned long long>(counts.infected_count));
    console::out_printf("%llu file(s) cleaned.\n", static_cast<unsigned long long>(counts.cleaned_count));
}

}  // namespace quarnel
