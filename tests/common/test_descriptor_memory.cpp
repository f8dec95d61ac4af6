// Allocations that fail while a descriptor is held. This program replaces the
// allocation functions (support/allocations.h) so that the nth allocation
// after arming throws std::bad_alloc; each open is tried with each of its allocations failing in
// turn, and after every try the process holds exactly the descriptors it held
// before. (The partition table's handle holds no descriptor: a leak of it is
// what the leak checker of the sanitizer build sees, in the partitioned case.)
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "containers/container.h"
#include "support/allocations.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

int open_descriptors() {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(fds))
        if (e->d_name[0] != '.') ++n;
    ::closedir(fds);
    return n;
}

// Runs open with its first, second, ... allocation failing, up to the first
// run in which none failed.
void each_allocation_failing(const std::function<void()>& open) {
    const int before = open_descriptors();
    long n = 1;
    for (; n < 100000; ++n) {
        testsupport::allocations::fail_nth(n);
        try {
            open();
        } catch (const std::bad_alloc&) {
        }
        const bool failed = testsupport::allocations::failed();
        testsupport::allocations::disarm();
        EXPECT_EQ(open_descriptors(), before) << "a descriptor left open when allocation " << n << " failed";
        if (!failed || ::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(n, 1) << "the open made no allocation";
}

TEST(DescriptorsWhenMemoryRunsOut, AHostReader) {
    testsupport::TempDir t;
    testsupport::write_bytes(t / "file", std::vector<std::uint8_t>(4096, 7));
    each_allocation_failing([&] {
        const auto reader = dos::open_host_reader(t / "file", false);
        ASSERT_NE(reader, nullptr);
    });
}

TEST(DescriptorsWhenMemoryRunsOut, APartitionedImage) {
    for (const char* tool : {"mkfs.fat", "mcopy", "sfdisk"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir t;
    const std::string image = testsupport::make_partitioned_image(
        t.path(), {{testsupport::image_file("A.EXE", std::vector<std::uint8_t>(100, 1))},
                   {testsupport::image_file("B.EXE", std::vector<std::uint8_t>(100, 2))}});
    each_allocation_failing([&] { dos::open_image(dos::open_host_reader(image, false), image); });
}

}  // namespace
