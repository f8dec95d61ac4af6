// Cleaning inside raw FAT images in place, through the real programs: quarnel
// -s -a -c and dervane /AUTOCLEAN (and /PROMPT) over FAT12, FAT16 and FAT32
// images, with and without a partition table, made by mkfs.vfat and mtools
// with a long name, a read-only and a hidden file and a file in pieces. After
// a cleaning the image is byte for byte the image the cleaning should leave
// (the cleaned bytes over the cleaned files' clusters, nothing else), mcopy
// gives the cleaned program and fsck.vfat finds nothing wrong. Every image
// that cannot be written where the file lies is said as not cleaned and left
// as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cleaning_support.h"
#include "containers_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

using ctest_support::FatVolume;
using testsupport::image_file;
using testsupport::image_folder;
using testsupport::image_remove;

const reliability::Infected& with_fragments() {
    static const reliability::Infected s = reliability::infected_sample("sections", 2, 0);
    return s;
}
const reliability::Infected& plain_sample() {
    static const reliability::Infected s = reliability::infected_sample("console", 0, 1);
    return s;
}

struct Planted {
    std::string path;
    const reliability::Infected* sample;  // null: a clean file
    bool read_only = false;
    bool hidden = false;
};

// FRAG.EXE goes into the hole FILL2.BIN leaves (see fillers) and on past FILL3.BIN.
const std::vector<Planted>& planted() {
    static const std::vector<Planted> all = {
        {"FRAG.EXE", &with_fragments()},
        {"PROGRAMS/Long Program Name.exe", &plain_sample()},
        {"RDONLY.EXE", &plain_sample(), true},
        {"HIDDEN.EXE", &with_fragments(), false, true},
        {"CLEAN.EXE", nullptr},
    };
    return all;
}

// The files that leave a hole behind: a folder first (its cluster must not
// take the hole), then three fillers, the middle one deleted.
testsupport::ImageTree fillers() {
    return {
        image_folder("PROGRAMS"),
        image_file("FILL1.BIN", fixtures::Bytes(3000, 0x11)),
        image_file("FILL2.BIN", fixtures::Bytes(2048, 0x22)),
        image_file("FILL3.BIN", fixtures::Bytes(5000, 0x33)),
        image_remove("FILL2.BIN"),
    };
}

testsupport::ImageTree programs() {
    testsupport::ImageTree t;
    for (const Planted& p : planted()) {
        const fixtures::Bytes& bytes = p.sample != nullptr ? p.sample->infected : plain_sample().clean;
        std::string attributes = p.read_only ? "+r" : p.hidden ? "+h" : "";
        t.push_back(image_file(p.path, bytes, attributes));
    }
    return t;
}

struct Layout {
    const char* name;
    int fat_bits;  // 0: an MBR-partitioned image of two FAT16 volumes, the tree in the second
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {{"fat12", 12}, {"fat16", 16}, {"fat32", 32}, {"partitioned", 0}};
    return all;
}

struct Made {
    FatVolume volume;
    std::string typed;  // the image as the programs are given it
    std::string root;   // what names the tree's top: "IMAGE!" or "IMAGE!p2"
};

Made make(const Layout& layout, const std::string& dir) {
    Made m;
    if (layout.fat_bits != 0) {
        m.volume.image = testsupport::make_fat_image(dir, layout.fat_bits, fillers());
        m.root = "!";
    } else {
        const testsupport::ImageTree first = {image_file("OTHER.TXT", fixtures::Bytes(700, 'o'))};
        m.volume.image = testsupport::make_partitioned_image(dir, {first, fillers()});
        m.volume.offset = testsupport::partition_offset(1);
        m.root = "!p2";
    }
    ctest_support::forget_next_free(m.volume);
    ctest_support::copy_into(m.volume, programs());
    m.typed = m.volume.image.substr(m.volume.image.rfind('/') + 1);
    m.root = m.typed + m.root;
    return m;
}

enum class Runner { quarnel, dervane_auto, dervane_prompt };

struct Case {
    Layout layout;
    Runner run;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const char* runs[] = {"quarnel", "dervane_autoclean", "dervane_prompt"};
    return std::string(info.param.layout.name) + "_" + runs[static_cast<int>(info.param.run)];
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Layout& l : layouts())
        for (Runner r : {Runner::quarnel, Runner::dervane_auto, Runner::dervane_prompt}) out.push_back({l, r});
    return out;
}

// What the run makes of each planted infected file: Quarnel tests no hidden
// file and, cleaning, opens no read-only one; Dervane cleans them all.
bool cleaned_by(Runner run, const Planted& p) {
    if (p.sample == nullptr) return false;
    return run != Runner::quarnel || (!p.read_only && !p.hidden);
}

const fixtures::Bytes& cleaned_bytes(Runner run, const Planted& p) {
    return run == Runner::quarnel ? p.sample->quarnel_cleaned : p.sample->clean;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class InPlace : public ::testing::TestWithParam<Case> {};

TEST_P(InPlace, TheImageIsTheOriginalWithTheCleanedBytesOverTheFilesClustersAndNothingElse) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mattrib", "mshowfat", "fsck.vfat", "sfdisk");
    const Case& c = GetParam();
    testsupport::TempDir t;
    const Made m = make(c.layout, t.path());
    ASSERT_GE(ctest_support::clusters_of(m.volume, "FRAG.EXE").size(), 2u);
    const std::vector<std::uint32_t> frag = ctest_support::clusters_of(m.volume, "FRAG.EXE");
    bool in_pieces = false;
    for (std::size_t i = 1; i < frag.size(); ++i) in_pieces = in_pieces || frag[i] != frag[i - 1] + 1;
    ASSERT_TRUE(in_pieces) << "FRAG.EXE lies in one piece: the fixture does not fragment it";
    ::chmod(m.volume.image.c_str(), 0640);
    const fixtures::Bytes before = testsupport::read_bytes(m.volume.image);

    fixtures::Bytes want = before;
    std::vector<std::string> cleaned;
    for (const Planted& p : planted())
        if (cleaned_by(c.run, p)) {
            ctest_support::write_over_file(want, m.volume, p.path, cleaned_bytes(c.run, p));
            cleaned.push_back(m.root + "/" + p.path);
        }

    testsupport::RunResult r;
    if (c.run == Runner::quarnel) {
        r = ctest_support::quarnel({"-s", "-a", "-c", m.typed}, t.path());
        std::vector<std::string> said_removed;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Virus removed from ", 0) == 0) said_removed.push_back(line.substr(19, line.size() - 20));
        EXPECT_EQ(sorted(said_removed), sorted(cleaned)) << r.out;
        EXPECT_NE(r.out.find("Cannot obtain read/write access to " + m.root + "/RDONLY.EXE.\n"), std::string::npos)
            << r.out;
    } else {
        dervane_test::Run run;
        run.args = {m.typed, c.run == Runner::dervane_auto ? "/AUTOCLEAN" : "/PROMPT"};
        run.cwd = t.path();
        run.input = c.run == Runner::dervane_auto ? "x" : "x" + std::string(cleaned.size(), 'Y');
        r = dervane_test::run_dervane(run);
        EXPECT_EQ(sorted(ctest_support::dervane_removed(r.out)), sorted(cleaned)) << r.out;
        EXPECT_EQ(ctest_support::dervane_not_removed(r.out), std::vector<std::string>{}) << r.out;
    }
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;

    const fixtures::Bytes after = testsupport::read_bytes(m.volume.image);
    EXPECT_EQ(reliability::first_difference(after, want), "");
    for (const Planted& p : planted()) {
        SCOPED_TRACE(p.path);
        const fixtures::Bytes out = ctest_support::copied_out(m.volume, p.path);
        if (p.sample == nullptr) EXPECT_EQ(out, plain_sample().clean);
        else EXPECT_EQ(reliability::first_difference(out, cleaned_by(c.run, p) ? cleaned_bytes(c.run, p) : p.sample->infected), "");
    }
    EXPECT_EQ(ctest_support::fsck_problems(m.volume), "");
    struct stat st {};
    ASSERT_EQ(::stat(m.volume.image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the image file's mode changed";

    // A second run finds nothing left to clean.
    const testsupport::RunResult again = ctest_support::quarnel({"-s", "-a", m.typed}, t.path());
    std::vector<std::string> left;
    for (const Planted& p : planted())
        if (p.sample != nullptr && !cleaned_by(c.run, p) && !p.hidden) left.push_back(m.root + "/" + p.path);
    EXPECT_EQ(ctest_support::quarnel_infected(again.out), left) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Fat, InPlace, ::testing::ValuesIn(cases()), case_name);

// ---- ext4 and NTFS ------------------------------------------------------------------

// A file system made by its own tools without a mount, and read back by them.
struct OtherFs {
    const char* name;
    std::vector<std::string> tools;
    std::function<std::string(const std::string& dir, const testsupport::ImageTree&)> make;
    std::function<std::vector<ctest_support::Place>(const std::string&, const std::string&)> places;
    std::function<fixtures::Bytes(const std::string&, const std::string&)> copied_out;
    std::function<std::string(const std::string&)> problems;
    const char* folder;  // where the long name goes ("" for NTFS: ntfscp makes no folders)
};

const std::vector<OtherFs>& other_file_systems() {
    static const std::vector<OtherFs> all = {
        {"ext4", {"mke2fs", "debugfs", "e2fsck"},
         [](const std::string& d, const testsupport::ImageTree& t) { return testsupport::make_ext4_image(d, t); },
         ctest_support::ext_places, ctest_support::ext_copied_out, ctest_support::ext_problems, "PROGRAMS/"},
        // Block lists with an indirect block, not extents.
        {"ext2", {"mke2fs", "debugfs", "e2fsck"},
         [](const std::string& d, const testsupport::ImageTree& t) { return testsupport::make_ext4_image(d, t, "ext2"); },
         ctest_support::ext_places, ctest_support::ext_copied_out, ctest_support::ext_problems, "PROGRAMS/"},
        {"ext3", {"mke2fs", "debugfs", "e2fsck"},
         [](const std::string& d, const testsupport::ImageTree& t) { return testsupport::make_ext4_image(d, t, "ext3"); },
         ctest_support::ext_places, ctest_support::ext_copied_out, ctest_support::ext_problems, "PROGRAMS/"},
        {"ntfs", {"mkntfs", "ntfscp", "ntfsinfo", "ntfscat", "ntfsfix"},
         [](const std::string& d, const testsupport::ImageTree& t) { return testsupport::make_ntfs_image(d, t); },
         ctest_support::ntfs_places, ctest_support::ntfs_copied_out, ctest_support::ntfs_problems, ""},
    };
    return all;
}

struct OtherCase {
    const OtherFs* fs;
    Runner run;
};

std::vector<OtherCase> other_cases() {
    std::vector<OtherCase> out;
    for (const OtherFs& fs : other_file_systems())
        for (Runner r : {Runner::quarnel, Runner::dervane_auto}) out.push_back({&fs, r});
    return out;
}

class OtherInPlace : public ::testing::TestWithParam<OtherCase> {};

// The same cleaning as on FAT: the files read out by the file system's own
// tool are the cleaned programs, the image differs only where their bytes
// lie, and the file system's checker finds nothing wrong.
TEST_P(OtherInPlace, CleanedFilesReadOutAsCleanedAndTheRestOfTheImageIsAsItWas) {
    const OtherFs& fs = *GetParam().fs;
    const Runner run = GetParam().run;
    const std::string missing = testsupport::missing_tool(fs.tools);
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    testsupport::TempDir t;
    const std::string long_name = std::string(fs.folder) + "Long Program Name.exe";
    testsupport::ImageTree tree;
    if (*fs.folder != '\0') tree.push_back(image_folder("PROGRAMS"));
    tree.push_back(image_file("FRAG.EXE", with_fragments().infected));
    tree.push_back(image_file(long_name, plain_sample().infected));
    tree.push_back(image_file("CLEAN.EXE", plain_sample().clean));
    const std::string image = fs.make(t.path(), tree);
    const std::string typed = image.substr(image.rfind('/') + 1);
    const struct {
        std::string path;
        const reliability::Infected* sample;
    } infected[] = {{"FRAG.EXE", &with_fragments()}, {long_name, &plain_sample()}};
    std::vector<ctest_support::Place> places;
    std::vector<std::string> names;
    for (const auto& f : infected) {
        const auto p = fs.places(image, f.path);
        places.insert(places.end(), p.begin(), p.end());
        names.push_back(typed + "!/" + f.path);
    }
    const fixtures::Bytes before = testsupport::read_bytes(image);

    testsupport::RunResult r;
    if (run == Runner::quarnel) {
        r = ctest_support::quarnel({"-s", "-a", "-c", typed}, t.path());
        for (const std::string& name : names)
            EXPECT_NE(r.out.find("Virus removed from " + name + ".\n"), std::string::npos) << r.out;
    } else {
        dervane_test::Run d;
        d.args = {typed, "/AUTOCLEAN"};
        d.cwd = t.path();
        d.input = "x";
        r = dervane_test::run_dervane(d);
        EXPECT_EQ(sorted(ctest_support::dervane_removed(r.out)), sorted(names)) << r.out;
    }
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
    for (const auto& f : infected) {
        SCOPED_TRACE(f.path);
        const fixtures::Bytes& want = run == Runner::quarnel ? f.sample->quarnel_cleaned : f.sample->clean;
        EXPECT_EQ(reliability::first_difference(fs.copied_out(image, f.path), want), "");
    }
    EXPECT_EQ(fs.copied_out(image, "CLEAN.EXE"), plain_sample().clean);
    EXPECT_EQ(ctest_support::difference_outside(before, testsupport::read_bytes(image), places), "");
    EXPECT_NE(testsupport::read_bytes(image), before) << "nothing was written";
    EXPECT_EQ(fs.problems(image), "");
}

INSTANTIATE_TEST_SUITE_P(OtherFileSystems, OtherInPlace,
                         ::testing::ValuesIn(other_cases()),
                         [](const ::testing::TestParamInfo<OtherCase>& p) {
                             return std::string(p.param.fs->name) +
                                    (p.param.run == Runner::quarnel ? "_quarnel" : "_dervane_autoclean");
                         });

// ---- the cleaned programs run ----------------------------------------------------------

// What wine makes of a program: its status and standard output.
std::string under_wine(const std::string& exe) {
    testsupport::RunOptions options;
    options.args = {"wine", exe};
    options.input_devnull = true;
    options.env = {{"WINEDEBUG", "-all"}};
    const testsupport::RunResult r = testsupport::run_program("/usr/bin/env", options);
    return std::to_string(r.status) + ": " + r.out;
}

// Each program cleaned inside a FAT16 image and copied out runs as the
// program did before it was infected.
TEST(CleanedInside, ProgramsRunUnderWineAsBeforeTheInfection) {
    if (!testsupport::missing_tool({"wine"}).empty())
        GTEST_SKIP() << "wine is not installed: the PE32 programs need the 32-bit wine (an i386 architecture "
                        "added to dpkg, and some 100 MB to fetch and 700 MB installed), which the set-up leaves out; "
                        "the cleaned programs are compared byte for byte with the programs before the infection";
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mattrib", "mshowfat");
    testsupport::TempDir t;
    testsupport::make_dirs(t / "before");
    testsupport::make_dirs(t / "cleaned");
    for (const Runner run : {Runner::quarnel, Runner::dervane_auto}) {
        const std::string dir = t / (run == Runner::quarnel ? "q" : "d");
        testsupport::make_dirs(dir);
        const Made m = make(layouts()[1], dir);
        if (run == Runner::quarnel) {
            ASSERT_TRUE(ctest_support::ended_normally(ctest_support::quarnel({"-s", "-a", "-c", m.typed}, dir)));
        } else {
            ASSERT_TRUE(ctest_support::ended_normally(ctest_support::dervane({m.typed, "/AUTOCLEAN"}, dir)));
        }
        for (const Planted& p : planted()) {
            if (p.sample == nullptr || !cleaned_by(run, p)) continue;
            SCOPED_TRACE(p.path);
            // The same name for both: a program may print its own.
            testsupport::write_bytes(t / "before/PROGRAM.EXE", p.sample->clean, 0755);
            testsupport::write_bytes(t / "cleaned/PROGRAM.EXE", ctest_support::copied_out(m.volume, p.path), 0755);
            EXPECT_EQ(under_wine(t / "cleaned/PROGRAM.EXE"), under_wine(t / "before/PROGRAM.EXE"));
        }
    }
}

}  // namespace
