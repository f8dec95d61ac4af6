// The command line as a user types it: help words, options in any letter
// case and only before the path, repeated or unknown options, the usage text,
// the banner on standard error and the exit statuses. Each run goes over the
// same small tree, whose report shows which of the three flags were set.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "quarnel_support.h"
#include "reliability/harness.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/temp_files.h"

namespace {

enum Flags : unsigned { none = 0, s = 1, a = 2, c = 4, usage = 8, unknown = 16 };

struct Case {
    std::vector<std::string> args;  // "TREE" is the tree below
    unsigned expect;
};

void PrintTo(const Case& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << '"' << a << "\" ";
}

// TREE/A.EXE clean, TREE/B.TXT infected (only tested with -a), TREE/C.EXE
// infected, TREE/S/D.EXE infected (only reached with -s).
void plant_tree(const testsupport::TempDir& dir) {
    qtest::mkdir(dir / "TREE");
    qtest::mkdir(dir / "TREE/S");
    testsupport::write_bytes(dir / "TREE/A.EXE", qtest::clean_image());
    testsupport::write_bytes(dir / "TREE/B.TXT", qtest::infected_image(0));
    testsupport::write_bytes(dir / "TREE/C.EXE", qtest::infected_image(1));
    testsupport::write_bytes(dir / "TREE/S/D.EXE", qtest::infected_image(0));
}

std::string report(unsigned flags) {
    const bool clean = (flags & c) != 0;
    auto infected_one = [clean](const std::string& p) { return clean ? qtest::cleaned_file(p) : qtest::found_file(p); };
    std::string out = qtest::clean_file("TREE/A.EXE");
    unsigned files = 2, infected = 1;
    if (flags & a) {
        out += infected_one("TREE/B.TXT");
        ++files;
        ++infected;
    }
    out += infected_one("TREE/C.EXE");
    if (flags & s) {
        out += infected_one("TREE/S/D.EXE");
        ++files;
        ++infected;
    }
    return out + qtest::closing(files, infected, clean ? infected : 0);
}

class Arguments : public ::testing::TestWithParam<Case> {};

TEST_P(Arguments, ReportOrUsage) {
    const Case& k = GetParam();
    testsupport::TempDir dir;
    plant_tree(dir);
    const testsupport::RunResult r = qtest::run(k.args, dir.path());
    // An unknown long option is named on standard error before the usage.
    EXPECT_EQ(r.err, qtest::banner() + ((k.expect & unknown) != 0 ? "quarnel: unrecognized option '--bogus'\n" : ""));
    if ((k.expect & usage) != 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, qtest::usage());
    } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, report(k.expect));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        // Help words, only as the single argument, and no arguments at all.
        Case{{}, usage}, Case{{"/?"}, usage}, Case{{"?"}, usage}, Case{{"/help"}, usage}, Case{{"/HELP"}, usage},
        Case{{"/hElP"}, usage},
        // The path alone, and one, two or three options before it, in any order and case.
        Case{{"TREE"}, none}, Case{{"-s", "TREE"}, s}, Case{{"-S", "TREE"}, s}, Case{{"-a", "TREE"}, a},
        Case{{"-A", "TREE"}, a}, Case{{"-c", "TREE"}, c}, Case{{"-C", "TREE"}, c}, Case{{"-a", "-s", "TREE"}, s | a},
        Case{{"-s", "-c", "TREE"}, s | c}, Case{{"-c", "-a", "TREE"}, a | c}, Case{{"-s", "-a", "-c", "TREE"}, s | a | c},
        Case{{"-c", "-S", "-a", "TREE"}, s | a | c},
        // Anything else before the path, an option after it, repeats, too many.
        Case{{"-x", "TREE"}, usage}, Case{{"TREE", "-s"}, usage}, Case{{"-s", "-s", "TREE"}, usage},
        Case{{"-s", "-S", "TREE"}, usage}, Case{{"-a", "-a", "-c", "TREE"}, usage},
        Case{{"-s", "-a", "-x", "TREE"}, usage}, Case{{"-s", "-a", "-c", "-s", "TREE"}, usage},
        Case{{"-s", "TREE", "TREE"}, usage}, Case{{"/?", "TREE"}, usage},
        // Long options: "--" ends the options, an unknown one or --null without a
        // list is a usage error, and so is a list together with a path (with
        // --json these are the script's usage errors, test_usage_errors.cpp).
        Case{{"--", "TREE"}, none}, Case{{"-s", "--", "TREE"}, s}, Case{{"-s", "-a", "-c", "--"}, usage},
        Case{{"--bogus", "TREE"}, usage | unknown}, Case{{"--null", "TREE"}, usage},
        Case{{"--files-from=-", "TREE"}, usage}, Case{{"--files-from="}, usage}, Case{{"--files-from"}, usage},
        // The jobs, in either form, anywhere before the path: 1 to 64, once.
        Case{{"--jobs=1", "-s", "TREE"}, s}, Case{{"-s", "-a", "--jobs", "64", "TREE"}, s | a},
        Case{{"-c", "--jobs=7", "TREE"}, c}, Case{{"--jobs=0", "TREE"}, usage}, Case{{"--jobs=65", "TREE"}, usage},
        Case{{"--jobs=2x", "TREE"}, usage}, Case{{"--jobs=", "TREE"}, usage}, Case{{"TREE", "--jobs"}, usage},
        Case{{"--jobs=2", "--jobs=2", "TREE"}, usage}));

// The last argument is the path, never an option or a help word. A typed path
// that names nothing is said on standard error with the reason, nothing is
// scanned, and the run ends with 2.
struct Missing {
    std::vector<std::string> args;
    std::string shown;  // the path in the message
    std::string reason = "No such file or directory";
};

void PrintTo(const Missing& m, std::ostream* os) {
    for (const std::string& a : m.args) *os << '"' << a << "\" ";
}

class NamesNothing : public ::testing::TestWithParam<Missing> {};

TEST_P(NamesNothing, SaidOnStandardErrorAndEndsWith2) {
    testsupport::TempDir dir;
    plant_tree(dir);
    const testsupport::RunResult r = qtest::run(GetParam().args, dir.path());
    EXPECT_EQ(r.err, qtest::banner() + "quarnel: " + GetParam().shown + ": " + GetParam().reason + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamesNothing,
    ::testing::Values(Missing{{"-s", "-a"}, "-a"}, Missing{{"-s"}, "-s"}, 
                      Missing{{"-x"}, "-x"}, Missing{{"-s", "NO_SUCH_DIR"}, "NO_SUCH_DIR"},
                      Missing{{"/no/such/dir"}, "/no/such/dir"}, Missing{{"TREE/NO.EXE"}, "TREE/NO.EXE"},
                      Missing{{"tree"}, "tree"}, Missing{{"NO_SUCH_DIR/*.EXE"}, "NO_SUCH_DIR/*.EXE"},
                      Missing{{"-s", "NO_SUCH_DIR/"}, "NO_SUCH_DIR/"}, Missing{{"NO_SUCH_DIR/.."}, "NO_SUCH_DIR/.."},
                      Missing{{"TREE/A.EXE/X.EXE"}, "TREE/A.EXE/X.EXE", "Not a directory"}));

// A pattern that matches nothing in a directory that is there is no error.
TEST(Arguments, APatternThatMatchesNothingIsAnEmptyScan) {
    testsupport::TempDir dir;
    plant_tree(dir);
    for (const char* pattern : {"TREE/*.DLL", "*.ZZZ", "?"}) {
        const testsupport::RunResult r = qtest::run({"-s", pattern}, dir.path());
        EXPECT_EQ(r.err, qtest::banner()) << pattern;
        EXPECT_EQ(r.status, 0) << pattern;
        EXPECT_EQ(r.out, qtest::closing(0, 0, 0)) << pattern;
    }
}

// --help and -h alone print the usage and the long options, --version the
// name, version and licence, on standard output, without the banner, and end
// with 0, wherever they stand among other arguments.
TEST(Arguments, HelpAndVersion) {
    const std::string version = "quarnel 1.0.0\n"
                                "Copyright (C) 2026 The quarnel and dervane developers\n"
                                "License MIT: <https://opensource.org/license/mit>\n"
                                "This is free software: you are free to change and redistribute it.\n"
                                "There is NO WARRANTY, to the extent permitted by law.\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"-s", "--help", "X"}, {"--version"}, {"-s", "--version"}}) {
        const testsupport::RunResult r = qtest::run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        if (std::find(args.begin(), args.end(), "--version") != args.end()) {
            EXPECT_EQ(r.out, version);
        } else {
            EXPECT_EQ(r.out.rfind(qtest::usage(), 0), 0u) << r.out;
            for (const char* option : {"--json", "--files-from=FILE", "--null", "--help", "--version"})
                EXPECT_NE(r.out.find(option), std::string::npos) << option;
        }
    }
}

// The empty path is an invalid path, with or without options: it is said on
// standard error, nothing is scanned (not the current directory, not the
// root), and the run ends with 2.
TEST(Arguments, AnEmptyPathIsSaidAndNothingIsScanned) {
    testsupport::TempDir dir;
    plant_tree(dir);
    for (const std::vector<std::string>& args : {std::vector<std::string>{""}, {"-s", "-a", "-c", ""}}) {
        const testsupport::RunResult r = qtest::run(args, dir.path());
        EXPECT_EQ(r.err, qtest::banner() + "quarnel: : No such file or directory\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(testsupport::read_bytes(dir / "TREE/C.EXE"), qtest::infected_image(1));
}

// A file named "-a" is found by the path "-a".
TEST(Arguments, APathThatLooksLikeAnOptionIsScanned) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "-a");
    testsupport::write_bytes(dir / "-a/X.EXE", qtest::infected_image(0));
    const testsupport::RunResult r = qtest::run({"-s", "-a"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, qtest::found_file("-a/X.EXE") + qtest::closing(1, 1, 0));
}

// The banner goes to standard error before anything else, even when standard
// output is a file, and the counts never wrap at 16 bits.
TEST(Counts, MoreThan65535FilesAreCountedInFull) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "MANY");
    constexpr unsigned n = 65537;
    for (unsigned i = 0; i < n; ++i) testsupport::write_bytes(dir / ("MANY/" + std::to_string(i) + ".EXE"), {});
    const testsupport::RunResult r = qtest::run({"MANY"}, dir.path());
    EXPECT_EQ(r.err, qtest::banner());
    EXPECT_EQ(r.status, 0);
    const std::string tail = qtest::closing(n, 0, 0);
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Standard output is written at once, call by call, on a terminal, so that
// the progress line shows while the file is examined; into a pipe it is
// buffered. The program is held in the first read of the file (a delay of
// the seam), just after it printed the progress line, and killed there, so
// only what it had already written out is seen.
TEST(Output, FlushedPerCallOnATerminalAndBufferedIntoAPipe) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "X.EXE", qtest::clean_image());
    const std::vector<std::pair<std::string, std::string>> held = {{"FAULT_PLAN", "read:1:delay:600000"}};
    {
        testsupport::RunOptions options;
        options.args = {"X.EXE"};
        options.cwd = dir.path();
        options.env = held;
        testsupport::PtySession session(testsupport::quarnel_seam_exe(), options);
        ASSERT_TRUE(reliability::wait_until_sleeping(reliability::only_child())) << session.transcript();
        session.kill_signal(SIGKILL);
        EXPECT_EQ(session.wait_exit(), 128 + SIGKILL);
        EXPECT_NE(session.transcript().find("Scanning X.EXE"), std::string::npos) << session.transcript();
    }
    {
        reliability::Launch launch;
        launch.exe = testsupport::quarnel_seam_exe();
        launch.args = {"X.EXE"};
        launch.cwd = dir.path();
        launch.env = held;
        reliability::Watched w(launch);
        ASSERT_TRUE(w.wait_until_delayed()) << w.status_text() << w.err();
        w.signal(SIGKILL);
        w.wait();
        EXPECT_EQ(w.term_signal(), SIGKILL) << w.status_text();
        EXPECT_EQ(w.err(), qtest::banner());
        EXPECT_EQ(w.out(), "");
    }
}

// A file of the terminal tests below and whether it is infected.
struct ShownFile {
    std::string path;
    bool infected;
};

// The names of the terminal tests: wide characters, combining marks and
// plain letters, wider than a row of 40 or 80 columns or not.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}
const std::string wide = "\xe6\xbc\xa2";        // a CJK character, two columns
const std::string combined = "e\xcc\x81";       // e and a combining acute accent, one column
const std::vector<ShownFile> shown_files = {
    {"T/A" + repeated(wide, 40) + ".EXE", false},  {"T/B.EXE", true},
    {"T/C" + repeated(combined, 45) + ".EXE", false}, {"T/D" + std::string(100, 'L') + ".EXE", false},
    {"T/E" + repeated(wide, 12) + ".EXE", false},  {"T/F.EXE", true},
};

void plant(const testsupport::TempDir& dir, const std::vector<ShownFile>& files) {
    qtest::mkdir(dir / "T");
    for (const ShownFile& f : files)
        testsupport::write_bytes(dir / f.path, f.infected ? qtest::infected_image(0) : qtest::clean_image());
}

// Feeds the transcript from `fed` to the screen, one progress line of the
// files at a time: after each the screen holds the lines that stay and, on
// the cursor's row, that progress line alone (a row that wrapped or was left
// behind shows as a line too many). Returns the progress rows as shown.
std::vector<std::string> expect_no_row_wraps(const std::string& shown, std::size_t& fed, testsupport::Screen& screen,
                                             std::vector<std::string>& kept, const std::vector<ShownFile>& files) {
    std::vector<std::string> rows;
    for (const ShownFile& f : files) {
        SCOPED_TRACE(f.path);
        const std::size_t line = shown.find("Scanning ", fed);
        const std::size_t end = line == std::string::npos ? line : shown.find('\r', line);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no progress line";
            return rows;
        }
        screen.feed(std::string_view(shown).substr(fed, end + 1 - fed));
        fed = end + 1;
        const std::string row = screen.row(screen.cursor_row());
        std::vector<std::string> expected = kept;
        expected.push_back(row);
        EXPECT_EQ(screen.lines(), expected) << "a row wrapped or was left behind";
        EXPECT_EQ(row.rfind("Scanning ", 0), 0u) << row;
        rows.push_back(row);
        if (f.infected) kept.push_back(f.path + " is infected.");
    }
    return rows;
}

// The lines that stay before the first progress line: the banner as the
// screen shows it, and the empty line after it.
std::vector<std::string> banner_rows(const std::string& shown, std::size_t& fed, testsupport::Screen& screen) {
    fed = shown.find("Scanning ");
    if (fed == std::string::npos) fed = shown.size();
    screen.feed(std::string_view(shown).substr(0, fed));
    std::vector<std::string> kept = screen.lines();
    kept.push_back("");
    return kept;
}

void expect_closing(const std::string& shown, std::size_t fed, testsupport::Screen& screen,
                    std::vector<std::string> kept, std::size_t files) {
    screen.feed(std::string_view(shown).substr(fed));
    for (const std::string& line : {std::string(), std::to_string(files) + " file(s) processed.",
                                    std::string("2 file(s) infected."), std::string("0 file(s) cleaned.")})
        kept.push_back(line);
    EXPECT_EQ(screen.lines(), kept);
}

// On a terminal of 80 columns the progress line never wraps and never leaves
// part of an earlier path behind: after each progress line the screen holds
// the lines that stay and, on the cursor's row, "Scanning " and the path
// alone, whole or shortened in its middle to fill the 70 columns. The names
// are wider than the row, or as wide as the field and followed by a UTF-8
// name of fewer columns than bytes; an infected file's finding stays between.
TEST(Output, OnATerminalTheProgressLineFitsTheRow) {
    testsupport::TempDir dir;
    const std::vector<ShownFile> files = {
        {"T/A" + std::string(100, 'L') + ".EXE", false}, {"T/B.EXE", true},
        {"T/C" + std::string(63, 'c') + ".EXE", false},  {"T/D" + repeated("\xc3\xa9", 30) + ".EXE", false},
        {"T/E" + repeated("\xc3\xa9", 80) + ".EXE", false}, {"T/F.EXE", true}};
    plant(dir, files);
    testsupport::RunOptions options;
    options.args = {"T"};
    options.cwd = dir.path();
    testsupport::PtySession session(testsupport::quarnel_exe(), options);
    ASSERT_EQ(session.wait_exit(), 0) << session.transcript();
    const std::string& shown = session.transcript();

    auto columns = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    testsupport::Screen screen;
    std::size_t fed = 0;
    std::vector<std::string> kept = banner_rows(shown, fed, screen);
    EXPECT_EQ(kept, (std::vector<std::string>{"Quarnel v1.0.0 W32.CIH.SPACEFILLER virus scanner.", ""}));
    const std::vector<std::string> rows = expect_no_row_wraps(shown, fed, screen, kept, files);
    ASSERT_EQ(rows.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].path;
        SCOPED_TRACE(path);
        const std::string in_row = rows[i].substr(9);
        if (columns(path) <= 70) {
            EXPECT_EQ(in_row, path);
            continue;
        }
        const std::size_t cut = in_row.find("...");
        ASSERT_NE(cut, std::string::npos) << rows[i];
        const std::string head = in_row.substr(0, cut), tail = in_row.substr(cut + 3);
        EXPECT_EQ(path.rfind(head, 0), 0u) << rows[i];
        EXPECT_TRUE(path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            << rows[i];
        EXPECT_EQ(columns(in_row), 70) << rows[i];
    }
    expect_closing(shown, fed, screen, kept, files.size());
}

// At 40 and at 80 columns no row wraps, and the blanks before a finding
// cover the progress line without wrapping either: counted by display
// columns, for wide characters and combining marks too.
class TerminalWidth : public ::testing::TestWithParam<int> {};

TEST_P(TerminalWidth, NoRowWrapsNorIsLeftBehind) {
    const int width = GetParam();
    testsupport::TempDir dir;
    plant(dir, shown_files);
    testsupport::RunOptions options;
    options.args = {"T"};
    options.cwd = dir.path();
    testsupport::PtySession session(testsupport::quarnel_exe(), options, width, 25);
    ASSERT_EQ(session.wait_exit(), 0) << session.transcript();
    const std::string& shown = session.transcript();
    testsupport::Screen screen(width, 25);
    std::size_t fed = 0;
    std::vector<std::string> kept = banner_rows(shown, fed, screen);
    expect_no_row_wraps(shown, fed, screen, kept, shown_files);
    expect_closing(shown, fed, screen, kept, shown_files.size());
}

INSTANTIATE_TEST_SUITE_P(Columns, TerminalWidth, ::testing::Values(40, 80));

// A terminal made narrower in the middle of a run: every line after that fits
// the new width. The paths come one at a time from a list typed on the
// terminal, so that the run waits between them while the terminal changes.
TEST(Output, ATerminalResizedMidRunIsFollowed) {
    testsupport::TempDir dir;
    const std::vector<ShownFile> before = {{shown_files[0]}, {"T/S.EXE", false}};
    const std::vector<ShownFile> after(shown_files.begin() + 1, shown_files.end());
    std::vector<ShownFile> all = before;
    all.insert(all.end(), after.begin(), after.end());
    plant(dir, all);
    testsupport::RunOptions options;
    options.args = {"--jobs=1", "--files-from=-"};
    options.cwd = dir.path();
    testsupport::PtySession session(testsupport::quarnel_exe(), options, 80, 25);
    session.stop_echo();
    for (const ShownFile& f : before) session.send(f.path + "\n");
    ASSERT_TRUE(session.wait_for("Scanning T/S.EXE")) << session.transcript();
    session.resize(40, 25);
    for (const ShownFile& f : after) session.send(f.path + "\n");
    session.send("\x04");  // the end of the list
    ASSERT_EQ(session.wait_exit(), 0) << session.transcript();
    const std::string& shown = session.transcript();
    testsupport::Screen screen(80, 25);
    std::size_t fed = 0;
    std::vector<std::string> kept = banner_rows(shown, fed, screen);
    expect_no_row_wraps(shown, fed, screen, kept, before);
    // What stays is what the narrower screen still shows of it.
    screen.resize(40, 25);
    kept = screen.lines();
    kept.pop_back();  // the progress line, which the next one overwrites
    expect_no_row_wraps(shown, fed, screen, kept, after);
    expect_closing(shown, fed, screen, kept, all.size());
}

}  // namespace

namespace {

// Into a file and into a pipe a run writes only the lines that stay, each
// ended by "\n" alone: no progress line, no blanking, no carriage return.
TEST(Output, ALogIntoAFileOrAPipeHoldsOnlyTheLinesThatStay) {
    testsupport::TempDir dir;
    plant_tree(dir);
    const std::string expected = "TREE/C.EXE is infected.\nTREE/S/D.EXE is infected.\n\n"
                                 "3 file(s) processed.\n2 file(s) infected.\n0 file(s) cleaned.\n";
    const std::string quarnel = "'" + testsupport::quarnel_exe() + "' -s TREE";
    for (const std::string& command : {quarnel + " > log 2>/dev/null; cat log", quarnel + " 2>/dev/null | cat"}) {
        testsupport::RunOptions options;
        options.args = {"-c", command};
        options.cwd = dir.path();
        options.input_devnull = true;
        const testsupport::RunResult r = testsupport::run_program("/bin/sh", options);
        EXPECT_EQ(r.out, expected) << command;
        EXPECT_EQ(r.status, 0) << command;
    }
}

}  // namespace
