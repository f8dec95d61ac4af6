// Both programs over every image and archive format, and over damaged
// copies of them, with several workers and with one: the files inside are
// tested ahead of the walk by workers that each open the container again,
// and every report, exit status and cleaned image is that of --jobs=1.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "containers_support.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using containers::Format;

struct JobsRun {
    const char* label;
    bool dervane;
    std::vector<std::string> words;  // "@" is the container
    bool cleans = false;             // run on a fresh copy, whose bytes are compared after
};

const std::vector<JobsRun>& jobs_runs() {
    static const std::vector<JobsRun> all = {
        {"quarnel -s -a", false, {"--json", "-s", "-a", "-i", "@"}},
        {"quarnel -s", false, {"-s", "-i", "@"}},
        {"quarnel -s -a -c", false, {"--json", "-s", "-a", "-i", "-c", "@"}, true},
        {"dervane", true, {"--json", "@"}},
        {"dervane /AUTOCLEAN", true, {"--json", "@", "/AUTOCLEAN"}, true},
    };
    return all;
}

struct Seen {
    testsupport::RunResult result;
    std::vector<std::uint8_t> image;  // the container's bytes after the run, for a cleaning run
};

Seen run_with_jobs(const JobsRun& run, const std::string& dir, const std::string& file, unsigned jobs) {
    containers::shell(dir, "cp -p pristine '" + file + "'");
    testsupport::RunOptions options;
    options.args = {"--jobs=" + std::to_string(jobs)};
    for (const std::string& w : run.words) options.args.push_back(w == "@" ? file : w);
    options.cwd = dir;
    options.input_devnull = true;
    // The workers' libraries convert times with mktime: with TZ unset, the C
    // library rewrites its zone name at each call, under a lock the thread
    // sanitizer does not see. The same zone named, it is only read.
    options.env = {{"TZ", ":/etc/localtime"}};
    Seen seen;
    seen.result = testsupport::run_program(run.dervane ? testsupport::dervane_exe() : testsupport::quarnel_exe(), options);
    if (run.cleans) seen.image = testsupport::read_bytes(dir + "/" + file);
    return seen;
}

// Each run at --jobs=1 and at --jobs=8, on the container as made and, for a
// raw image (which the workers open again), on copies cut short (part of its
// files' bytes no longer in the image).
void expect_same_with_workers(const std::string& dir, const std::string& file, bool raw_image) {
    const std::vector<std::uint8_t> whole = testsupport::read_bytes(dir + "/" + file);
    for (const double kept : raw_image ? std::vector<double>{1.0, 0.6, 0.3} : std::vector<double>{1.0}) {
        SCOPED_TRACE("kept " + std::to_string(kept));
        const auto cut = whole.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(whole.size()) * kept);
        testsupport::write_bytes(dir + "/pristine", std::vector<std::uint8_t>(whole.begin(), cut));
        for (const JobsRun& run : jobs_runs()) {
            SCOPED_TRACE(run.label);
            const Seen one = run_with_jobs(run, dir, file, 1);
            ASSERT_TRUE(ctest_support::ended_normally(one.result)) << one.result.err;
            for (int round = 0; round < 2; ++round) {
                const Seen eight = run_with_jobs(run, dir, file, 8);
                ASSERT_TRUE(ctest_support::ended_normally(eight.result)) << eight.result.err;
                EXPECT_EQ(testsupport::without_begin_record(eight.result.out), testsupport::without_begin_record(one.result.out));
                EXPECT_EQ(eight.result.err, one.result.err);
                EXPECT_EQ(eight.result.status, one.result.status);
                EXPECT_TRUE(eight.image == one.image) << "the cleaned container differs";
            }
        }
    }
}

class JobsInside : public ::testing::TestWithParam<Format> {};

TEST_P(JobsInside, ReportsAndCleaningsAreThoseOfOneJob) {
    const Format& f = GetParam();
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here");
    const std::string why = containers::make_container(f, t / "tree", t / "here");
    if (!why.empty()) GTEST_SKIP() << why;
    expect_same_with_workers(t / "here", f.file, f.cleaned_in_place);
}

INSTANTIATE_TEST_SUITE_P(Containers, JobsInside, ::testing::ValuesIn(containers::formats()),
                         [](const ::testing::TestParamInfo<Format>& p) { return p.param.name; });

// The tree in ext2 and ext4 images, made from it by mke2fs.
class JobsInsideExt : public ::testing::TestWithParam<const char*> {};

TEST_P(JobsInsideExt, ReportsAndCleaningsAreThoseOfOneJob) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs");
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here");
    containers::shell(t.path(), std::string("mke2fs -q -F -t ") + GetParam() + " -d tree here/disk.img 8M");
    expect_same_with_workers(t / "here", "disk.img", true);
}

INSTANTIATE_TEST_SUITE_P(Containers, JobsInsideExt, ::testing::Values("ext2", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// The image rewritten in place by another process while the workers read its
// folders and files ahead (its bytes those of an image of another tree, then
// of the first again, over and over): each run ends by itself with a status
// of its own, and nothing beside the image changes.
class JobsInsideChanging : public ::testing::TestWithParam<const char*> {};

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST_P(JobsInsideChanging, AnImageRewrittenMidRunEndsTheRunAsARunAndWritesNothingElse) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs");
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    // The other tree: the same files, one folder gone and all of them again one level down.
    containers::shell(t.path(), "cp -pr tree other && mkdir other/more && cp -pr tree/. other/more/ && "
                                "rm -rf \"other/$(ls tree | head -n 1)\"");
    testsupport::make_dirs(t / "here");
    containers::shell(t.path(), std::string("mke2fs -q -F -t ") + GetParam() + " -d tree one.img 8M && mke2fs -q -F -t " +
                                    GetParam() + " -d other two.img 8M && cp one.img here/disk.img");
    // The Sleuth Kit loses the block it reads an ext4 extent tree into when
    // the tree it finds is torn (a record read while it is rewritten, in
    // tsk_fs_file_attr_get): what the library allocated is let through here,
    // where the leak checker's stacks end in it; every other test checks it.
    testsupport::write_bytes(t / "leaks.supp", text_bytes("leak:libtsk.so\n"));
    const std::string leaks = "suppressions=" + t.path() + "/leaks.supp";
    const auto before = ctest_support::states(t.path());
    // dd rewrites the image in place (the same file, its bytes changed).
    const std::string swapper = "while [ -e " + t.path() + "/swapping ]; do for f in two one; do dd if=" + t.path() +
                                "/$f.img of=" + t.path() + "/here/disk.img bs=1M conv=notrunc status=none; done; done";
    testsupport::write_bytes(t / "swapping", {});
    const std::vector<std::vector<std::string>> runs = {
        {"--jobs=8", "--json", "-s", "-a", "-i", "disk.img"}, {"--jobs=8", "-s", "-i", "disk.img"}};
    containers::shell(t.path(), "(" + swapper + ") >/dev/null 2>&1 &");
    for (const auto& words : runs) {
        for (int round = 0; round < 3; ++round) {
            testsupport::RunOptions options;
            options.args = words;
            options.cwd = t / "here";
            options.input_devnull = true;
            options.env = {{"TZ", ":/etc/localtime"}, {"LSAN_OPTIONS", leaks}};
            const testsupport::RunResult r = testsupport::run_program(testsupport::quarnel_exe(), options);
            ASSERT_TRUE(ctest_support::ended_normally(r)) << r.err;
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status;
        }
    }
    for (int round = 0; round < 3; ++round) {
        testsupport::RunOptions options;
        options.args = {"--jobs=8", "--json", "disk.img"};
        options.cwd = t / "here";
        options.input_devnull = true;
        options.env = {{"TZ", ":/etc/localtime"}, {"LSAN_OPTIONS", leaks}};
        const testsupport::RunResult r = testsupport::run_program(testsupport::dervane_exe(), options);
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.err;
    }
    std::remove((t / "swapping").c_str());
    containers::shell(t.path(), "sleep 1");
    EXPECT_EQ(ctest_support::changes(before, ctest_support::states(t.path()), false), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, JobsInsideChanging, ::testing::Values("ext2", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
