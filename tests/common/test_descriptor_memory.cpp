// Allocations that fail while a descriptor is held. This program replaces the
// allocation functions so that the nth allocation after arming throws
// std::bad_alloc; each open is tried with each of its allocations failing in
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
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

long countdown = 0;  // the allocation that throws, counted from the arming; 0: none

}  // namespace

namespace {

void* allocate(std::size_t size) {
    if (countdown > 0 && --countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Every form of new and delete goes to malloc and free, so that no pair mixes
// this program's allocation with another's.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
        countdown = n;
        try {
            open();
        } catch (const std::bad_alloc&) {
        }
        const bool failed = countdown == 0;
        countdown = 0;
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
