// Running out of memory in the walk. This program replaces the allocation
// functions (support/allocations.h) so that the nth allocation of a list node
// or path copy (the no-throw forms the walk uses) fails; every other allocation goes on as
// usual. The walk then says "Insufficient memory." (twice when a node could
// not be made, as its listing and the walk both say it) and stops before
// testing anything of that listing. The built program, run in a small
// address space, says the same when a listing itself runs out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

#include "console/console.h"
#include "quarnel_support.h"
#include "reliability/harness.h"
#include "scanner/walk.h"
#include "support/allocations.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

struct Case {
    long fail_at;
    std::string out;  // what the walk prints before it stops; for a walk to the end, its files
    bool ok;
};

void PrintTo(const Case& c, std::ostream* os) { *os << "allocation " << c.fail_at << " fails"; }

class OutOfMemory : public ::testing::TestWithParam<Case> {};

// The directory holds two programs; the allocations are, in order: the list
// head, then per entry its node and its path copy, then what opening the
// file takes.
TEST_P(OutOfMemory, SaidAndTheWalkStops) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "T");
    testsupport::write_bytes(dir / "T/A.EXE", qtest::clean_image());
    testsupport::write_bytes(dir / "T/B.EXE", qtest::clean_image());
    const std::string path = dir / "T";
    std::string search_path = path;
    quarnel::ModeFlags flags;
    quarnel::ScanCounts counts;

    console::flush_output();
    testing::internal::CaptureStdout();
    testsupport::allocations::fail_nth(GetParam().fail_at, testsupport::allocations::Counted::nothrow_only);
    const bool ok = quarnel::run_scan(search_path, flags, counts);
    testsupport::allocations::disarm();
    console::flush_output();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ok, GetParam().ok);
    EXPECT_EQ(out, GetParam().ok ? qtest::clean_file(path + "/A.EXE") + qtest::clean_file(path + "/B.EXE")
                                 : GetParam().out);
    EXPECT_EQ(counts.processed_count, GetParam().ok ? 2u : 0u);
}

const std::string twice = "Insufficient memory.\nInsufficient memory.\n";

INSTANTIATE_TEST_SUITE_P(Table, OutOfMemory,
                         ::testing::Values(Case{.fail_at = 1, .out = "Insufficient memory.\n",
                                                .ok = false},  // the list head
                                           Case{.fail_at = 2, .out = twice,
                                                .ok = false},                     // the first node
                                           Case{.fail_at = 3, .out = "Insufficient memory.\n",
                                                .ok = false},  // its path copy
                                           Case{.fail_at = 4, .out = twice,
                                                .ok = false},                     // the second node
                                           Case{.fail_at = 5, .out = "Insufficient memory.\n",
                                                .ok = false},  // its path copy
                                           Case{.fail_at = 0, .out = "", .ok = true}));

// The address space the program needs to start and walk an empty folder
// (its libraries mapped), in steps of 4 MiB; 0 when even 512 MiB is too little.
rlim_t startup_address_space(const std::string& cwd) {
    for (rlim_t size = 8 << 20; size <= (rlim_t{512} << 20); size += 4 << 20) {
        reliability::Launch launch;
        launch.exe = testsupport::quarnel_exe();
        launch.args = {"."};
        launch.cwd = cwd;
        launch.in_child = [size] {
            const rlimit limit{size, size};
            return ::setrlimit(RLIMIT_AS, &limit) == 0;
        };
        reliability::Watched w(launch);
        w.wait();
        if (w.exited_normally() && w.exit_code() == 0) return size;
    }
    return 0;
}

// A directory of 60,000 long names does not fit in 12 MiB of address space
// more than the program needs to start, once it is listed: that is a lack of
// memory like any other, not a directory that cannot be read, and the run
// ends with 1.
TEST(OutOfMemory, WhileADirectoryIsListed) {
    if (reliability::sanitized_build()) GTEST_SKIP() << "the sanitizers need far more address space";
    testsupport::TempDir dir;
    qtest::mkdir(dir / "EMPTY");
    const rlim_t startup = startup_address_space(dir / "EMPTY");
    ASSERT_NE(startup, 0u);
    const rlim_t size = startup + (12 << 20);
    qtest::mkdir(dir / "T");
    for (int i = 0; i < 60000; ++i) {
        const std::string name = dir / ("T/" + std::to_string(100000 + i) + std::string(190, 'n') + ".EXE");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    reliability::Launch launch;
    launch.exe = testsupport::quarnel_exe();
    launch.args = {"T"};
    launch.cwd = dir.path();
    launch.in_child = [size] {
        const rlimit limit{size, size};
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
    };
    reliability::Watched w(launch);
    w.wait();
    EXPECT_EQ(w.out(), "Insufficient memory.\n");
    EXPECT_EQ(w.err(), qtest::banner());
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == 1) << w.status_text();
}

}  // namespace
