// Hostile trees: link loops and links out of the tree, a bind-mount loop, a
// FIFO and a device named like programs, names that could drive a terminal or
// break a report line, a tree 100 levels deep, a 3,000-byte path, a directory
// of 100,000 entries, and a file that changes (or is swapped) between the
// search and the open. Neither program hangs, crashes, follows a link, writes
// outside the tree or mangles a report line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "harness.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;
using testsupport::same_times;

// The sample is made on the first call and kept until the process ends, so every test plants the
// same bytes, compares with the same cleaned forms, and may hold a reference into it.
const Infected& sample() {
    static const Infected f = infected_sample("console", 1, 1);
    return f;
}

// The two programs leave different bytes behind when they clean the same sample, so a cleaned file
// can only be compared with the form that belongs to the program that ran.
const Bytes& cleaned_for(Program p) { return p == Program::quarnel ? sample().quarnel_cleaned : sample().clean; }

// What is left of a finished run once its Watched is gone. The flag completed asks for both a
// normal exit and the program's own completed status, so a crash and an unexpected exit code both
// clear it, and status says which it was.
struct Ran {
    std::string out, err, status;
    bool completed = false;
};

// Starts the plain program on dir, waits for its end and copies the results out. Tests that need
// mounts pass in_child, which sets them up for the program alone. Left empty, it adds nothing to
// the launch.
Ran run_cleaning(Program p, const std::string& dir, std::function<bool()> in_child = {}) {
    Launch launch = cleaning_run(p, plain_exe(p), dir);
    launch.in_child = std::move(in_child);
    Watched w(launch);
    w.wait();
    return {w.out(), w.err(), w.status_text(), w.exited_normally() && w.exit_code() == completed_status(p)};
}

// Every byte of a report is printable text, a blank, a carriage return or a
// line feed: no name can drive the terminal or split a line.
bool only_plain_text(const std::string& out) {
    for (char c : out) {
        // Where char is signed, a byte from 0x80 up is negative and would count as below 0x20, so
        // a name in UTF-8 would fail without this cast. With it such bytes pass here, while a tab
        // (0x09) and DEL (0x7F) do not.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F) return false;
    }
    return true;
}

// The fixture holds no state: each test makes its own temporary tree, and only the program under
// test comes in as the parameter.
class HostileTrees : public ::testing::TestWithParam<Program> {
protected:
    Program program() const { return GetParam(); }
};

// Each kind of link stands in one tree with one real infected file. The run must clean the real
// file, name nothing by way of a link, and leave the file outside as it was in bytes and times.
TEST_P(HostileTrees, LinksAreNeitherFollowedNorWrittenThrough) {
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree", outside = tmp / "outside";
    testsupport::make_dirs(tree + "/sub");
    testsupport::make_dirs(outside);
    plant(outside + "/V.EXE", sample().infected, 0644);
    plant(tree + "/sub/REAL.EXE", sample().infected, 0644);
    const FileState outside_before = file_state(outside + "/V.EXE");
    // A relative target is resolved from the folder of the link, so sub/up leads to the tree
    // itself and self leads there as well. A walk that followed either would find REAL.EXE again
    // under an ever longer path.
    ASSERT_EQ(::symlink("..", (tree + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", (tree + "/self").c_str()), 0);
    // a and b point at each other, so neither resolves to anything: opening one through the link
    // fails with ELOOP.
    ASSERT_EQ(::symlink("b", (tree + "/a").c_str()), 0);
    ASSERT_EQ(::symlink("a", (tree + "/b").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/V.EXE").c_str(), (tree + "/LINK.EXE").c_str()), 0);

    const Ran r = run_cleaning(program(), tree);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_TRUE(r.completed) << r.status;
    // REAL.EXE lies in sub, so its cleaning proves that the walk went into the folder that holds a
    // link. Without this the checks below would also pass for a run that did nothing.
    EXPECT_EQ(first_difference(file_state(tree + "/sub/REAL.EXE").bytes, cleaned_for(program())), "");
    const FileState outside_after = file_state(outside + "/V.EXE");
    EXPECT_EQ(first_difference(outside_after.bytes, outside_before.bytes), "") << "written through a link";
    // Equal bytes alone would not show a write that put the same bytes back; the times would.
    EXPECT_TRUE(same_times(outside_after, outside_before)) << "the file behind a link was touched";
    // Each entry is the start of a path that could only be reported by going through that link.
    // The programs show names each in their own way, so the text is brought into the program's
    // form before the search.
    for (const char* through : {"/sub/up/", "/self/", "/out/", "/LINK.EXE", "/a/", "/b/"}) {
        const std::string shown =
            program() == Program::quarnel ? quarnel_display(tree + through) : dervane_display(tree + through);
        EXPECT_EQ(r.out.find(shown), std::string::npos) << "walked through the link " << through;
    }
    EXPECT_EQ(file_state(tree + "/LINK.EXE").exists, true);
}

TEST_P(HostileTrees, ABindMountLoopIsNotEnteredAgain) {
    // The mounts need rights that not every environment grants, so without them the test is
    // skipped and does not fail.
    if (!private_mounts_available()) GTEST_SKIP() << "private mount namespaces are not permitted here";
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    testsupport::make_dirs(tree + "/sub/loop");
    plant(tree + "/X.EXE", sample().infected, 0644);
    // In the program's own mount namespace, tree/sub/loop shows the tree itself.
    const std::string source = tree, target = tree + "/sub/loop";
    // The order matters: the new namespace comes first, then its mounts are made private, and only
    // then is the tree bound. With shared mounts the bind would spread back to the namespace of
    // the test, where it would get in the way of removing the temporary folder.
    const Ran r = run_cleaning(program(), tree, [source, target] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    SCOPED_TRACE(r.out + r.err);
    EXPECT_TRUE(r.completed) << r.status;
    EXPECT_EQ(first_difference(file_state(tree + "/X.EXE").bytes, cleaned_for(program())), "");
    // The path X.EXE would have if the walk entered the mount. The folder loop is empty on disk,
    // so this name exists only through the bind.
    const std::string again = tree + "/sub/loop/X.EXE";
    EXPECT_EQ(r.out.find(program() == Program::quarnel ? quarnel_display(again) : dervane_display(again)),
              std::string::npos)
        << "the walk went round the loop";
}

// Kernel file systems mounted inside the tree (proc, with its links back up
// and its endless task lists, and sysfs) are not walked: the walk searches no
// more directories than it does with the mount points left empty.
TEST_P(HostileTrees, KernelFileSystemsInTheTreeAreNotEntered) {
    if (!private_mounts_available()) GTEST_SKIP() << "private mount namespaces are not permitted here";
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    testsupport::make_dirs(tree + "/proc");
    testsupport::make_dirs(tree + "/sys");
    const std::string proc = tree + "/proc", sys = tree + "/sys";
    // One run over the tree, with or without the mounts, that returns how many find_first calls
    // the seam counted. Both runs share the tree, so everything but the mounts is equal between
    // them.
    auto searches = [&](bool mounted) {
        // The file is planted anew for each run, since the run before has cleaned it and the check
        // of its bytes would otherwise prove nothing about this one.
        plant(tree + "/X.EXE", sample().infected, 0644);
        const std::string counts = tmp / "counts";
        Launch launch = cleaning_run(program(), seam_exe(program()), tree);
        launch.env = {{"FAULT_COUNTS", counts}};
        launch.in_child = [mounted, proc, sys] {
            // Without mounts the hook just returns true and the program starts on the two empty
            // folders. With them, a failing step ends the chain and the hook returns false.
            return !mounted || (::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                ::mount("proc", proc.c_str(), "proc", 0, nullptr) == 0 &&
                                ::mount("sysfs", sys.c_str(), "sysfs", 0, nullptr) == 0);
        };
        Watched w(launch);
        w.wait();
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program())) << w.status_text() << w.err();
        EXPECT_EQ(first_difference(file_state(tree + "/X.EXE").bytes, cleaned_for(program())), "");
        const auto c = read_counts(counts);
        // A count that is absent is taken as 0, which is why the caller must check the first
        // result before it compares.
        const auto it = c.find("find_first");
        return it == c.end() ? 0 : it->second;
    };
    const std::uint64_t empty = searches(false);
    // If nothing had been counted, both runs would give 0 and the comparison below would hold for
    // no reason.
    EXPECT_GT(empty, 0u);
    EXPECT_LE(searches(true), empty) << "the walk searched directories of proc or sysfs";
}

// Quarnel keeps every directory it entered: the same directory mounted a
// second time beside the first is listed once.
TEST(HostileTreesQuarnel, TheSameDirectoryMountedTwiceIsListedOnce) {
    if (!private_mounts_available()) GTEST_SKIP() << "private mount namespaces are not permitted here";
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    testsupport::make_dirs(tree + "/a");
    testsupport::make_dirs(tree + "/b");
    plant(tree + "/a/X.EXE", sample().infected, 0644);
    // Folder b is empty on disk and shows the content of a only inside the program's namespace, so
    // tree/b/X.EXE can be reported only by a second visit to the same directory.
    const std::string source = tree + "/a", target = tree + "/b";
    const Ran r = run_cleaning(Program::quarnel, tree, [source, target] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    SCOPED_TRACE(r.out);
    EXPECT_TRUE(r.completed) << r.status;
    // The checks take the visit by way of tree/a to be the one that reports, so the file must be
    // cleaned under that name and b must stay unnamed.
    EXPECT_NE(r.out.find("Virus removed from " + tree + "/a/X.EXE.\n"), std::string::npos);
    EXPECT_EQ(r.out.find(tree + "/b/X.EXE"), std::string::npos) << "the directory was listed twice";
}

TEST_P(HostileTrees, FifosAndDevicesNamedLikeProgramsAreLeftAlone) {
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    testsupport::make_dirs(tree);
    // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a
    // program that opened it that way would hang.
    ASSERT_EQ(::mkfifo((tree + "/PIPE.EXE").c_str(), 0644), 0);
    // Character device 1,5 is the zero device of Linux, which never reaches an end of file. Making
    // a node needs privileges, so when mknod fails the test goes on with the FIFO alone.
    const bool have_device = ::mknod((tree + "/ZERO.EXE").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;
    plant(tree + "/REAL.EXE", sample().infected, 0644);

    // Cleaning and detecting runs over the tree, and each name given directly
    // (refused as no file or directory, with 2: test_special_files.cpp).
    std::vector<Launch> runs;
    // The run over the whole tree must stay the first entry, because the loop below tells it from
    // the others by its place. With the device there are 1 + 2 + 2 = 5 runs, without it 3.
    runs.push_back(cleaning_run(program(), plain_exe(program()), tree));
    for (const char* name : {"/PIPE.EXE", "/ZERO.EXE"}) {
        if (std::string(name) == "/ZERO.EXE" && !have_device) continue;
        runs.push_back(cleaning_run(program(), plain_exe(program()), tree + name));
        runs.push_back(detecting_run(program(), plain_exe(program()), tree + name));
    }
    for (const Launch& l : runs) {
        Watched w(l);
        w.wait();
        std::string args;
        for (const auto& a : l.args) args += " " + a;
        SCOPED_TRACE(args + "\n" + w.out() + w.err());
        // The address is compared with that of the first element, which works only while the loop
        // goes by reference; a copy would make every run count as typed.
        const bool typed = &l != &runs.front();
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == (typed ? 2 : completed_status(program())))
            << w.status_text();
        if (typed) {
            EXPECT_NE(w.err().find(": Not a regular file or directory\n"), std::string::npos);
        }
        // In a report line a name is followed by a blank (" is infected." or the two blanks of
        // Dervane) or by the full stop after "Virus removed from". Both endings are looked for,
        // and only in the standard output, as the refusal itself names the path on the error
        // output.
        EXPECT_EQ(w.out().find("PIPE.EXE "), std::string::npos);
        EXPECT_EQ(w.out().find("ZERO.EXE "), std::string::npos);
        EXPECT_EQ(w.out().find("PIPE.EXE."), std::string::npos);
        EXPECT_EQ(w.out().find("ZERO.EXE."), std::string::npos);
    }
    EXPECT_EQ(first_difference(file_state(tree + "/REAL.EXE").bytes, cleaned_for(program())), "");
    // lstat looks at the node itself, so a FIFO or device that had been replaced by a regular file
    // or a link would show here.
    struct stat st {};
    ASSERT_EQ(::lstat((tree + "/PIPE.EXE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (have_device) {
        ASSERT_EQ(::lstat((tree + "/ZERO.EXE").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Infected files with awkward names must all be cleaned and each reported once in the tamed form,
// while the report as a whole holds no control character.
TEST_P(HostileTrees, NamesThatCouldDriveTheTerminalAreShownTamed) {
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    const std::string odd_dir = tree + "/dir\x02with\tcontrol";
    testsupport::make_dirs(odd_dir);
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x01B" would be the single byte 0x1B, not 0x01 and a B.
    const std::vector<std::string> names = {
        "A\x01" "B.EXE", "ESC\x1b[31mRED.EXE", "tab\there.EXE", "new\nline.EXE", "bell\x07\x7f.EXE", "my prog.EXE",
        " lead.EXE",    "pr\xc3\xb6gr\xc3\xa4m.EXE", "\xff\xfe.EXE", "-s.EXE", "-c.EXE",
    };
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back(tree + "/" + n);
    // Here the control characters stand in the name of the folder, so the taming has to cover the
    // whole path and not just its last part.
    paths.push_back(odd_dir + "/X.EXE");
    for (const std::string& p : paths) plant(p, sample().infected, 0644);
    const std::string backslash = tree + "/back\\slash.EXE";  // such names never appear
    plant(backslash, sample().infected, 0644);

    const Ran r = run_cleaning(program(), tree);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_TRUE(r.completed) << r.status;
    // This check lets a line feed pass, so it cannot see a name that split its line. The searches
    // for whole lines below do that, as "new\nline.EXE" must come out in one piece.
    EXPECT_TRUE(only_plain_text(r.out)) << "a control character reached the report";
    for (const std::string& p : paths) {
        SCOPED_TRACE(quarnel_display(p));
        EXPECT_EQ(first_difference(file_state(p).bytes, cleaned_for(program())), "");
        if (program() == Program::quarnel) {
            // The line feed in front ties the match to the start of a line, and the count of one
            // rules out a missing as well as a doubled report.
            EXPECT_EQ(occurrences(r.out, "\nVirus removed from " + quarnel_display(p) + ".\n"), 1u);
        } else {
            EXPECT_EQ(occurrences(r.out, "\n" + dervane_display(p) + "  Win95.CIH v1.x Virus Removed successfully "),
                      1u);
        }
    }
    // The file with the backslash is infected too, yet it must keep its bytes and stay out of the
    // report.
    EXPECT_EQ(first_difference(file_state(backslash).bytes, sample().infected), "");
    EXPECT_EQ(r.out.find("slash.EXE"), std::string::npos);
    EXPECT_EQ(r.out.find("SLASH.EXE"), std::string::npos);
}

// The C1 controls (U+0080 to U+009F in UTF-8, and raw bytes 0x80-0x9F that
// form no UTF-8 character, which a terminal reading Latin-1 takes as C1) are
// shown as "?" on a terminal and in a log, one "?" for each; a byte of that
// range inside another UTF-8 character stays (U+20AC is E2 82 AC). JSON keeps
// every name's exact bytes.
TEST_P(HostileTrees, C1ControlsInNamesAreShownTamedOnTheScreenAndInTheLog) {
    struct Name {
        std::string raw, shown;
    };
    // In "nel" the pair C2 85 is one character and the 85 after it a stray byte, so two marks
    // appear. U+00A0 and a raw A0 lie just above the range and stay. In "cut" the E2 stays, being
    // outside the range, and the 82 that no longer belongs to a whole character becomes a mark.
    const std::vector<Name> names = {
        {"csi\x9b" "31mRAW.EXE", "csi?31mRAW.EXE"},   {"csi\xc2\x9b" "31mU.EXE", "csi?31mU.EXE"},
        {"nel\xc2\x85\x85.EXE", "nel??.EXE"},           {"euro\xe2\x82\xac.EXE", "euro\xe2\x82\xac.EXE"},
        {"nbsp\xc2\xa0\xa0.EXE", "nbsp\xc2\xa0\xa0.EXE"}, {"cut\xe2\x82.EXE", "cut\xe2?.EXE"},
    };
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    testsupport::make_dirs(tree);
    for (const Name& n : names) plant(tree + "/" + n.raw, sample().infected, 0644);
    // Looks for the raw bytes 9B and 85 and for any C2 followed by 80 to 9F. A lone 82 is not
    // searched for, because the euro sign in these names carries one: E2 82 AC must pass.
    auto c1_free = [](const std::string& out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto b = static_cast<unsigned char>(out[i]);
            const auto after = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
            // A 9B or 85 right after C2 is left to the next line, which sees the pair from its
            // first byte.
            if ((b == 0x9b || b == 0x85) && (i == 0 || static_cast<unsigned char>(out[i - 1]) != 0xc2)) return false;
            if (b == 0xc2 && after >= 0x80 && after <= 0x9f) return false;
        }
        return true;
    };
    const Program p = program();
    {
        // All three passes only detect, so the files are still infected for the next one. This
        // first pass writes into a pipe and so gives the log form.
        Launch detect = detecting_run(p, plain_exe(p), tree);
        Watched w(detect);
        w.wait();
        EXPECT_TRUE(c1_free(w.out())) << "a C1 control reached the log: " << w.out();
        for (const Name& n : names) {
            const std::string line = p == Program::quarnel ? tree + "/" + n.shown + " is infected.\n"
                                                           : tree + "/" + n.shown + "  Win95.CIH virus Found. ";
            EXPECT_EQ(occurrences(w.out(), line), 1u) << n.shown << " in " << w.out();
        }
    }
    {
        // The same arguments on a pseudo-terminal, where the program writes its screen form.
        testsupport::RunOptions options;
        options.args = detecting_run(p, plain_exe(p), tree).args;
        testsupport::PtySession session(plain_exe(p), options);
        // On a terminal Dervane stops at a prompt, so a key is sent once the prompt has shown,
        // before the wait for the exit.
        if (p == Program::dervane) {
            EXPECT_TRUE(session.wait_for("Press any key"));
            session.send("x");
        }
        session.wait_exit();
        EXPECT_TRUE(c1_free(session.transcript())) << "a C1 control reached the terminal";
        for (const Name& n : names)
            EXPECT_NE(session.transcript().find(tree + "/" + n.shown), std::string::npos) << n.shown;
    }
    {
        Launch json = detecting_run(p, plain_exe(p), tree);
        json.args.insert(json.args.begin(), "--json");
        Watched w(json);
        w.wait();
        std::vector<std::string> expected;
        // The raw names are expected here, not the shown ones: JSON must give back the very bytes,
        // even those that form no UTF-8.
        for (const Name& n : names) expected.push_back(tree + "/" + n.raw);
        // Both lists are sorted, so the order in which the walk found the files does not matter,
        // while a missing or doubled path still does.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = testsupport::exact_paths(w.out(), "infected");
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

// A name that starts with "-" given as the path is a path, not an option.
TEST_P(HostileTrees, APathStartingWithADashIsAPath) {
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    testsupport::make_dirs(tree);
    plant(tree + "/-s.EXE", sample().infected, 0644);
    // Only a bare name begins with the dash; with the folder in front it would be an ordinary
    // path. That is why the program is started inside the tree, with cwd below.
    Launch l = cleaning_run(program(), plain_exe(program()), "-s.EXE");
    // For Quarnel the arguments are replaced as a whole, so that the name stands right after a
    // real option of the same shape.
    if (program() == Program::quarnel) l.args = {"-c", "-s.EXE"};
    l.cwd = tree;
    Watched w(l);
    w.wait();
    SCOPED_TRACE(w.out() + w.err());
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program())) << w.status_text();
    EXPECT_EQ(first_difference(file_state(tree + "/-s.EXE").bytes, cleaned_for(program())), "");
}

TEST_P(HostileTrees, DeepAndLongPathsAreWalkedWhole) {
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree";
    std::string deep = tree;
    // Each turn adds one folder named d, which makes 100 levels but a short path; the other path
    // below is long with few levels.
    for (int i = 0; i < 100; ++i) deep += "/d";
    // The loop adds 201 bytes at a time and stops at 2,790 or more, so between 2,790 and 2,990
    // bytes are used. The last name fills the rest: from 2,850 bytes it gets 145 letters, and
    // 2,850 + 1 + 145 + 4 = 3,000. Each name stays within the 255 bytes that Linux file systems
    // commonly allow.
    std::string long_path = tree + "/long";
    while (long_path.size() < 3000 - 210) long_path += "/" + std::string(200, 'L');
    testsupport::make_dirs(deep);
    testsupport::make_dirs(long_path);
    const std::string deep_file = deep + "/DEEP.EXE";
    const std::string long_file = long_path + "/" + std::string(3000 - long_path.size() - 5, 'N') + ".EXE";
    // The length depends on where the temporary folder lies, so the sum is checked before anything
    // is planted.
    ASSERT_EQ(long_file.size(), 3000u);
    plant(deep_file, sample().infected, 0644);
    plant(long_file, sample().infected, 0644);

    const Ran r = run_cleaning(program(), tree);
    SCOPED_TRACE(r.err);
    EXPECT_TRUE(r.completed) << r.status;
    for (const std::string& p : {deep_file, long_file}) {
        EXPECT_EQ(first_difference(file_state(p).bytes, cleaned_for(program())), "") << p.size() << "-byte path";
        const std::string said = program() == Program::quarnel
                                     ? "Virus removed from " + p + ".\n"
                                     : dervane_display(p) + "  Win95.CIH v1.x Virus Removed successfully ";
        // The whole path is part of the text searched for, so a report that cut it short would not
        // match.
        EXPECT_EQ(occurrences(r.out, said), 1u) << "the report line of the " << p.size() << "-byte path";
    }
}

TEST_P(HostileTrees, ADirectoryOfAHundredThousandEntries) {
    testsupport::TempDir tmp;
    const std::string tree = tmp / "wide";
    testsupport::make_dirs(tree);
    constexpr int entries = 100000;
    for (int i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%06d.EXE", i);
        // The files are left empty, which keeps the setup cheap. Each descriptor is closed at
        // once, or the loop would run into the limit of open files.
        const int fd = ::open((tree + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The X makes the name differ from F050000.EXE; by name it sorts just after that file, in the
    // middle of the others.
    const std::string infected = tree + "/F050000X.EXE";
    plant(infected, sample().infected, 0644);

    const Ran r = run_cleaning(program(), tree);
    SCOPED_TRACE(r.err);
    EXPECT_TRUE(r.completed) << r.status;
    EXPECT_EQ(first_difference(file_state(infected).bytes, cleaned_for(program())), "");
    if (program() == Program::quarnel) {
        const QuarnelCounts c = quarnel_counts(r.out);
        EXPECT_TRUE(c.found);
        // Quarnel counts each file it takes up, the empty ones included: 100,000 + 1 = 100,001.
        EXPECT_EQ(c.processed, entries + 1u);
        EXPECT_EQ(c.infected, 1u);
        EXPECT_EQ(c.cleaned, 1u);
    } else {
        const DervaneCounts c = dervane_counts(r.out);
        EXPECT_TRUE(c.found);
        EXPECT_EQ(c.scanned, 1u);  // the empty files are no PE files
        EXPECT_EQ(c.infected, 1u);
        EXPECT_EQ(c.cleaned, 1u);
        // Into a pipe the output is a log: only the file that keeps its line is named.
        EXPECT_EQ(occurrences(r.out, dervane_display(tree) + "/F"), 1u);
    }
}

// The file is changed while the program sleeps in its open (a delay of the
// seam), after the search found it.
struct Change {
    const char* what;
    // Gets the path of the file in the tree and that of its infected twin outside. An ASSERT that
    // fails in it leaves only this function, not the test.
    std::function<void(const std::string& path, const std::string& outside)> apply;
    // What the file may be afterwards, beside the changed bytes themselves.
    std::function<std::optional<Bytes>(Program)> cleaned_form;
};

// For each change the program is held in its first open, the file is changed, and the run goes on.
// Afterwards the file must hold either the changed bytes or the exact cleaned form of them, and
// never a mixture.
TEST_P(HostileTrees, AFileChangedBetweenTheSearchAndTheOpen) {
    const Infected& f = sample();
    // The cut falls 50 bytes past virus_entry, so the file ends inside the virus's first piece. No
    // cleaned form is accepted for it: the cut file has to stay as it is.
    const std::uint32_t header_cut = f.layout.virus_entry + 50;
    const Bytes tail(1 << 20, 0xEE);
    const std::vector<Change> changes = {
        {"cut inside the header piece",
         [&](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), header_cut), 0); },
         [](Program) { return std::nullopt; }},
        {"cut inside the last section",
         [&](const std::string& p, const std::string&) {
             ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(f.infected.size() - 100)), 0);
         },
         [&](Program p) -> std::optional<Bytes> {
             // Only the end of the last section's raw data is gone.
             Bytes b = cleaned_for(p);
             // The expected result is the cleaned form cut to the same length as the file: a
             // sample of 10,000 bytes would give 9,900 in both.
             b.resize(f.infected.size() - 100);
             return b;
         }},
        {"grown by 1 MiB",
         [&](const std::string& p, const std::string&) {
             // Appending leaves the sample's own bytes at their offsets, so the file can still be
             // cleaned and must then keep the whole added tail.
             FILE* out = std::fopen(p.c_str(), "ab");
             ASSERT_NE(out, nullptr);
             std::fwrite(tail.data(), 1, tail.size(), out);
             std::fclose(out);
         },
         [&](Program p) -> std::optional<Bytes> {
             Bytes b = cleaned_for(p);
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }},
        {"swapped for a link out of the tree",
         [&](const std::string& p, const std::string& outside) {
             // The link is made under another name and renamed over the file. The rename replaces
             // it in one step, so the path is never absent while the program is held.
             const std::string link = p + ".new";
             ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
             ASSERT_EQ(::rename(link.c_str(), p.c_str()), 0);
         },
         [](Program) { return std::nullopt; }},
        {"swapped for a FIFO",
         [&](const std::string& p, const std::string&) {
             const std::string fifo = p + ".new";
             // Made aside and renamed for the same reason. An open that waits for a writer would
             // hang on it, as nothing ever writes to this FIFO.
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             ASSERT_EQ(::rename(fifo.c_str(), p.c_str()), 0);
         },
         [](Program) { return std::nullopt; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        testsupport::TempDir tmp;
        const std::string tree = tmp / "tree", outside = tmp / "OUT.EXE";
        testsupport::make_dirs(tree);
        const std::string path = tree + "/X.EXE";
        plant(path, f.infected, 0644);
        plant(outside, f.infected, 0644);
        const FileState outside_before = file_state(outside);

        Launch launch = cleaning_run(program(), seam_exe(program()), tree);
        // The plan delays the first open, which falls between the search and the reading of the
        // file.
        launch.env = {{"FAULT_PLAN", "open:1:delay:1000"}};
        Watched w(launch);
        // The change must not come before this: made earlier, it would be what the search finds,
        // and the case between search and open would not be tested.
        ASSERT_TRUE(w.wait_until_delayed()) << w.out() << w.err();
        change.apply(path, outside);
        // Read before the wait for the end of the run, so that it shows the change alone and can
        // serve as the measure of an untouched file.
        const FileState changed = file_state(path);
        w.wait();
        SCOPED_TRACE(w.out() + w.err());
        // A file that changed underway does not make the run fail: the completed status is
        // expected in every case.
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program())) << w.status_text();
        const FileState after = file_state(path);
        const std::optional<Bytes> cleaned = change.cleaned_form(program());
        EXPECT_TRUE(after.bytes == changed.bytes || (cleaned && after.bytes == *cleaned))
            << "the changed file was cleaned into something else: " << describe(after);
        const FileState outside_after = file_state(outside);
        EXPECT_EQ(first_difference(outside_after.bytes, outside_before.bytes), "") << "written through a link";
        EXPECT_EQ(outside_after.mode, outside_before.mode);
        EXPECT_TRUE(same_times(outside_after, outside_before));
        const FileReport report = report_for(program(), w.out(), path);
        // When the bytes are as the change left them, nothing was removed, so the report must not
        // claim it.
        if (after.bytes == changed.bytes) {
            EXPECT_FALSE(report.removed) << "reported as cleaned";
        }
    }
}

// GoogleTest puts this after the name of each test, so a failure shows which program it concerns.
std::string hostile_name(const ::testing::TestParamInfo<Program>& p) { return program_name(p.param); }

// Every TEST_P above runs once for each of the two programs; the test of a directory mounted twice
// is a plain TEST and runs for Quarnel alone.
INSTANTIATE_TEST_SUITE_P(Programs, HostileTrees, ::testing::Values(Program::quarnel, Program::dervane), hostile_name);

}  // namespace
}  // namespace reliability
