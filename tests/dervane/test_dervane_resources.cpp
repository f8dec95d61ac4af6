// What the walk costs per file: no heap allocation. Every allocation of this
// test program is counted while the walk runs, over a narrow and a wide
// directory of the same files; the wide one may cost more only for its
// longer listing, never once per file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "cleaner/run_state.h"
#include "cleaner/walk.h"
#include "console/console.h"
#include "dervane_support.h"
#include "support/allocations.h"
#include "support/temp_files.h"

namespace {

// Allocations made by one walk of dir, its screen output sent to /dev/null.
long allocations_of_walk(dervane::RunState& run, const std::string& dir) {
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
    testsupport::allocations::start_counting();
    dervane::walk_directory(run, dir);
    testsupport::allocations::stop_counting();
    console::flush_output();
    ::dup2(saved, 1);
    ::close(saved);
    return testsupport::allocations::counted();
}

TEST(Resources, ExaminingAFileCostsNoAllocation) {
    testsupport::TempDir t;
    const dervane_test::Bytes clean = dervane_test::synthetic(3);
    const dervane_test::Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
    constexpr int narrow = 4, wide = 400;
    for (const char* d : {"narrow", "wide"}) {
        testsupport::make_dirs(t / d);
        for (int i = 0; i < (d[0] == 'n' ? narrow : wide); ++i) {
            // Names well past the length a string keeps without the heap.
            const std::string name = std::string(d) + "/a_program_with_a_long_name_" + std::to_string(i);
            testsupport::write_bytes(t / (name + ".exe"), i % 4 == 3 ? text : clean, i % 2 == 0 ? 0644 : 0444);
        }
    }
    dervane::RunState run;
    run.file_pattern = "/*.exe";
    for (bool cleaning : {false, true}) {
        SCOPED_TRACE(cleaning ? "a cleaning run" : "a detecting run");
        run.auto_clean = cleaning;
        allocations_of_walk(run, t / "wide");  // the buffers kept for the run reach their size
        const long few = allocations_of_walk(run, t / "narrow");
        const long many = allocations_of_walk(run, t / "wide");
        EXPECT_LT(many - few, (wide - narrow) / 10) << few << " allocations for " << narrow << " files, " << many
                                                     << " for " << wide;
    }
    EXPECT_EQ(run.files_infected, 0u);
}

}  // namespace
