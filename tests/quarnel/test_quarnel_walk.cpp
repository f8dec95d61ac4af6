// The walk as a user sees it: which files a path lists and under which names,
// the ".EXE" selection, hidden entries and links never tested, the depth-first
// order with "-s", directories that cannot be read, and no directory entered
// twice or on a kernel pseudo file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <ostream>
#include <string>
#include <vector>

#include "quarnel_support.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

// GAMES holds clean programs, names that "-a" alone lets in, a directory
// whose name ends in ".EXE", a hidden file and directory, and links; TOP is
// a link to GAMES.
void plant_games(const testsupport::TempDir& dir) {
    const fixtures::Bytes program = qtest::clean_image();
    for (const char* d : {"GAMES", "GAMES/DOOM", "GAMES/X.EXE", "GAMES/.HID"}) qtest::mkdir(dir / d);
    for (const char* f : {"GAMES/A.EXE", "GAMES/b.exe", "GAMES/README", "GAMES/TOOL.EX", "GAMES/.HIDDEN.EXE",
                          "GAMES/DOOM/D.EXE", "GAMES/X.EXE/Y.EXE", "GAMES/.HID/H.EXE"})
        testsupport::write_bytes(dir / f, program);
    ASSERT_EQ(::symlink("A.EXE", (dir / "GAMES/LINK.EXE").c_str()), 0);
    ASSERT_EQ(::symlink("DOOM", (dir / "GAMES/LINKDIR").c_str()), 0);
    ASSERT_EQ(::symlink("GAMES", (dir / "TOP").c_str()), 0);
}

struct Case {
    std::string cwd;  // below the temporary directory
    std::vector<std::string> args;
    std::vector<std::string> tested;  // the paths shown, in order
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "in " << (c.cwd.empty() ? "." : c.cwd) << ":";
    for (const std::string& a : c.args) *os << " \"" << a << '"';
}

class Paths : public ::testing::TestWithParam<Case> {};

TEST_P(Paths, ListThesePathsInThisOrder) {
    const Case& k = GetParam();
    testsupport::TempDir dir;
    plant_games(dir);
    const testsupport::RunResult r = qtest::run(k.args, k.cwd.empty() ? dir.path() : dir / k.cwd);
    std::string expected;
    for (const std::string& p : k.tested) expected += qtest::clean_file(p);
    expected += qtest::closing(k.tested.size(), 0, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Paths,
    ::testing::Values(
        // A directory with and without a trailing separator, and with "/." after it.
        Case{.cwd = "", .args = {"GAMES"}, .tested = {"GAMES/A.EXE", "GAMES/b.exe"}},
        Case{.cwd = "", .args = {"GAMES/"}, .tested = {"GAMES/A.EXE", "GAMES/b.exe"}},
        Case{.cwd = "", .args = {"GAMES\\"}, .tested = {"GAMES\\A.EXE", "GAMES\\b.exe"}},
        Case{.cwd = "", .args = {"GAMES/."}, .tested = {"GAMES/./A.EXE", "GAMES/./b.exe"}},
        // "dir/.." lists the parent of dir, "NAME/.." the directory that holds NAME.
        Case{.cwd = "", .args = {"GAMES/DOOM/.."}, .tested = {"GAMES/DOOM/../A.EXE", "GAMES/DOOM/../b.exe"}},
        Case{.cwd = "GAMES", .args = {"DOOM/.."}, .tested = {"DOOM/../A.EXE", "DOOM/../b.exe"}},
        Case{.cwd = "GAMES", .args = {"."}, .tested = {"./A.EXE", "./b.exe"}},
        Case{.cwd = "GAMES/DOOM", .args = {".."}, .tested = {"../A.EXE", "../b.exe"}},
        Case{.cwd = "GAMES/DOOM", .args = {"-s", ".."},
             .tested = {"../A.EXE", "../b.exe", "../DOOM/D.EXE", "../X.EXE/Y.EXE"}},
        // One file named directly: matched exactly, letter case kept.
        Case{.cwd = "", .args = {"GAMES/A.EXE"}, .tested = {"GAMES/A.EXE"}},
        Case{.cwd = "", .args = {"GAMES/b.exe"}, .tested = {"GAMES/b.exe"}},
        Case{.cwd = "", .args = {"GAMES/a.exe"}, .tested = {}},
        Case{.cwd = "", .args = {"games/A.EXE"}, .tested = {}},
        Case{.cwd = "", .args = {"GAMES/B.EXE"}, .tested = {}},
        Case{.cwd = "", .args = {"GAMES/README"}, .tested = {}},
        Case{.cwd = "", .args = {"-a", "GAMES/README"}, .tested = {"GAMES/README"}},
        // A hidden file named directly is found.
        Case{.cwd = "", .args = {"GAMES/.HIDDEN.EXE"}, .tested = {"GAMES/.HIDDEN.EXE"}},
        // A link named directly is taken for what it leads to, as the system
        // resolves it; the links below it are still never followed.
        Case{.cwd = "", .args = {"GAMES/LINK.EXE"}, .tested = {"GAMES/LINK.EXE"}},
        Case{.cwd = "", .args = {"GAMES/LINKDIR"}, .tested = {"GAMES/LINKDIR/D.EXE"}},
        Case{.cwd = "", .args = {"-s", "TOP"},
             .tested = {"TOP/A.EXE", "TOP/b.exe", "TOP/DOOM/D.EXE", "TOP/X.EXE/Y.EXE"}},
        // So is a hidden directory named directly, whose entries are then listed.
        Case{.cwd = "", .args = {"GAMES/.HID"}, .tested = {"GAMES/.HID/H.EXE"}},
        // A directory named X.EXE is listed when it is named, never tested.
        Case{.cwd = "", .args = {"GAMES/X.EXE"}, .tested = {"GAMES/X.EXE/Y.EXE"}},
        // "-a" lets in README and TOOL.EX, never a hidden file, a link or a directory.
        Case{.cwd = "", .args = {"-a", "GAMES"},
             .tested = {"GAMES/A.EXE", "GAMES/README", "GAMES/TOOL.EX", "GAMES/b.exe"}},
        // "-s": depth first, never into a hidden directory or through a link.
        Case{.cwd = "", .args = {"-s", "GAMES"},
             .tested = {"GAMES/A.EXE", "GAMES/b.exe", "GAMES/DOOM/D.EXE", "GAMES/X.EXE/Y.EXE"}},
        Case{.cwd = "", .args = {"-s", "GAMES/."},
             .tested = {"GAMES/./A.EXE", "GAMES/./b.exe", "GAMES/./DOOM/D.EXE", "GAMES/./X.EXE/Y.EXE"}},
        // A pattern in place of the last name, matched without regard to case.
        Case{.cwd = "", .args = {"GAMES/*.exe"}, .tested = {"GAMES/A.EXE", "GAMES/b.exe"}},
        Case{.cwd = "", .args = {"-a", "GAMES/?E*"}, .tested = {"GAMES/README"}},
        // Names that name nothing.
        Case{.cwd = "", .args = {"NOTHING"}, .tested = {}},
        Case{.cwd = "", .args = {"GAMES/NOTHING/"}, .tested = {}}));

// With "-s" over A{B{D},C}: A's files, then B's, then D's, then C's.
TEST(Walk, DepthFirstPreOrder) {
    testsupport::TempDir dir;
    for (const char* d : {"A", "A/B", "A/B/D", "A/C"}) qtest::mkdir(dir / d);
    for (const char* f : {"A/2.EXE", "A/1.EXE", "A/B/3.EXE", "A/B/D/4.EXE", "A/C/5.EXE", "A/Z.EXE"})
        testsupport::write_bytes(dir / f, qtest::clean_image());
    const testsupport::RunResult r = qtest::run({"-s", "A"}, dir.path());
    std::string expected;
    for (const char* p : {"A/1.EXE", "A/2.EXE", "A/Z.EXE", "A/B/3.EXE", "A/B/D/4.EXE", "A/C/5.EXE"})
        expected += qtest::clean_file(p);
    EXPECT_EQ(r.out, expected + qtest::closing(6, 0, 0));
    EXPECT_EQ(r.status, 0);
}

// Names may hold "*" and "?": a directory so named is walked like any other,
// also below it, and its name is never taken as a pattern over its siblings.
TEST(Walk, DirectoryNamesWithWildcardCharactersAreWalked) {
    testsupport::TempDir dir;
    for (const char* d : {"T", "T/a*b", "T/a*b/sub", "T/what?"}) qtest::mkdir(dir / d);
    for (const char* f : {"T/axb.EXE", "T/a*b/IN.EXE", "T/a*b/sub/DEEP.EXE", "T/what?/Q.EXE", "T/whatX.EXE"})
        testsupport::write_bytes(dir / f, qtest::infected_image(0));
    const testsupport::RunResult r = qtest::run({"-s", "T"}, dir.path());
    std::string expected;
    for (const char* p : {"T/axb.EXE", "T/whatX.EXE", "T/a*b/IN.EXE", "T/a*b/sub/DEEP.EXE", "T/what?/Q.EXE"})
        expected += qtest::found_file(p);
    EXPECT_EQ(r.out, expected + qtest::closing(5, 5, 0));
    EXPECT_EQ(r.status, 0);
}

// A name with control characters is printed with "?" for each, and the file
// is still reached by its real name.
TEST(Walk, ControlCharactersInNamesArePrintedAsQuestionMarks) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "T");
    testsupport::write_bytes(dir / "T/BAD\x1b[2J\x7f.EXE", qtest::infected_image(0));
    const testsupport::RunResult r = qtest::run({"T"}, dir.path());
    EXPECT_EQ(r.out, qtest::found_file("T/BAD?[2J?.EXE") + qtest::closing(1, 1, 0));
}

// A path far longer than any DOS path, on a tree deeper than DOS allowed.
TEST(Walk, LongPathsHaveNoLimit) {
    testsupport::TempDir dir;
    std::string rel = "D";
    qtest::mkdir(dir / rel);
    for (int i = 0; i < 30; ++i) {
        rel += "/" + std::string(40, static_cast<char>('a' + i % 26));
        qtest::mkdir(dir / rel);
    }
    testsupport::write_bytes(dir / (rel + "/DEEP.EXE"), qtest::infected_image(1));
    const testsupport::RunResult r = qtest::run({"-s", "D"}, dir.path());
    EXPECT_EQ(r.out, qtest::found_file(rel + "/DEEP.EXE") + qtest::closing(1, 1, 0));
    const testsupport::RunResult direct = qtest::run({dir / (rel + "/DEEP.EXE")}, dir.path());
    EXPECT_EQ(direct.out, qtest::found_file(dir / (rel + "/DEEP.EXE")) + qtest::closing(1, 1, 0));
}

// A path longer than the system takes (made one level at a time, relative
// to the level above, as it cannot be given whole), typed on the command
// line: the directory is said as one that cannot be read, as the walk says
// the first directory it reaches at that length, and a file in it as one
// that cannot be opened.
TEST(Walk, ATypedPathLongerThanTheSystemTakesIsSaid) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "D");
    const std::string name(250, 'n');
    std::string rel = "D", first_too_long;
    int fd = ::open((dir / "D").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (rel.size() < 5000) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(fd = next, 0);
        rel += "/" + name;
        if (first_too_long.empty() && rel.size() >= PATH_MAX) first_too_long = rel;
    }
    const fixtures::Bytes image = qtest::infected_image(0);
    const int file = ::openat(fd, "DEEP.EXE", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(file);

    const std::string deep = rel + "/DEEP.EXE";
    struct Run {
        std::vector<std::string> args;
        std::string out;
    };
    const Run runs[] = {
        {{rel}, qtest::cannot_read_directory(rel)},
        {{"-s", rel}, qtest::cannot_read_directory(rel)},
        {{"-s", "D"}, qtest::cannot_read_directory(first_too_long)},
        {{deep}, qtest::no_read_access(deep)},
        {{"-c", deep}, qtest::no_write_access(deep)},
    };
    for (const Run& run : runs) {
        const testsupport::RunResult r = qtest::run(run.args, dir.path());
        EXPECT_EQ(r.out, run.out + qtest::closing(0, 0, 0)) << run.args.front();
        EXPECT_EQ(r.status, 0);
    }
}

// A directory that cannot be read is said, in the walk's order, and the walk
// goes on. The program runs without the capabilities that let root read it.
TEST(Walk, UnreadableDirectoryIsSaid) {
    testsupport::TempDir dir;
    for (const char* d : {"T", "T/A", "T/LOCKED", "T/Z"}) qtest::mkdir(dir / d);
    for (const char* f : {"T/A/1.EXE", "T/LOCKED/2.EXE", "T/Z/3.EXE"}) testsupport::write_bytes(dir / f, qtest::clean_image());
    ASSERT_EQ(::chmod((dir / "T/LOCKED").c_str(), 0), 0);

    struct Run {
        std::vector<std::string> args;
        std::string out;
    };
    const Run runs[] = {
        {{"-s", "T"},
         qtest::clean_file("T/A/1.EXE") + qtest::cannot_read_directory("T/LOCKED") + qtest::clean_file("T/Z/3.EXE") +
             qtest::closing(2, 0, 0)},
        {{"T/LOCKED"}, qtest::cannot_read_directory("T/LOCKED") + qtest::closing(0, 0, 0)},
        {{"T/LOCKED/"}, qtest::cannot_read_directory("T/LOCKED/") + qtest::closing(0, 0, 0)},
        {{"T/LOCKED/2.EXE"}, qtest::cannot_read_directory("T/LOCKED") + qtest::closing(0, 0, 0)},
    };
    for (const Run& run : runs) {
        const testsupport::RunResult r = qtest::run_without_override(run.args, dir.path());
        if (!r.setup_error.empty()) GTEST_SKIP() << r.setup_error;
        EXPECT_EQ(r.out, run.out) << run.args.back();
        EXPECT_EQ(r.status, 0);
    }
}

// Runs quarnel with the arguments after a shell has made the mounts, in a
// mount namespace of its own; false when that is not permitted here.
bool run_with_mounts(const std::string& mounts, const std::vector<std::string>& args, const std::string& cwd,
                     testsupport::RunResult& r) {
    testsupport::RunOptions options;
    options.args = {"-m", "--propagation", "private", "sh", "-c", mounts + " || exit 99; exec \"$0\" \"$@\"",
                    testsupport::quarnel_exe()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.input_devnull = true;
    r = testsupport::run_program("/usr/bin/unshare", options);
    return r.setup_error.empty() && r.status != 99 && r.err.find("Quarnel") != std::string::npos;
}

// A bind mount that makes the tree hold itself, and /proc below it: neither is entered.
TEST(Walk, NoDirectoryEnteredTwiceAndNoPseudoFileSystem) {
    testsupport::TempDir dir;
    for (const char* d : {"T", "T/LOOP", "T/PROC", "T/SUB"}) qtest::mkdir(dir / d);
    testsupport::write_bytes(dir / "T/F.EXE", qtest::clean_image());
    testsupport::write_bytes(dir / "T/SUB/G.EXE", qtest::clean_image());
    testsupport::RunResult r;
    if (!run_with_mounts("mount --bind T T/LOOP && mount -t proc proc T/PROC", {"-s", "-a", "T"}, dir.path(), r))
        GTEST_SKIP() << "no private mounts here: " << r.setup_error << r.err;
    EXPECT_EQ(r.out, qtest::clean_file("T/F.EXE") + qtest::clean_file("T/SUB/G.EXE") + qtest::closing(2, 0, 0));
    EXPECT_EQ(r.status, 0);
}

// The root of the machine, in a private root whose "/" is a fixture tree.
TEST(Walk, TheRoot) {
    std::string why;
    if (!testsupport::private_root_available(&why)) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    qtest::mkdir(dir / "DIR");
    testsupport::write_bytes(dir / "A.EXE", qtest::clean_image());
    testsupport::write_bytes(dir / "DIR/B.EXE", qtest::infected_image(0));
    struct Run {
        std::vector<std::string> args;
        std::string out;
    };
    const Run runs[] = {
        {{"/"}, qtest::clean_file("/A.EXE") + qtest::closing(1, 0, 0)},
        {{"-s", "/"}, qtest::clean_file("/A.EXE") + qtest::found_file("/DIR/B.EXE") + qtest::closing(2, 1, 0)},
        {{"C:\\"}, qtest::clean_file("C:\\A.EXE") + qtest::closing(1, 0, 0)},
        {{"c:\\DIR\\B.EXE"}, qtest::found_file("c:\\DIR\\B.EXE") + qtest::closing(1, 1, 0)},
        {{"/.."}, qtest::clean_file("/../A.EXE") + qtest::closing(1, 0, 0)},
        {{"D:\\"}, qtest::closing(0, 0, 0)},
    };
    for (const Run& run : runs) {
        testsupport::RunOptions options;
        options.args = run.args;
        options.root = dir.path();
        options.input_devnull = true;
        const testsupport::RunResult r = testsupport::run_program(testsupport::quarnel_exe(), options);
        ASSERT_EQ(r.setup_error, "");
        EXPECT_EQ(r.out, run.out) << run.args.back();
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
