// A host folder named like the inside of an image beside it: bang/x.img (a
// FAT image holding an infected SETUP.EXE) and the host folder bang/x.img!
// holding an infected SETUP.EXE of its own. A name the host has is the
// host's: the walks clean the host file and never write the image, and the
// typed path bang/x.img!/SETUP.EXE names the host file while the host has
// it; only where the host has no such folder does the typed path lead inside
// the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "containers_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace {

using testsupport::file_state;

const reliability::Infected& sample() {
    static const reliability::Infected s = reliability::infected_sample("console", 1, 1);
    return s;
}

// Makes bang/x.img and bang/x.img!/SETUP.EXE under t; "" or why not.
std::string make_bang(const testsupport::TempDir& t, bool host_folder) {
    const std::string made = testsupport::make_fat_image(t.path(), 12, {testsupport::image_file("SETUP.EXE", sample().infected)});
    testsupport::make_dirs(t / "bang");
    if (std::rename(made.c_str(), (t / "bang/x.img").c_str()) != 0) return "cannot move the image";
    if (host_folder) {
        testsupport::make_dirs(t / "bang/x.img!");
        reliability::plant(t / "bang/x.img!/SETUP.EXE", sample().infected, 0644);
    }
    return "";
}

struct BangRun {
    const char* what;
    bool quarnel;
    std::vector<std::string> args;
};

TEST(HostBangNames, AHostFolderNamedLikeTheInsideOfAnImageIsTheHosts) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy");
    const std::vector<BangRun> runs = {
        {"quarnel's walk", true, {"-s", "-a", "-c", "bang"}},
        {"quarnel's walk with -i", true, {"-s", "-i", "-a", "-c", "bang"}},
        {"quarnel given the host file's path", true, {"-a", "-c", "bang/x.img!/SETUP.EXE"}},
        {"quarnel given the host folder", true, {"-s", "-a", "-c", "bang/x.img!"}},
        {"dervane's walk", false, {"bang", "/AUTOCLEAN"}},
        {"dervane given the host folder", false, {"bang/x.img!", "/AUTOCLEAN"}},
    };
    for (const BangRun& run : runs) {
        SCOPED_TRACE(run.what);
        testsupport::TempDir t;
        if (const std::string why = make_bang(t, true); !why.empty()) GTEST_SKIP() << why;
        const testsupport::FileState image_before = file_state(t / "bang/x.img");
        const testsupport::RunResult r =
            run.quarnel ? ctest_support::quarnel(run.args, t.path()) : ctest_support::dervane(run.args, t.path());
        SCOPED_TRACE(r.out + r.err);
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status;
        const testsupport::FileState image_after = file_state(t / "bang/x.img");
        EXPECT_TRUE(image_after.bytes == image_before.bytes) << "the image was written";
        EXPECT_TRUE(testsupport::same_times(image_after, image_before));
        const reliability::Bytes& cleaned = run.quarnel ? sample().quarnel_cleaned : sample().clean;
        EXPECT_TRUE(file_state(t / "bang/x.img!/SETUP.EXE").bytes == cleaned) << "the host file was not cleaned";
    }
}

TEST(HostBangNames, TheTypedPathLeadsInsideTheImageWhereTheHostHasNoSuchFolder) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy");
    testsupport::TempDir t;
    if (const std::string why = make_bang(t, false); !why.empty()) GTEST_SKIP() << why;
    const testsupport::RunResult r = ctest_support::quarnel({"-a", "bang/x.img!/SETUP.EXE"}, t.path());
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
    EXPECT_EQ(ctest_support::quarnel_infected(r.out), std::vector<std::string>{"bang/x.img!/SETUP.EXE"}) << r.out;
}

// A file pinned inside the image, whose path the host then takes for its own
// (the folder x.img! made beside the image, with a SETUP.EXE in it): the path
// now resolves to the host, and the pin is opened again neither there nor in
// the image.
TEST(HostBangNames, APinInsideTheImageIsNotOpenedOnceItsPathIsTheHosts) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy");
    testsupport::TempDir t;
    if (const std::string why = make_bang(t, false); !why.empty()) GTEST_SKIP() << why;
    const int pin = dos::pin_file(t / "bang/x.img!/SETUP.EXE");
    ASSERT_GE(pin, 0);
    const int handle = dos::open_pinned(pin, dos::OpenMode::read_only);
    ASSERT_NE(handle, dos::invalid_handle) << "the file in the image was not opened";
    dos::close_file(handle);
    testsupport::make_dirs(t / "bang/x.img!");
    reliability::plant(t / "bang/x.img!/SETUP.EXE", sample().infected, 0644);
    for (const dos::OpenMode mode : {dos::OpenMode::read_only, dos::OpenMode::read_write}) {
        const int again = dos::open_pinned(pin, mode);
        EXPECT_EQ(again, dos::invalid_handle) << "opened again after the host took its path";
        if (again != dos::invalid_handle) dos::close_file(again);
    }
    dos::unpin_file(pin);
}

}  // namespace
