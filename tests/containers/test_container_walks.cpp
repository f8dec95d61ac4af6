// Containers met during a walk: Quarnel's -i enters the images and archives
// of a folder (and those inside them, up to the depth they may nest), without
// it they are files like any other; the JSON reports name the files inside
// as the text reports do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers_support.h"
#include "reliability/harness.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

using containers::Format;
using containers::Planted;

// The infected files of the tree that quarnel -s -a finds in the tree at root.
std::vector<std::string> found_in(const std::string& root, bool hidden_bits) {
    std::vector<std::string> out;
    for (const Planted& p : containers::planted())
        if (p.infected && !(hidden_bits && (p.hidden || p.in_hidden_dir))) out.push_back(root + "/" + p.path);
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// DIR/PLAIN.EXE infected on the host, DIR/win98.img (FAT), DIR/programs.zip,
// DIR/MORE/cd.iso holding PROGRAMS.ZIP. Returns why it cannot be made, or "".
std::string make_folder(const testsupport::TempDir& t) {
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "DIR/MORE");
    reliability::plant(t / "DIR/PLAIN.EXE", reliability::infected_sample("console", 0, 1).infected, 0644);
    for (const auto& [name, where] : {std::pair{"fat16", "DIR"}, {"zip", "DIR"}, {"iso_zip", "DIR/MORE"}})
        if (std::string why = containers::make_container(containers::format_named(name), t / "tree", t / where); !why.empty()) return why;
    return "";
}

TEST(Walks, DashIEntersTheImagesAndArchivesOfTheWalkInTheirPlacesAmongTheFolders) {
    testsupport::TempDir t;
    if (const std::string why = make_folder(t); !why.empty()) GTEST_SKIP() << why;
    const auto before = ctest_support::states(t / "DIR");

    // The files of DIR first, then its folders and containers by name, each
    // walked whole before the next.
    std::vector<std::string> want = {"DIR/PLAIN.EXE"};
    append(want, found_in("DIR/MORE/cd.iso!/PROGRAMS.ZIP!", false));
    append(want, found_in("DIR/programs.zip!", false));
    append(want, found_in("DIR/win98.img!", true));
    const testsupport::RunResult r = ctest_support::quarnel({"-s", "-i", "-a", "DIR"}, t.path());
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ctest_support::quarnel_infected(r.out), want) << r.out;
    EXPECT_EQ(ctest_support::changes(before, ctest_support::states(t / "DIR"), true), "");

    // Without -a only the .EXE names inside, but the containers are still entered.
    std::vector<std::string> exe;
    for (const std::string& name : want)
        if (containers::exe_name(name)) exe.push_back(name);
    const testsupport::RunResult names = ctest_support::quarnel({"-s", "-i", "DIR"}, t.path());
    EXPECT_EQ(ctest_support::quarnel_infected(names.out), exe) << names.out;

    // Without -i they are files: tested with -a, and none of them a program.
    const testsupport::RunResult plain = ctest_support::quarnel({"-s", "-a", "DIR"}, t.path());
    EXPECT_EQ(ctest_support::quarnel_infected(plain.out), std::vector<std::string>{"DIR/PLAIN.EXE"}) << plain.out;
    EXPECT_NE(plain.out.find("\n4 file(s) processed.\n"), std::string::npos) << plain.out;
}

// A.ZIP holds X.EXE and B.ZIP, which holds X.EXE and C.ZIP, and so on to
// E.ZIP: the fourth is entered, the fifth is said and passed over.
TEST(Walks, ContainersNestFourDeepAndTheFifthIsSaid) {
    if (!containers::have_program("zip")) GTEST_SKIP() << "zip is not installed";
    testsupport::TempDir t;
    const containers::Bytes sick = reliability::infected_sample("sections", 1, 0).infected;
    containers::Bytes inner;
    for (const char* name : {"E", "D", "C", "B", "A"}) {
        std::vector<std::pair<std::string, containers::Bytes>> entries = {{"X.EXE", sick}};
        if (!inner.empty()) entries.emplace_back(std::string(1, static_cast<char>(name[0] + 1)) + ".ZIP", inner);
        inner = containers::stored_zip(entries);
    }
    testsupport::write_bytes(t / "A.ZIP", inner);

    const testsupport::RunResult r = ctest_support::quarnel({"-s", "-i", "A.ZIP"}, t.path());
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
    EXPECT_EQ(ctest_support::quarnel_infected(r.out),
              (std::vector<std::string>{"A.ZIP!/X.EXE", "A.ZIP!/B.ZIP!/X.EXE", "A.ZIP!/B.ZIP!/C.ZIP!/X.EXE",
                                        "A.ZIP!/B.ZIP!/C.ZIP!/D.ZIP!/X.EXE"}))
        << r.out;
    EXPECT_NE(r.out.find("Cannot read A.ZIP!/B.ZIP!/C.ZIP!/D.ZIP!/E.ZIP: images and archives nest too deep.\n"),
              std::string::npos)
        << r.out;
}

// The JSON lines of a cleaning run inside a ZIP: each infected file is found
// and not cleaned, with its name inside; an infected file is left (1).
TEST(Walks, JsonNamesTheFilesInsideAndSaysTheyWereNotCleaned) {
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here");
    if (const std::string why = containers::make_container(containers::format_named("zip"), t / "tree", t / "here"); !why.empty())
        GTEST_SKIP() << why;

    std::vector<std::string> quarnel_want, dervane_want;
    unsigned long long programs = 0, infected = 0, exe_infected = 0;
    for (const Planted& p : containers::planted()) {
        const std::string name = "programs.zip!/" + p.path;
        if (p.infected) {
            quarnel_want.insert(quarnel_want.end(), {"type,path " + name, "type,path,outcome,reason,container " + name + " not_cleaned"});
            ++infected;
        }
        if (!containers::exe_name(p.path)) continue;
        ++programs;
        if (p.infected) {
            dervane_want.insert(dervane_want.end(),
                                {"type,path " + name, "type,path,outcome,reason,container " + name + " not_cleaned"});
            ++exe_infected;
        }
    }
    const std::string n = std::to_string(containers::planted().size());
    quarnel_want.push_back("type,scanned,processed,infected,cleaned,errors,status " + n + " " + std::to_string(infected) +
                           " 0 0 1");
    const testsupport::RunResult q = ctest_support::quarnel({"--json", "-s", "-a", "-c", "programs.zip"}, t / "here");
    EXPECT_EQ(testsupport::parsed_json_lines(q.out, {"processed", "infected", "cleaned", "errors"}), quarnel_want)
        << q.out;
    EXPECT_EQ(q.status, 1);

    dervane_want.push_back("type,scanned,processed,infected,cleaned,errors,status " + std::to_string(programs) + " " +
                           std::to_string(exe_infected) + " 0 0 1");
    testsupport::RunOptions options;
    options.args = {"--json", "programs.zip", "/AUTOCLEAN"};
    options.cwd = t / "here";
    options.input_devnull = true;
    const testsupport::RunResult d = testsupport::run_program(testsupport::dervane_exe(), options);
    EXPECT_EQ(testsupport::parsed_json_lines(d.out, {"scanned", "infected", "cleaned", "errors"}), dervane_want)
        << d.out;
    EXPECT_EQ(d.status, 1);
}

}  // namespace
