// The walk of the built dervane over real directory trees: what it examines
// and enters and in which order, how it shows names, and that every examined
// file keeps its permission bits and both times, cleaned or not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dervane_support.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace {

using dervane_test::Bytes;

Bytes clean_image() { return dervane_test::synthetic(3); }

Bytes sick_image() {
    fixtures::InfectionShape shape;
    shape.fragment_sections = {0, 2};
    return dervane_test::infected(clean_image(), shape);
}

void make_link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST(Walk, FilesFirstThenSubdirectoriesDepthFirstWithoutLinksOrHiddenDirectories) {
    testsupport::TempDir t;
    for (const char* d : {"w/sub1/deep", "w/.cache", "w/empty/inner", "w/z.exe"}) testsupport::make_dirs(t / d);
    const Bytes clean = clean_image();
    for (const char* f : {"w/a.exe", "w/.hidden.exe", "w/sub1/b.exe", "w/sub1/deep/c.exe", "w/.cache/x.exe",
                          "w/empty/inner/d.exe", "w/z.exe/e.exe"})
        testsupport::write_bytes(t / f, clean);
    testsupport::write_bytes(t / "w/readme.txt", clean);
    make_link("a.exe", t / "w/link.exe");
    make_link("sub1", t / "w/linkdir");
    make_link(".", t / "w/loop");
    make_link("/nonexistent/x.exe", t / "w/dangling.exe");
    ASSERT_EQ(::mkfifo((t / "w/fifo.exe").c_str(), 0644), 0);

    dervane_test::Run run;
    run.args = {"w"};
    run.cwd = t.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    ASSERT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> expected = {"w/.hidden.exe", "w/a.exe",          "w/empty/inner/d.exe",
                                               "w/sub1/b.exe",  "w/sub1/deep/c.exe", "w/z.exe/e.exe"};
    EXPECT_EQ(dervane_test::shown_files(r.out), expected);
    EXPECT_EQ(dervane_test::totals(r.out).scanned, expected.size());
}

// A link named on the command line is taken for the directory it leads to,
// as the system resolves it; the links met below it are still not followed.
TEST(Walk, ALinkNamedOnTheCommandLineIsWalkedAsItsDirectory) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "w/sub");
    testsupport::write_bytes(t / "w/a.exe", clean_image());
    testsupport::write_bytes(t / "w/sub/b.exe", clean_image());
    make_link("w", t / "top");
    make_link("sub", t / "w/again");

    dervane_test::Run run;
    run.args = {"top"};
    run.cwd = t.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(dervane_test::shown_files(r.out), (std::vector<std::string>{"top/a.exe", "top/sub/b.exe"}));
}

// A directory of the tree is swapped for a link to another tree while the
// walk is held (through the seam) right before it lists that directory: the
// walk must not go where the link leads, whether the link took the place of
// the directory itself or of one above it.
TEST(Walk, ADirectorySwappedForALinkDuringTheWalkIsNotEntered) {
    struct SwapCase {
        const char* what;
        const char* held;      // the search held until the swap is done
        const char* shown;     // the last file shown before it
        const char* replaced;  // what the link takes the place of, under T
        const char* target;    // where the link leads, relative to the place
    } cases[] = {
        // The searches: w, w/mid, w/mid/aaa, w/mid/sub, w/sub.
        {"the directory itself", "find_first:5:delay:3000", "w/mid/aaa/a.exe ", "w/sub", "../outside/sub"},
        {"a directory above it", "find_first:4:delay:3000", "w/mid/aaa/a.exe ", "w/mid", "../outside"},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir t;
        for (const char* d : {"w/sub", "w/mid/aaa", "w/mid/sub", "outside/sub"}) testsupport::make_dirs(t / d);
        testsupport::write_bytes(t / "w/a.exe", clean_image());
        testsupport::write_bytes(t / "w/mid/aaa/a.exe", clean_image());
        const Bytes sick = sick_image();
        testsupport::write_bytes(t / "outside/sub/victim.exe", sick);
        testsupport::RunOptions o;
        o.cwd = t.path();
        o.args = {"w", "/AUTOCLEAN"};
        o.env = {{"FAULT_PLAN", c.held}};
        testsupport::PtySession s(testsupport::dervane_seam_exe(), o);
        ASSERT_TRUE(s.wait_for("Press any key to continue... "));
        s.send("x");
        ASSERT_TRUE(s.wait_for(c.shown));
        ::usleep(500 * 1000);  // orders the swap after the walk's look at the directory, within the hold
        ASSERT_EQ(::rename((t / c.replaced).c_str(), (t / (std::string(c.replaced) + ".moved")).c_str()), 0);
        make_link(c.target, t / c.replaced);
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_EQ(s.transcript().find("victim"), std::string::npos) << dervane_test::without_sequences(s.transcript());
        EXPECT_TRUE(testsupport::read_bytes(t / "outside/sub/victim.exe") == sick) << "a file behind the link was cleaned";
    }
}

TEST(Walk, MixedCaseNamesAreShownAsTheyAreSpelled) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "MiXeD/sUb");
    const Bytes clean = clean_image();
    testsupport::write_bytes(t / "MiXeD/sUb/iNf.ExE", sick_image());
    testsupport::write_bytes(t / "MiXeD/Ok.eXe", clean);
    dervane_test::Run run;
    run.args = {"MiXeD", "/autoclean"};
    run.cwd = t.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    EXPECT_EQ(dervane_test::walk_lines(r.out),
              (std::vector<std::string>{"", "MiXeD/sUb/iNf.ExE  Win95.CIH v1.x Virus Removed successfully", ""}));
    EXPECT_EQ(dervane_test::shown_files(r.out), (std::vector<std::string>{"MiXeD/Ok.eXe", "MiXeD/sUb/iNf.ExE"}));
    EXPECT_TRUE(testsupport::read_bytes(t / "MiXeD/sUb/iNf.ExE") == clean);
    EXPECT_TRUE(testsupport::file_state(t / "MIXED/SUB/INF.EXE").bytes.empty()) << "a file of the shown name was made";
}

// A tree of files with several modes; every one gets old times first.
struct ModeTree {
    testsupport::TempDir t;
    struct Entry {
        std::string path;
        Bytes bytes;
        unsigned mode;
        bool infected;
    };
    std::vector<Entry> entries;
    std::map<std::string, testsupport::FileState> before;

    ModeTree() {
        testsupport::make_dirs(t / "m/sub");
        const Bytes clean = clean_image(), sick = sick_image();
        const Bytes text = {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'};
        entries = {
            {t / "m/ro_sick.exe", sick, 0444, true},     {t / "m/ro_clean.exe", clean, 0444, false},
            {t / "m/rw_sick.exe", sick, 0640, true},     {t / "m/.hidden_sick.exe", sick, 0600, true},
            {t / "m/sub/odd_sick.exe", sick, 0754, true}, {t / "m/sub/text.exe", text, 0400, false},
            {t / "m/sub/other_sick.exe", sick, 0664, true},
        };
        for (const Entry& e : entries) {
            testsupport::write_bytes(e.path, e.bytes, e.mode);
            testsupport::set_old_times(e.path);
            before[e.path] = testsupport::file_state(e.path);
        }
    }
};

struct KeepCase {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    bool cleans;
    bool changes_nothing;  // not even the change time: the files are only read
};

TEST(Walk, EveryExaminedFileKeepsItsModeAndBothTimesCleanedOrNot) {
    const KeepCase cases[] = {
        {.what = "a cleaning run", .args = {"m", "/AUTOCLEAN"}, .input = "x", .cleans = true, .changes_nothing = false},
        {.what = "a prompting run, every answer N", .args = {"m", "/PROMPT"}, .input = "xnnnnn", .cleans = false,
         .changes_nothing = false},
        {.what = "a detecting run", .args = {"m"}, .input = "x", .cleans = false, .changes_nothing = true},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModeTree tree;
        dervane_test::Run run;
        run.args = c.args;
        run.input = c.input;
        run.cwd = tree.t.path();
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        ASSERT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(dervane_test::totals(r.out).infected, 5u);
        const Bytes clean = clean_image();
        for (const ModeTree::Entry& e : tree.entries) {
            SCOPED_TRACE(e.path);
            const testsupport::FileState after = testsupport::file_state(e.path);
            const testsupport::FileState& was = tree.before[e.path];
            EXPECT_EQ(after.mode, e.mode);
            EXPECT_TRUE(testsupport::same_times(after, was));
            EXPECT_TRUE(after.bytes == (c.cleans && e.infected ? clean : e.bytes));
            if (c.changes_nothing) {
                EXPECT_TRUE(testsupport::same_ctime(after, was));
            }
        }
    }
}

// Reading a file for a cleaning run must not move its access time (which
// would then have to be set back, changing the change time of every file of
// the tree): a writable file that is not infected stays as it was in every way.
TEST(Walk, ACleaningRunLeavesAWritableCleanFileAloneNotEvenItsChangeTime) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "c");
    const std::string file = t / "c/clean.exe";
    testsupport::write_bytes(file, clean_image(), 0644);
    testsupport::set_old_times(file);  // an access time before the modification time: a read would move it
    const testsupport::FileState before = testsupport::file_state(file);
    dervane_test::Run run;
    run.args = {"c", "/AUTOCLEAN"};
    run.cwd = t.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(dervane_test::totals(r.out).scanned, 1u);
    const testsupport::FileState after = testsupport::file_state(file);
    EXPECT_TRUE(after.bytes == before.bytes);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_TRUE(testsupport::same_times(after, before));
    EXPECT_TRUE(testsupport::same_ctime(after, before));
}

// A user who does not own the files reads them without keeping their access
// time (only the owner may ask for that) and cannot set it back: the files
// lose nothing by that. Only a file whose modification time the cleaning
// changed, and which could not be given its times back, is said.
TEST(Walk, ACleaningRunByAUserWhoDoesNotOwnTheFilesSaysOnlyTimesItChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as a user who does not own the files";
    testsupport::TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    testsupport::make_dirs(t / "c");
    const Bytes clean = clean_image();
    struct Planted {
        std::string path;
        Bytes bytes;
        unsigned mode;
    } planted[] = {
        {t / "c/a_read_only_to_the_user.exe", clean, 0644},
        {t / "c/b_writable_by_all.exe", clean, 0666},
        {t / "c/c_sick.exe", sick_image(), 0666},
    };
    std::map<std::string, testsupport::FileState> before;
    for (const Planted& p : planted) {
        testsupport::write_bytes(p.path, p.bytes, p.mode);
        testsupport::set_old_times(p.path);  // an access time before the modification time: a read moves it
        before[p.path] = testsupport::file_state(p.path);
    }
    dervane_test::Run run;
    run.args = {"c", "/AUTOCLEAN"};
    run.cwd = t.path();
    run.as_nobody = true;
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    if (!r.setup_error.empty()) GTEST_SKIP() << r.setup_error;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(dervane_test::walk_lines(r.out),
              (std::vector<std::string>{
                  "", "c/c_sick.exe  Win95.CIH v1.x Virus Removed successfully  Attributes or time could not be restored",
                  ""}));
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.path);
        const testsupport::FileState after = testsupport::file_state(p.path);
        EXPECT_EQ(after.mode, p.mode);
        if (p.bytes == clean) {
            EXPECT_TRUE(after.bytes == clean);
            EXPECT_EQ(after.mtime_sec, before[p.path].mtime_sec);
            EXPECT_EQ(after.mtime_nsec, before[p.path].mtime_nsec);
        } else {
            EXPECT_TRUE(after.bytes == clean) << "not cleaned";
        }
    }
}

// A file that cannot be opened (no read permission for the user) is never
// passed over as if it were not there: on the screen its name keeps its line
// with " Cannot open file ", in JSON a cannot_open error, counted, status 2;
// the same with workers ahead of the walk and without.
TEST(Walk, AFileThatCannotBeOpenedIsSaidAndCounted) {
    testsupport::TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    testsupport::make_dirs(t / "e2");
    testsupport::write_bytes(t / "e2/a.exe", clean_image());
    testsupport::write_bytes(t / "e2/x.exe", sick_image(), 0000);
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        dervane_test::Run screen;
        screen.args = {jobs, "e2"};
        screen.cwd = t.path();
        screen.as_nobody = true;
        const testsupport::RunResult s = dervane_test::run_dervane(screen);
        if (!s.setup_error.empty()) GTEST_SKIP() << s.setup_error;
        EXPECT_EQ(dervane_test::walk_lines(s.out), (std::vector<std::string>{"", "e2/x.exe  Cannot open file", ""}));
        EXPECT_EQ(dervane_test::totals(s.out).scanned, 1u);
        EXPECT_EQ(s.status, 1);

        dervane_test::Run json = screen;
        json.args = {"--json", jobs, "e2"};
        json.terminal = false;
        const testsupport::RunResult j = dervane_test::run_dervane(json);
        EXPECT_EQ(testsupport::without_begin_record(j.out),
                  "{\"type\":\"error\",\"path\":\"e2/x.exe\",\"error\":\"cannot_open\",\"message\":\"Cannot open "
                  "file\"}\n{\"type\":\"totals\",\"scanned\":1,\"processed\":1,\"infected\":0,\"cleaned\":0,"
                  "\"errors\":1,\"status\":2}\n");
        EXPECT_EQ(j.err, "dervane: e2/x.exe: Cannot open file\n");
        EXPECT_EQ(j.status, 2);
    }
}

// A typed directory is walked when it can be searched. One that then cannot
// be listed is said as a directory that cannot be read, with or without a
// trailing separator; one that cannot even be searched is an invalid path,
// unless the separator makes the walk try it.
TEST(Walk, ATypedDirectoryThatCanBeSearchedButNotListedIsSaidAsUnreadable) {
    struct Case {
        const char* path;
        std::vector<std::string> lines;  // the walk as the screen keeps it; empty: the path is refused
    } cases[] = {
        {"locked", {"", "locked  Cannot read directory", ""}},
        {"locked/", {"", "locked  Cannot read directory", ""}},
        {"closed", {}},
        {"closed/", {"", "closed  Cannot read directory", ""}},
    };
    testsupport::TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    for (const char* d : {"locked", "closed"}) {
        testsupport::make_dirs(t / d);
        testsupport::write_bytes(t / (std::string(d) + "/a.exe"), clean_image());
    }
    ASSERT_EQ(::chmod((t / "locked").c_str(), 0111), 0);  // search, no read
    ASSERT_EQ(::chmod((t / "closed").c_str(), 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dervane_test::Run run;
        run.args = {c.path};
        run.cwd = t.path();
        run.as_nobody = true;
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        if (!r.setup_error.empty()) GTEST_SKIP() << r.setup_error;
        if (c.lines.empty()) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.out.find("\r\nInvalid Path or Filename \r\n"), std::string::npos);
            EXPECT_EQ(r.err, "dervane: " + std::string(c.path) + ": Permission denied\n");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dervane_test::walk_lines(r.out), c.lines);
        EXPECT_EQ(dervane_test::totals(r.out).scanned, 0u);
    }
    for (const char* d : {"locked", "closed"}) ::chmod((t / d).c_str(), 0755);
}

TEST(Walk, ADirectoryThatCannotBeReadIsSaidAndTheWalkGoesOn) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "u/a_locked");
    testsupport::make_dirs(t / "u/b_open");
    testsupport::write_bytes(t / "u/b_open/f.exe", clean_image());
    dervane_test::Run run;
    run.args = {"u"};
    run.cwd = t.path();
    if (::geteuid() == 0) {
        // Permissions do not stop root: the listing of u/a_locked (the second
        // search of the run) fails through the fault seam instead.
        run.seam = true;
        run.env = {{"FAULT_PLAN", "find_first:2:fail"}};
    } else {
        ASSERT_EQ(::chmod((t / "u/a_locked").c_str(), 0), 0);
    }
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    ::chmod((t / "u/a_locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dervane_test::walk_lines(r.out),
              (std::vector<std::string>{"", "u/a_locked  Cannot read directory", "u/b_open/f.exe", ""}));
    EXPECT_EQ(dervane_test::totals(r.out).scanned, 1u);
}

// Directories nested so deep that their path is longer than the host takes
// (the walk names them from where it started): the first of them is said as
// a directory that cannot be read, not passed over in silence.
TEST(Walk, ADirectoryWhosePathIsTooLongForTheHostIsSaid) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "w");
    const std::string name(200, 'd');
    std::string path = "w";  // as the walk names it, from t
    std::string first_too_long;
    const Bytes clean = clean_image();
    // Made one level at a time relative to the level above, as a path this long cannot be given whole.
    int fd = ::open((t / "w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 1; level <= 24; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
        path += "/" + name;
        if (first_too_long.empty() && path.size() >= 4096) first_too_long = path;
        if (level == 15 || level == 24) {
            const int file = ::openat(fd, "a.exe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(::write(file, clean.data(), clean.size()), static_cast<ssize_t>(clean.size()));
            ::close(file);
        }
    }
    ::close(fd);
    ASSERT_FALSE(first_too_long.empty());
    dervane_test::Run run;
    run.args = {"w"};
    run.cwd = t.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(dervane_test::walk_says(r.out, "\r" + dervane_test::shown(first_too_long) + "  Cannot read directory "));
    EXPECT_EQ(dervane_test::totals(r.out).scanned, 1u);  // the file above the limit
}

}  // namespace
