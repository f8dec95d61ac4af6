// Both programs over every image and archive format, and over damaged
// copies of them, with several workers and with one: the files inside are
// tested ahead of the walk by workers that each open the container again,
// and every report, exit status and cleaned image is that of --jobs=1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "containers_support.h"
#include "reliability/harness.h"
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

// Quarnel in dir, its zone named (as run_with_jobs says why).
testsupport::RunResult quarnel_in(const std::string& dir, const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.args = args;
    options.cwd = dir;
    options.input_devnull = true;
    options.env = {{"TZ", ":/etc/localtime"}};
    return testsupport::run_program(testsupport::quarnel_exe(), options);
}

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

// ---- ZIP archives, whose files the workers read at their places ----

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// The local headers of a ZIP written by zip (sizes in each header), in the
// order they lie: where each begins, its method, where its data begins.
struct LocalEntry {
    std::string name;
    std::size_t header = 0;
    unsigned method = 0;
    std::size_t data = 0;
};
std::vector<LocalEntry> local_entries(const Bytes& zip) {
    std::vector<LocalEntry> found;
    std::size_t at = 0;
    while (at + 30 <= zip.size() && le(zip, at, 4) == 0x04034b50) {
        LocalEntry e;
        e.header = at;
        e.method = le(zip, at + 8, 2);
        const std::size_t name = le(zip, at + 26, 2), extra = le(zip, at + 28, 2);
        e.name.assign(zip.begin() + static_cast<std::ptrdiff_t>(at + 30),
                      zip.begin() + static_cast<std::ptrdiff_t>(at + 30 + name));
        e.data = at + 30 + name + extra;
        at = e.data + le(zip, at + 18, 4);
        found.push_back(e);
    }
    return found;
}

struct ZipCase {
    const char* name;
    const char* zip_options;  // given to zip -r
    // Damaged after it is made: the first deflated program's data made an
    // invalid block, bytes in the middle of the second's changed.
    bool damaged = false;
    bool mixed = false;  // holds stored and deflated files
};

void PrintTo(const ZipCase& c, std::ostream* os) { *os << c.name; }

class JobsInsideZip : public ::testing::TestWithParam<ZipCase> {};

TEST_P(JobsInsideZip, ReportsAndCleaningsAreThoseOfOneJob) {
    CIH_SKIP_WITHOUT_TOOLS("zip");
    const ZipCase& c = GetParam();
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here");
    containers::shell(t / "tree", std::string("zip -q -r ") + c.zip_options + " ../here/programs.zip .");
    Bytes zip = testsupport::read_bytes(t / "here/programs.zip");
    const std::vector<LocalEntry> entries = local_entries(zip);
    ASSERT_FALSE(entries.empty());
    std::size_t stored = 0, deflated = 0, damaged = 0;
    for (const LocalEntry& e : entries) {
        (e.method == 0 ? stored : deflated) += 1;
        if (!containers::exe_name(e.name)) continue;
        if (!c.damaged || e.method != 8 || damaged == 2) continue;
        if (damaged++ == 0) {
            zip[e.data] = 0xff;  // a final block of the reserved type
        } else {
            const std::size_t size = le(zip, e.header + 18, 4);
            for (std::size_t i = size / 2; i < size / 2 + 16 && i < size; ++i) zip[e.data + i] ^= 0x5a;
        }
    }
    if (c.damaged) {
        ASSERT_EQ(damaged, 2u);
        testsupport::write_bytes(t / "here/programs.zip", zip);
        // The invalid block is said as unreadable, whoever read it first.
        const testsupport::RunResult r = quarnel_in(t / "here", {"--jobs=8", "--json", "-s", "-a", "programs.zip"});
        EXPECT_GE(testsupport::exact_paths(r.out, "error").size(), 1u) << r.out;
    } else if (c.mixed) {
        EXPECT_GT(stored, 0u);
        EXPECT_GT(deflated, 0u);
    }
    expect_same_with_workers(t / "here", "programs.zip", false);
}

// What a --report=all run said of each file: its path and the record's type, in order.
std::vector<std::pair<std::string, std::string>> said_of_files(const std::string& json) {
    std::vector<std::pair<std::string, std::string>> said;
    std::size_t at = 0;
    while (at < json.size()) {
        std::size_t end = json.find('\n', at);
        if (end == std::string::npos) end = json.size();
        const std::string line = json.substr(at, end - at);
        at = end + 1;
        const std::size_t type = line.find("{\"type\":\""), path = line.find("\"path\":\"");
        if (type != 0 || path == std::string::npos) continue;
        const std::size_t type_end = line.find('"', 9), path_end = line.find('"', path + 8);
        said.emplace_back(line.substr(path + 8, path_end - path - 8), line.substr(9, type_end - 9));
    }
    return said;
}

// Another process writes the ZIP over again and again while the workers read
// it, with another version of it whose files all lie at the same places, some
// of them changed: every file is said once, in the walk's order, each
// unchanged file as one job says it, and each changed one as it is in one of
// the two versions, or as unreadable.
TEST(JobsInsideZipChanging, EachFileIsSaidAsOneVersionHoldsItOrAsUnreadable) {
    const reliability::Infected sample = reliability::infected_sample("console", 1, 0);
    ASSERT_EQ(sample.clean.size(), sample.infected.size());
    std::vector<std::pair<std::string, Bytes>> first, second;
    for (int i = 0; i < 240; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "P/F%03d.EXE", i);
        const bool infected = i % 4 == 0;
        const bool changed = i % 6 == 0;
        first.emplace_back(name, infected ? sample.infected : sample.clean);
        second.emplace_back(name, infected != changed ? sample.infected : sample.clean);
    }
    const Bytes a = containers::stored_zip(first), b = containers::stored_zip(second);
    ASSERT_EQ(a.size(), b.size());
    testsupport::TempDir t;
    const std::string zip = t / "changing.zip";
    auto run = [&](unsigned jobs) {
        return quarnel_in(t.path(), {"--jobs=" + std::to_string(jobs), "--json", "--report=all", "-s", "-a", "changing.zip"});
    };
    testsupport::write_bytes(zip, b);
    const auto said_b = said_of_files(run(1).out);
    testsupport::write_bytes(zip, a);
    const auto said_a = said_of_files(run(1).out);
    ASSERT_EQ(said_a.size(), first.size());
    ASSERT_EQ(said_b.size(), first.size());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const int fd = ::open(zip.c_str(), O_WRONLY);
            if (fd < 0) return;
            for (std::size_t n = 0; !done; ++n) {
                const Bytes& now = n % 2 == 0 ? b : a;
                if (::pwrite(fd, now.data(), now.size(), 0) != static_cast<ssize_t>(now.size())) break;
            }
            ::close(fd);
        });
        const testsupport::RunResult r = run(8);
        done = true;
        writer.join();
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.err;
        const auto said = said_of_files(r.out);
        ASSERT_EQ(said.size(), said_a.size()) << r.out;
        for (std::size_t i = 0; i < said.size(); ++i) {
            SCOPED_TRACE(said_a[i].first);
            EXPECT_EQ(said[i].first, said_a[i].first);
            if (said_a[i].second == said_b[i].second)
                EXPECT_EQ(said[i].second, said_a[i].second);
            else
                EXPECT_TRUE(said[i].second == said_a[i].second || said[i].second == said_b[i].second ||
                            said[i].second == "error")
                    << said[i].second;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, JobsInsideZip,
                         ::testing::Values(ZipCase{"stored_and_deflated", "-n .exe:.EXE", false, true},
                                           ZipCase{"damaged_entries", "", true},
                                           ZipCase{"encrypted", "-P secret"}),
                         [](const ::testing::TestParamInfo<ZipCase>& p) { return std::string(p.param.name); });

// The image rewritten in place by another process while the workers read its
// folders and files ahead (its bytes those of an image of another tree, then
// of the first again, over and over): each run ends by itself with a status
// of its own, and nothing beside the image changes.
// On FAT the workers read the folders ahead one at a time.
struct ChangingImage {
    const char* name;
    const char* tool;
    const char* other_tool;
    std::string (*make)(const std::string& tree, const std::string& image);
};

void PrintTo(const ChangingImage& c, std::ostream* os) { *os << c.name; }

class JobsInsideChanging : public ::testing::TestWithParam<ChangingImage> {};

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST_P(JobsInsideChanging, AnImageRewrittenMidRunEndsTheRunAsARunAndWritesNothingElse) {
    const ChangingImage& kind = GetParam();
    CIH_SKIP_WITHOUT_TOOLS(kind.tool, kind.other_tool);
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    // The other tree: the same files, one folder gone and all of them again one level down.
    containers::shell(t.path(), "cp -pr tree other && mkdir other/more && cp -pr tree/. other/more/ && "
                                "rm -rf \"other/$(ls tree | head -n 1)\"");
    testsupport::make_dirs(t / "here");
    containers::shell(t.path(), kind.make("tree", "one.img") + " && " + kind.make("other", "two.img") +
                                    " && cp one.img here/disk.img");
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

std::string ext2_of(const std::string& tree, const std::string& image) {
    return "mke2fs -q -F -t ext2 -d " + tree + " " + image + " 8M";
}
std::string ext4_of(const std::string& tree, const std::string& image) {
    return "mke2fs -q -F -t ext4 -d " + tree + " " + image + " 8M";
}
std::string fat16_of(const std::string& tree, const std::string& image) {
    return "mkfs.vfat -C -F 16 " + image + " 16384 >/dev/null && mcopy -s -Q -i " + image + " " + tree + "/* ::/";
}
std::string fat32_of(const std::string& tree, const std::string& image) {
    return "mkfs.vfat -C -F 32 -s 1 " + image + " 36000 >/dev/null && mcopy -s -Q -i " + image + " " + tree + "/* ::/";
}

INSTANTIATE_TEST_SUITE_P(Containers, JobsInsideChanging,
                         ::testing::Values(ChangingImage{"ext2", "mke2fs", "mke2fs", ext2_of},
                                           ChangingImage{"ext4", "mke2fs", "mke2fs", ext4_of},
                                           ChangingImage{"fat16", "mkfs.vfat", "mcopy", fat16_of},
                                           ChangingImage{"fat32", "mkfs.vfat", "mcopy", fat32_of}),
                         [](const ::testing::TestParamInfo<ChangingImage>& p) { return std::string(p.param.name); });

}  // namespace
