// What Quarnel says around the walk: the banner before it, and the run's
// counts and the closing lines that give them after it.
#pragma once

#include <cstdint>

namespace quarnel {

// The run's counts, 64-bit so that trees of millions of files never wrap.
struct ScanCounts {
    std::uint64_t processed_count = 0;  // files that could be opened
    std::uint64_t infected_count = 0;
    std::uint64_t cleaned_count = 0;
};

void print_banner();
void print_closing_counts(const ScanCounts& counts);

}  // namespace quarnel
