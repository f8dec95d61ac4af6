// Files inside BagIt bags: a cleaning in place of a file that a bag's
// manifest names would break the bag's checksums, so both programs find it
// and say it is not cleaned ("inside a BagIt bag; clean with --output-dir"),
// and nothing of the bag changes, not even a time. A file of a bag that no
// manifest names, or a folder with bagit.txt and no manifest, is cleaned as
// anywhere else; a run that only looks is the same inside a bag as outside.
// The bag may lie above the folder the walk starts at, and it may hold the
// disk image that holds the infected file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "containers_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;

const reliability::Infected& sample() {
    static const reliability::Infected s = reliability::infected_sample("console", 0, 0);
    return s;
}

constexpr const char* refusal = "inside a BagIt bag; clean with --output-dir";
const std::string checksum(64, 'a');

void write_text(const std::string& path, const std::string& text) {
    testsupport::write_bytes(path, Bytes(text.begin(), text.end()));
}

struct BagCase {
    std::string name;
    // The file put in the bag ("bag/" below the case's folder), its path in the bag.
    std::string file;
    // What bag/ holds besides: the manifest's lines (none: no manifest).
    bool bagit = true;
    std::vector<std::string> manifest;
    bool crlf = false;
    // Put the infected program into a FAT image at file, as INFECTED.EXE.
    bool in_image = false;
    // Where the programs run (below the case's folder) and what they are given.
    std::string cwd = ".";
    std::string typed = "bag";
    bool refused = true;
    // The path the programs report, as given from cwd.
    std::string reported;
    // Whether the screen's text names the file as the tests read it (no
    // line break in its name).
    bool text_forms = true;
};

std::vector<BagCase> bag_cases() {
    const std::string line = checksum + "  data/PROG.EXE";
    return {
        {"named_in_the_manifest", "data/PROG.EXE", true, {line}, false, false, ".", "bag", true, "bag/data/PROG.EXE"},
        {"named_among_others_crlf", "data/PROG.EXE", true,
         {checksum + "  data/OTHER.TXT", checksum + " data/PROG.EXE", checksum + "  data/sub/PROG.EXE"}, true,
         false, ".", "bag", true, "bag/data/PROG.EXE"},
        {"in_the_bag_not_named", "data/PROG.EXE", true, {checksum + "  data/OTHER.EXE", checksum + "  PROG.EXE"},
         false, false, ".", "bag", false, "bag/data/PROG.EXE"},
        {"bagit_without_manifest", "data/PROG.EXE", true, {}, false, false, ".", "bag", false, "bag/data/PROG.EXE"},
        {"manifest_without_bagit", "data/PROG.EXE", false, {line}, false, false, ".", "bag", false,
         "bag/data/PROG.EXE"},
        {"encoded_name_with_space_and_percent", "data/MY 50%.EXE", true, {checksum + "  data/MY 50%25.EXE"}, false,
         false, ".", "bag", true, "bag/data/MY 50%.EXE"},
        {"encoded_name_with_line_breaks", "data/A\r\nB.EXE", true, {checksum + "  data/A%0D%0AB.EXE"}, false, false,
         ".", "bag", true, "bag/data/A\r\nB.EXE", false},
        {"undecoded_percent_is_another_name", "data/50%25.EXE", true, {checksum + "  data/50%25.EXE"}, false, false,
         ".", "bag", false, "bag/data/50%25.EXE"},
        {"bag_above_the_walks_start", "data/PROG.EXE", true, {line}, false, false, "bag/data", ".", true,
         "./PROG.EXE"},
        {"typed_file_in_the_bag", "data/PROG.EXE", true, {line}, false, false, "bag", "data/PROG.EXE", true,
         "data/PROG.EXE"},
        {"image_named_in_the_manifest", "data/DISK.IMG", true, {checksum + "  data/DISK.IMG"}, false, true, ".",
         "bag/data/DISK.IMG", true, "bag/data/DISK.IMG!/INFECTED.EXE"},
    };
}

std::ostream& operator<<(std::ostream& os, const BagCase& c) { return os << c.name; }

// Makes the case's tree in dir, every file's times set back.
void make_tree(const BagCase& c, const std::string& dir) {
    const std::string bag = dir + "/bag";
    testsupport::make_dirs(bag + "/data");
    if (c.bagit) write_text(bag + "/bagit.txt", "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
    if (!c.manifest.empty()) {
        std::string text;
        for (const std::string& line : c.manifest) text += line + (c.crlf ? "\r\n" : "\n");
        write_text(bag + "/manifest-sha256.txt", text);
    }
    write_text(bag + "/data/OTHER.TXT", "not a program\n");
    const std::string target = bag + "/" + c.file;
    if (c.in_image) {
        const std::string image =
            testsupport::make_fat_image(dir, 16, {testsupport::image_file("INFECTED.EXE", sample().infected)});
        ASSERT_EQ(::rename(image.c_str(), target.c_str()), 0) << target;
    } else {
        testsupport::write_bytes(target, sample().infected);
    }
    for (const std::string& d : {bag, bag + "/data"})
        for (const auto& [name, state] : ctest_support::states(d)) testsupport::set_old_times(d + "/" + name);
}

// "PATH OUTCOME REASON" of each cleaning line, and "PATH" of each infected one.
std::vector<std::string> json_lines(const std::string& json, const std::string& dir, const std::string& type) {
    return ctest_support::json_fields(json, dir, type,
                                      type == "cleaning" ? ".path + \" \" + .outcome + \" \" + .reason" : ".path");
}

using States = std::vector<std::map<std::string, testsupport::FileState>>;
States bag_states(const std::string& dir) { return {ctest_support::states(dir + "/bag"), ctest_support::states(dir + "/bag/data")}; }

std::string bag_changes(const States& before, const States& after) {
    return ctest_support::changes(before[0], after[0], false) + ctest_support::changes(before[1], after[1], false);
}

class Bags : public ::testing::TestWithParam<BagCase> {};

TEST_P(Bags, BothProgramsRefuseWhatAManifestNamesAndCleanTheRest) {
    const BagCase& c = GetParam();
    if (c.in_image) {
        const std::string missing = testsupport::missing_tool({"mkfs.vfat", "mcopy"});
        if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    }
    const std::string want_line = c.reported + (c.refused ? std::string(" not_cleaned ") + refusal : " cleaned ");
    // Each run on a tree of its own: a cleaning changes it.
    auto run = [&](const std::function<void(const std::string& dir, const std::string& cwd)>& body) {
        testsupport::TempDir t;
        make_tree(c, t.path());
        const States before = bag_states(t.path());
        body(t.path(), t.path() + "/" + c.cwd);
        if (c.refused) {
            EXPECT_EQ(bag_changes(before, bag_states(t.path())), "") << "the bag changed";
        } else {
            EXPECT_NE(bag_changes(before, bag_states(t.path())), "") << "the file was not cleaned";
        }
    };
    // Quarnel also with workers that test files ahead of the walk.
    for (const char* jobs : {"--jobs=1", "--jobs=4"})
        run([&](const std::string& dir, const std::string& cwd) {
            const testsupport::RunResult q = ctest_support::quarnel({jobs, "--json", "-s", "-a", "-c", c.typed}, cwd);
            EXPECT_EQ(q.status, c.refused ? 1 : 0) << q.err;
            EXPECT_EQ(json_lines(q.out, dir, "cleaning"), std::vector<std::string>{want_line}) << jobs << q.out;
        });
    run([&](const std::string& dir, const std::string& cwd) {
        const testsupport::RunResult d = ctest_support::dervane_plain({"--json", c.typed, "/AUTOCLEAN"}, cwd);
        EXPECT_EQ(d.status, c.refused ? 1 : 0) << d.err;
        EXPECT_EQ(json_lines(d.out, dir, "cleaning"), std::vector<std::string>{want_line}) << d.out;
    });
    if (c.text_forms) {
        run([&](const std::string&, const std::string& cwd) {
            const testsupport::RunResult q = ctest_support::quarnel({"-s", "-a", "-c", c.typed}, cwd);
            EXPECT_EQ(q.status, 0) << q.err;
            EXPECT_EQ(ctest_support::quarnel_not_cleaned(q.out),
                      c.refused ? std::vector<std::string>{c.reported} : std::vector<std::string>{})
                << q.out;
            EXPECT_NE(q.out.find(c.refused ? "0 file(s) cleaned.\n" : "1 file(s) cleaned.\n"), std::string::npos)
                << q.out;
            EXPECT_EQ(q.out.find(" could not be cleaned.\n  Reason: " + std::string(refusal) + ".\n") != std::string::npos,
                      c.refused)
                << q.out;
        });
        run([&](const std::string&, const std::string& cwd) {
            const testsupport::RunResult d = ctest_support::dervane({c.typed, "/AUTOCLEAN"}, cwd);
            EXPECT_EQ(ctest_support::dervane_not_removed(d.out),
                      c.refused ? std::vector<std::string>{c.reported} : std::vector<std::string>{})
                << d.out;
            EXPECT_EQ(ctest_support::dervane_removed(d.out),
                      c.refused ? std::vector<std::string>{} : std::vector<std::string>{c.reported})
                << d.out;
            EXPECT_EQ(d.out.find("Reason: " + std::string(refusal)) != std::string::npos, c.refused) << d.out;
        });
    }
}

// A run that only looks finds the file and says nothing of bags, the same
// with the bag's files as without them; nothing changes.
TEST_P(Bags, ARunThatOnlyLooksIsTheSameAsOutsideABag) {
    const BagCase& c = GetParam();
    if (c.in_image) {
        const std::string missing = testsupport::missing_tool({"mkfs.vfat", "mcopy"});
        if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    }
    testsupport::TempDir t;
    make_tree(c, t.path());
    const std::string cwd = t / c.cwd;
    struct Said {
        testsupport::RunResult quarnel, quarnel_json, dervane_json;
    };
    auto looks = [&] {
        return Said{ctest_support::quarnel({"-s", c.typed}, cwd), ctest_support::quarnel({"--json", "-s", c.typed}, cwd),
                    ctest_support::dervane_plain({"--json", c.typed}, cwd)};
    };
    const States before = bag_states(t.path());
    const Said in_bag = looks();
    EXPECT_EQ(bag_changes(before, bag_states(t.path())), "");
    EXPECT_EQ(json_lines(in_bag.quarnel_json.out, t.path(), "infected"), std::vector<std::string>{c.reported});
    EXPECT_EQ(json_lines(in_bag.dervane_json.out, t.path(), "infected"), std::vector<std::string>{c.reported});
    EXPECT_EQ(json_lines(in_bag.dervane_json.out, t.path(), "cleaning"), std::vector<std::string>{});
    std::remove((t / "bag/bagit.txt").c_str());
    std::remove((t / "bag/manifest-sha256.txt").c_str());
    const Said outside = looks();
    EXPECT_EQ(in_bag.quarnel.out, outside.quarnel.out);
    EXPECT_EQ(in_bag.quarnel.status, outside.quarnel.status);
    EXPECT_EQ(in_bag.quarnel_json.status, outside.quarnel_json.status);
    EXPECT_EQ(in_bag.dervane_json.status, outside.dervane_json.status);
    EXPECT_EQ(json_lines(in_bag.quarnel_json.out, t.path(), "infected"),
              json_lines(outside.quarnel_json.out, t.path(), "infected"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Bags, ::testing::ValuesIn(bag_cases()),
                         [](const ::testing::TestParamInfo<BagCase>& p) { return p.param.name; });

}  // namespace
