// Start-up paths of the built dervane, run as a user runs it with piped keys:
// which arguments and answers give the usage, which path and pattern the walk
// starts from, and what the totals and the exit status say. Walks of the root
// run in a private mount namespace whose "/" is the fixture tree.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dervane_support.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using dervane_test::Bytes;

// T/tree/A.EXE            clean
// T/tree/FOO.COM          clean (only a pattern can name it)
// T/tree/d.e              clean
// T/tree/sub/B.EXE        infected
// T/tree/sub/c.exx        clean
// T/app-1.2/C.EXE         clean
// T/.wine/D.EXE           clean, in a hidden directory
struct StartTree {
    // Has to stand before root: members are initialized in the order they are declared, and root
    // takes its value from tmp.path().
    testsupport::TempDir tmp;
    std::string root = tmp.path();
    // Only sub/B.EXE gets the infected image. The other files share the same clean bytes and
    // differ just in name and place, so the expected counts follow from which names a walk picks.
    // Walking "tree" for .exe files picks A.EXE and sub/B.EXE: 2 scanned, 1 infected.
    StartTree() {
        const Bytes clean = dervane_test::synthetic(3);
        fixtures::InfectionShape shape;
        shape.fragment_sections = {0};
        const Bytes sick = dervane_test::infected(clean, shape);
        // "tree/sub" stands for both levels: nothing else here makes tree, which takes files of
        // its own below.
        for (const char* d : {"tree/sub", "app-1.2", ".wine"}) testsupport::make_dirs(tmp / d);
        testsupport::write_bytes(tmp / "tree/A.EXE", clean);
        testsupport::write_bytes(tmp / "tree/FOO.COM", clean);
        testsupport::write_bytes(tmp / "tree/d.e", clean);
        testsupport::write_bytes(tmp / "tree/sub/B.EXE", sick);
        testsupport::write_bytes(tmp / "tree/sub/c.exx", clean);
        testsupport::write_bytes(tmp / "app-1.2/C.EXE", clean);
        testsupport::write_bytes(tmp / ".wine/D.EXE", clean);
    }
};

// Starts with its own two line ends, so it can be searched for as says + usage: whatever text a
// case expects before it must end exactly where these begin.
const std::string usage = "\r\n\r\nUsage  :  Dervane <Path> <Options>";
const std::string invalid_path = "\r\nInvalid Path or Filename \r\n";
const std::string invalid_options = " Invalid Options\r\n";
// The "n" after the prompt is the echo of the key, so this text fits only when the key was really
// read. At end of input the same prompt is followed by the line end alone, as
// EndOfInputAnswersEveryQuestionNo checks.
const std::string first_question_no = "\r\nDo you want to scan C:\\ for Win95.CIH virus (Y/N) : n\r\n";

// One start of the program and what must come of it. The tables fill it with designated
// initializers, which have to keep the order of the members here, so moving a member means
// reordering the rows too.
struct StartCase {
    const char* what;
    // May hold "{T}", which the first test replaces with the real path of the tree. The
    // private-root test passes the arguments on as they stand.
    std::vector<std::string> args;
    // In rooted_cases this is instead an absolute path inside the private root, such as
    // "/tree/sub", and is handed over unchanged.
    std::string cwd;    // relative to T ("" is T itself)
    // For example "xyyn": x ends the key wait, y agrees to the scan, y to the cleaning, and n
    // declines to be asked for each file.
    std::string input;  // the key for "Press any key", then the answers
    // Selects the branch in check_case: 0 and 2 mean the usage was shown and nothing walked, 1
    // means the walk ran. A walk gives 1 here whatever it finds, so "*.exex" with no file scanned
    // expects 1 as well.
    int status;
    // Expected when the walk ran: the files shown ("{T}" stands for T as the
    // walk shows it), then scanned, infected, cleaned (nullopt: no cleaned line).
    std::vector<std::string> files;
    // Compared only for cases where the walk ran. In the refused rows the zeros are just filler,
    // since check_case returns before it looks at them.
    std::uint64_t scanned = 0, infected = 0;
    // No cleaned line and a cleaned line saying 0 are different results: nullopt demands that the
    // line is missing, as after a run that only scans.
    std::optional<std::uint64_t> cleaned;
    // Must not be empty when status is 0 or 2; check_case stops such a case, because it would no
    // longer tell which refusal was shown.
    std::string says;  // a text the output holds right before the usage, or ""
    // With status 2: why the path names nothing, as standard error says it.
    std::string reason = "No such file or directory";
};

// Starts that stay inside the fixture tree and so need no private root. The rows vary how the path
// is typed: as a directory, a bare pattern, a pattern with a directory part, with a drive letter,
// and in forms that name nothing.
std::vector<StartCase> start_cases() {
    // What a walk of tree shows, in walk order, which matters because the lists are compared
    // whole. FOO.COM, d.e and sub/c.exx are absent: a directory given without a pattern is
    // searched for .exe names only.
    const std::vector<std::string> tree = {"tree/A.EXE", "tree/sub/B.EXE"};
    // The shown names tell where a walk started. A typed directory part stays as typed and the
    // walk adds its own "/": "C:tree\\sub\\B.EXE" is shown as "C:tree\\sub/B.EXE", and "tree/"
    // gives "tree/A.EXE" with one separator. A bare pattern has no directory part, so its files
    // appear under the full path of the working directory, hence "{T}". Matching ignores case:
    // "*.E" finds d.e and "b.exe" finds B.EXE.
    return {
        {.what = "no arguments: the questions; N to the first gives the usage", .args = {}, .cwd = "", .input = "xn",
         .status = 0, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = first_question_no},
        {.what = "three arguments: the questions, the arguments ignored", .args = {"tree", "/autoclean", "more"},
         .cwd = "", .input = "xn", .status = 0, .files = {}, .scanned = 0, .infected = 0, .cleaned = {},
         .says = first_question_no},
        {.what = "an option in any case: /AutoClean", .args = {"tree", "/AutoClean"}, .cwd = "", .input = "x",
         .status = 1, .files = tree, .scanned = 2, .infected = 1, .cleaned = 1, .says = ""},
        {.what = "/prompt in lower case", .args = {"tree", "/prompt"}, .cwd = "", .input = "xn", .status = 1,
         .files = tree, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a path alone only scans: no cleaned line", .args = {"tree"}, .cwd = "", .input = "x", .status = 1,
         .files = tree, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "an abbreviated option", .args = {"C:\\", "/auto"}, .cwd = "", .input = "x", .status = 0, .files = {},
         .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_options},
        {.what = "an option with another prefix", .args = {"tree", "-autoclean"}, .cwd = "", .input = "x", .status = 0,
         .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_options},
        {.what = "/AUTOCLEAN alone is taken as the path", .args = {"/AUTOCLEAN"}, .cwd = "", .input = "x", .status = 2,
         .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a missing directory", .args = {"tree/nosuch"}, .cwd = "", .input = "x", .status = 2, .files = {},
         .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a missing directory with a trailing separator", .args = {"tree\\nosuch\\"}, .cwd = "",
         .input = "x", .status = 2, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a relative directory, walked from the starting directory", .args = {"tree"}, .cwd = "", .input = "x",
         .status = 1, .files = tree, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a relative directory with a trailing separator", .args = {"tree/"}, .cwd = "", .input = "x",
         .status = 1, .files = tree, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a directory whose name has a dot", .args = {"app-1.2"}, .cwd = "", .input = "x", .status = 1,
         .files = {"app-1.2/C.EXE"}, .scanned = 1, .infected = 0, .cleaned = std::nullopt, .says = ""},
        {.what = "a hidden directory named by the user", .args = {".wine"}, .cwd = "", .input = "x", .status = 1,
         .files = {".wine/D.EXE"}, .scanned = 1, .infected = 0, .cleaned = std::nullopt, .says = ""},
        {.what = "the current directory as \".\"", .args = {"."}, .cwd = "tree", .input = "x", .status = 1,
         .files = {"./A.EXE", "./sub/B.EXE"}, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "star dot star walks from the current directory with *.exe", .args = {"*.*"}, .cwd = "tree",
         .input = "x", .status = 1,
         .files = {"{T}/tree/A.EXE", "{T}/tree/sub/B.EXE"}, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "star dot question mark is *.exe too", .args = {"*.?"}, .cwd = "tree", .input = "x", .status = 1,
         .files = {"{T}/tree/A.EXE", "{T}/tree/sub/B.EXE"}, .scanned = 2, .infected = 1,
         .cleaned = std::nullopt, .says = ""},
        {.what = "a pattern ending in .EX? keeps its pattern", .args = {"*.EX?"}, .cwd = "tree", .input = "x",
         .status = 1,
         .files = {"{T}/tree/A.EXE", "{T}/tree/sub/B.EXE", "{T}/tree/sub/c.exx"}, .scanned = 3, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "an extension of .E alone is accepted", .args = {"*.E"}, .cwd = "tree", .input = "x", .status = 1,
         .files = {"{T}/tree/d.e"}, .scanned = 1, .infected = 0, .cleaned = std::nullopt, .says = ""},
        {.what = "a longer extension only with stars after the third character", .args = {"*.exe**"}, .cwd = "tree",
         .input = "x", .status = 1,
         .files = {"{T}/tree/A.EXE", "{T}/tree/sub/B.EXE"}, .scanned = 2, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a longer extension with another character selects what it matches", .args = {"*.exex"},
         .cwd = "tree", .input = "x", .status = 1, .files = {}, .scanned = 0, .infected = 0, .cleaned = std::nullopt,
         .says = ""},
        {.what = "an extension that cannot name .exe files selects the names it matches", .args = {"FOO.COM"},
         .cwd = "tree", .input = "x", .status = 1, .files = {"{T}/tree/FOO.COM"}, .scanned = 1, .infected = 0,
         .cleaned = std::nullopt, .says = ""},
        {.what = "a pattern for another extension in a directory part", .args = {"tree/*.exx"}, .cwd = "",
         .input = "x", .status = 1, .files = {"tree/sub/c.exx"}, .scanned = 1, .infected = 0, .cleaned = std::nullopt,
         .says = ""},
        {.what = "FOO. with a bare dot matches no name here: it names nothing", .args = {"FOO."}, .cwd = "tree",
         .input = "x", .status = 2, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a bare pattern from a subdirectory starts there", .args = {"B.EXE"}, .cwd = "tree", .input = "x",
         .status = 1, .files = {"{T}/tree/sub/B.EXE"}, .scanned = 1, .infected = 1,
         .cleaned = std::nullopt, .says = ""},
        {.what = "a pattern with a relative directory part starts there", .args = {"tree\\B.EXE"}, .cwd = "",
         .input = "x", .status = 1, .files = {"tree/sub/B.EXE"}, .scanned = 1, .infected = 1,
         .cleaned = std::nullopt, .says = ""},
        {.what = "a pattern with an absolute directory part starts there", .args = {"{T}/tree/b.exe"},
         .cwd = "app-1.2", .input = "x", .status = 1,
         .files = {"{T}/tree/sub/B.EXE"}, .scanned = 1, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a drive letter before a relative directory part", .args = {"C:tree\\sub\\B.EXE"}, .cwd = "",
         .input = "x", .status = 1, .files = {"C:tree\\sub/B.EXE"}, .scanned = 1, .infected = 1,
         .cleaned = std::nullopt, .says = ""},
        {.what = "a drive letter that names no drive", .args = {"D:B.EXE"}, .cwd = "tree", .input = "x", .status = 2,
         .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a directory on a drive that does not exist", .args = {"D:\\TREE"}, .cwd = "", .input = "x",
         .status = 2, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a pattern whose directory part is missing", .args = {"nosuch/B.EXE"}, .cwd = "", .input = "x",
         .status = 2, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "a pattern whose directory part is a file", .args = {"tree/A.EXE/B.EXE"}, .cwd = "", .input = "x",
         .status = 2, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path,
         .reason = "Not a directory"},
        {.what = "a file named as a directory", .args = {"tree/A.EXE/"}, .cwd = "", .input = "x", .status = 2,
         .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path, .reason = "Not a directory"},
    };
}

// Replaces each "{T}" in its own copy of the text, so the table row stays as it was:
// "{T}/tree/b.exe" with root "/x" becomes "/x/tree/b.exe". The search starts again from the front
// after a replacement, so root must not contain "{T}" itself.
std::string with_root(std::string text, const std::string& root) {
    for (std::size_t at = text.find("{T}"); at != std::string::npos; at = text.find("{T}")) text.replace(at, 3, root);
    return text;
}

// Judges one finished run for both tables. shown_root replaces "{T}" in the expected files, and
// typed is the first argument as the program received it, which the error line has to repeat. A
// failed ASSERT leaves only this function, so the caller's loop still goes on to the next case.
void check_case(const StartCase& c, const testsupport::RunResult& r, const std::string& shown_root,
                const std::string& typed) {
    // If the run could not be set up, its output and status say nothing about the program, so the
    // case stops before comparing them.
    ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
    // The text searches below use this stripped copy, while shown_files and totals are given the
    // raw output.
    const std::string plain = dervane_test::without_sequences(r.out);
    SCOPED_TRACE("--- output ---\n" + plain);
    EXPECT_EQ(r.status, c.status);
    // Only a path that names nothing (status 2) is said on standard error.
    EXPECT_EQ(r.err, c.status == 2 ? "dervane: " + typed + ": " + c.reason + "\n" : "");
    if (c.status == 0 || c.status == 2) {  // refused: the usage, and no walk
        // With an empty text the search below would accept a usage reached for any reason, so a
        // row that forgets it fails here.
        ASSERT_FALSE(c.says.empty());
        // Joining the two strings checks that they are adjacent, not merely both present. A wrong
        // option, for one, needs " Invalid Options\r\n" with the usage's first line end directly
        // behind it.
        EXPECT_NE(plain.find(c.says + usage), std::string::npos) << "expected right before the usage: " << c.says;
        // The totals line closes a walk, so its absence shows that none was run to its end.
        EXPECT_EQ(plain.find("Total Files scanned"), std::string::npos);
        // A refused run has no files and no totals, and the checks that follow would fail on it.
        return;
    }
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back(with_root(f, shown_root));
    // Compares names, order and number at once. For a pattern that matches nothing the expected
    // list is empty, so a single shown file fails the case.
    EXPECT_EQ(dervane_test::shown_files(r.out), files);
    const dervane_test::Totals t = dervane_test::totals(r.out);
    // The counters mean something only if the totals were found in the output, so stop here when
    // they were not.
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.scanned, c.scanned);
    EXPECT_EQ(t.infected, c.infected);
    EXPECT_EQ(t.cleaned, c.cleaned);
    EXPECT_EQ(plain.find(usage), std::string::npos);
    // The one word covers both refusal texts, since invalid_path and invalid_options each contain
    // it.
    EXPECT_EQ(plain.find("Invalid"), std::string::npos);
}

// Runs the table with the real file system as root. Each row passes through with_root twice with
// different roots: the arguments get the tree's real path, the expected files get that path in the
// form the screen shows it.
TEST(Startup, ArgumentsAnswersAndWhereTheWalkStarts) {
    for (const StartCase& c : start_cases()) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, because the /AutoClean row changes B.EXE on disk. With a
        // shared tree the later rows would find 0 infected where they expect 1.
        StartTree t;
        dervane_test::Run run;
        for (const std::string& a : c.args) run.args.push_back(with_root(a, t.root));
        run.cwd = c.cwd.empty() ? t.root : t.tmp / c.cwd;
        run.input = c.input;
        // The typed path is taken from run.args, after "{T}" was replaced, since the program can
        // only repeat what it was given. The empty text for a run without arguments is never
        // compared: it matters only with status 2, and those rows all have a path.
        check_case(c, dervane_test::run_dervane(run), dervane_test::shown(t.root), run.args.empty() ? "" : run.args[0]);
    }
}

// Compares the two ends of the output byte for byte and leaves the middle, where the walk is
// shown, to the table tests.
TEST(Startup, TheBannerAndInformationScreenComeFirstAndLast) {
    StartTree t;
    dervane_test::Run run;
    run.args = {"tree"};
    run.cwd = t.root;
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    // Kept apart because the program prints it twice: between the banner and the key prompt, and
    // again after the totals. A change to the wording is made here once and holds for both.
    const std::string info =
        "\r\n\r\nThis program will check your computer for the presence of Win95.CIH"
        "\r\nvirus and clean the infected files."
        "\r\n\r\nMore information on Win95.CIH is available at:"
        "\r\nhttp://www.kelvaro.example/download/dervane.htm"
        "\r\nAlso visit Win95.CIH FAQ at: http://www.kelvaro.example/faqs/cihfaq.htm"
        "\r\n\r\nTo ensure that all files downloaded or copied on to your computer"
        "\r\nare scanned automatically for the presence of any virus, please"
        "\r\ninstall Kelvaro Anti-virus Software."
        "\r\n\r\nKelvaro Anti-virus Software is available for"
        "\r\nWindows 95/98, Windows NT, Windows 3.x, DOS and NetWare."
        "\r\n\r\nYou can download 30 days Evaluation copies of Kelvaro"
        "\r\nFREE of cost from http://www.kelvaro.example/download/download.htm";
    const std::string start = "Dervane Ver 1.5 - Program to detect and clean Win95.CIH Virus"
                              "\r\nThis program is a part of Kelvaro Anti-virus Software" +
                              info + "\r\n\r\nPress any key to continue... \r\n";
    // The counts are those of "tree": A.EXE and sub/B.EXE scanned, the second infected. The
    // information follows the infected line directly, so a cleaned line in a run that only scans
    // would fail the comparison.
    const std::string end = "\r\n\r\nTotal Files scanned  : 2\r\nTotal Files Infected : 1" + info + "\r\n";
    // Keeps the subtraction below from wrapping around on a short output, and makes sure that the
    // two compared parts do not overlap.
    ASSERT_GE(r.out.size(), start.size() + end.size());
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// Reaches the usage by the questions, x for the key wait and n for the scan, and compares
// everything from the first question to the last byte. Text added after the example lines would
// fail it too.
TEST(Startup, TheUsageTextWhole) {
    dervane_test::Run run;
    run.input = "xn";
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    const std::string tail = first_question_no + usage +
                             "\r\nOptions: /AUTOCLEAN for Automatic disinfection"
                             "\r\n         /PROMPT for Prompting before disinfection"
                             "\r\nExample:"
                             "\r\n  Dervane C:\\ to check the entire C drive."
                             "\r\n  Dervane C:\\WINDOWS to check the C:WINDOWS directory."
                             "\r\n  Dervane C:\\ /AUTOCLEAN to check and clean the entire C drive."
                             "\r\n  Dervane C:\\ /PROMPT to check and prompt before cleaning the entire C drive."
                             "\r\n";
    EXPECT_EQ(r.status, 0);
    // Must hold before the next line: the sizes are unsigned, and a shorter output would turn the
    // difference into a huge position, for which substr throws.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// --help, /? and --version answer at once: no banner, no key wait, the text on
// standard output and status 0. An unknown long option gives the usage.
TEST(Startup, HelpAndVersionAnswerAtOnce) {
    // Lines end in "\n" alone here, unlike the "\r\n" of the screens. The table compares this text
    // only as a start; the last line of the test compares it whole.
    const std::string version = "dervane 1.0.0\n"
                                "Copyright (C) 2026 The quarnel and dervane developers\n"
                                "License MIT: <https://opensource.org/license/mit>\n"
                                "This is free software: you are free to change and redistribute it.\n"
                                "There is NO WARRANTY, to the extent permitted by law.\n";
    // Not the constant usage: the help begins without the two empty lines and uses plain "\n" line
    // ends, so a run that fell back to the usage screen would not pass for it.
    const std::string help_start = "Usage  :  Dervane <Path> <Options>\nOptions: /AUTOCLEAN for Automatic disinfection\n";
    // The refused rows expect the usage as the very first output, so no banner may come before it.
    // 0 and 65 lie just outside the range 1 to 64. "--files-fromage=x" checks that an option's
    // name is compared whole and not by its start. A value written with "=" is repeated in the
    // message, while one given as the next argument is not: "--jobs x" is reported as '--jobs'.
    struct Case {
        std::vector<std::string> args;
        std::string starts;  // the start of standard output
        std::string err;
    } cases[] = {
        {{"--help"}, help_start, ""},
        {{"/?"}, help_start, ""},
        {{"tree", "--help"}, help_start, ""},
        {{"--version"}, version, ""},
        {{"--bogus", "tree"}, usage, "dervane: unrecognized option '--bogus'\n"},
        {{"--files-from"}, usage, "dervane: option '--files-from' given twice or without its value\n"},
        {{"--files-fromage=x"}, usage, "dervane: unrecognized option '--files-fromage=x'\n"},
        {{"tree", "--jobs=0"}, usage, "dervane: option '--jobs=0' takes a number of jobs from 1 to 64\n"},
        {{"--jobs=65", "tree"}, usage, "dervane: option '--jobs=65' takes a number of jobs from 1 to 64\n"},
        {{"--jobs", "x", "tree"}, usage, "dervane: option '--jobs' takes a number of jobs from 1 to 64\n"},
        {{"tree", "--jobs"}, usage, "dervane: option '--jobs' given twice or without its value\n"},
        {{"--jobs=2", "--jobs=3", "tree"}, usage, "dervane: option '--jobs=3' given twice or without its value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        dervane_test::Run run;
        run.args = c.args;
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        // 0 holds for the refused options as well, so here only standard error tells a bad option
        // from a request for help.
        EXPECT_EQ(r.status, 0);
        // substr from 0 accepts an output shorter than the expected start; the comparison then
        // fails and prints what came.
        EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts) << r.out;
        EXPECT_EQ(r.out.find("Press any key"), std::string::npos);
        EXPECT_EQ(r.err, c.err);
    }
    dervane_test::Run run;
    run.args = {"--help"};
    const std::string help = dervane_test::run_dervane(run).out;
    // The line end and two blanks before the name, and the blank after it, ask for an entry of its
    // own in the option list. A mention within a sentence, or a longer option starting with the
    // same letters, would not match.
    for (const char* option : {"--help", "--version", "--json", "--files-from=FILE", "--null"})
        EXPECT_NE(help.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    run.args = {"--version"};
    EXPECT_EQ(dervane_test::run_dervane(run).out, version);
}

// A run without arguments would go on to scan the whole drive on a yes, so running out of input
// must count as a no.
TEST(Startup, EndOfInputAnswersEveryQuestionNo) {
    dervane_test::Run run;
    run.input = "";  // standard input from /dev/null: "Press any key" goes on, the question is answered no
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    EXPECT_EQ(r.status, 0);
    // The line end follows the prompt with no letter between them, because no key was there to
    // echo, and the usage comes straight after.
    EXPECT_NE(r.out.find("(Y/N) : \r\n" + usage), std::string::npos);
}

// Uses run_program with a shell, since the working directory has to vanish after the process has
// entered it and before dervane starts.
TEST(Startup, ABarePatternInARemovedWorkingDirectoryStartsThereNotAtTheRoot) {
    testsupport::TempDir t;
    // The program starts in a directory that has been removed, so that its
    // name cannot be asked for. Its first search fails through the seam: the
    // line it shows names where the walk would have started, and nothing is
    // walked either way.
    testsupport::RunOptions o;
    o.cwd = t.path();
    // With -c, the argument after the script becomes $0 and the rest "$@", so the shell ends by
    // running the seam build with "*.*". The quotes keep the shell from expanding the pattern. The
    // && chain starts the program only if the directory is really gone, and exec hands over the
    // process, so the status tested below is dervane's own.
    o.args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"", testsupport::dervane_seam_exe(),
              "*.*"};
    o.input = "x";
    // Makes the first directory search fail, so even a walk wrongly started at the root would stop
    // before it reached a file.
    o.env = {{"FAULT_PLAN", "find_first:1:fail"}};
    const testsupport::RunResult r = testsupport::run_program("/bin/sh", o);
    ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The "." before the message is the proof: the walk named the current directory as its start.
    // A start at the root would show another name there.
    EXPECT_EQ(dervane_test::walk_lines(r.out), (std::vector<std::string>{"", ".  Cannot read directory", ""}));
}

// ---- in a private root --------------------------------------------------------------------

std::vector<StartCase> rooted_cases() {
    // .wine/D.EXE is missing on purpose: a walk passes over a hidden directory unless the user
    // names it, as the ".wine" row of start_cases does. That leaves 3 scanned and 1 infected.
    const std::vector<std::string> everything = {"/app-1.2/C.EXE", "/tree/A.EXE", "/tree/sub/B.EXE"};
    // The drive root is "/" here, so its files are shown without any prefix, as in "/tree/A.EXE".
    // "C:B.EXE" typed in /tree/sub starts at the root and not in the working directory, whereas
    // "C:\\tree\\B.EXE" keeps its directory part as typed.
    return {
        {.what = "no arguments, yes to the scan, no to cleaning: the whole drive", .args = {}, .cwd = "/tree",
         .input = "xyn", .status = 1, .files = everything, .scanned = 3, .infected = 1,
         .cleaned = std::nullopt, .says = ""},
        {.what = "no arguments, yes to scan and clean, no to asking", .args = {}, .cwd = "/", .input = "xyyn",
         .status = 1, .files = everything, .scanned = 3, .infected = 1, .cleaned = 1, .says = ""},
        {.what = "the drive root", .args = {"C:\\"}, .cwd = "/tree", .input = "x", .status = 1, .files = everything,
         .scanned = 3, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "the drive root with /AutoClean", .args = {"C:\\", "/AutoClean"}, .cwd = "/", .input = "x",
         .status = 1, .files = everything, .scanned = 3, .infected = 1, .cleaned = 1, .says = ""},
        {.what = "the drive alone", .args = {"c:"}, .cwd = "/tree", .input = "x", .status = 1, .files = everything,
         .scanned = 3, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a file name after a drive letter starts at the root", .args = {"C:B.EXE"}, .cwd = "/tree/sub",
         .input = "x", .status = 1, .files = {"/tree/sub/B.EXE"},
         .scanned = 1, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a bare pattern from the root shows one separator", .args = {"B.EXE"}, .cwd = "/", .input = "x",
         .status = 1, .files = {"/tree/sub/B.EXE"}, .scanned = 1, .infected = 1,
         .cleaned = std::nullopt, .says = ""},
        {.what = "a pattern under the root with a drive and directory", .args = {"C:\\tree\\B.EXE"}, .cwd = "/app-1.2",
         .input = "x", .status = 1,
         .files = {"C:\\tree/sub/B.EXE"}, .scanned = 1, .infected = 1, .cleaned = std::nullopt, .says = ""},
        {.what = "a pattern whose directory part is the root", .args = {"\\A.EXE"}, .cwd = "/tree/sub", .input = "x",
         .status = 1, .files = {"/tree/A.EXE"}, .scanned = 1, .infected = 0,
         .cleaned = std::nullopt, .says = ""},
        // The walk names the root by the empty text; an empty path must not reach it.
        {.what = "an empty path names nothing", .args = {""}, .cwd = "/tree", .input = "x", .status = 2, .files = {},
         .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
        {.what = "an empty path with /AUTOCLEAN cleans nothing", .args = {"", "/AUTOCLEAN"}, .cwd = "/", .input = "x",
         .status = 2, .files = {}, .scanned = 0, .infected = 0, .cleaned = {}, .says = invalid_path},
    };
}

// Outside a private root these rows would walk, and some of them clean, the file system of the
// machine that runs the tests.
TEST(StartupInPrivateRoot, WalksOfTheDriveRoot) {
    std::string why;
    // Where such a namespace cannot be had the test is reported as skipped, with the reason, and
    // not as failed.
    if (!testsupport::private_root_available(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    for (const StartCase& c : rooted_cases()) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, since two of them clean B.EXE and the others still count it as
        // infected.
        StartTree t;
        dervane_test::Run run;
        run.args = c.args;
        // Taken as it stands and not joined to the tree's path: with root set below, "/tree"
        // already means the tree's own directory.
        run.cwd = c.cwd;
        run.root = t.root;
        run.input = c.input;
        // No expected name here holds "{T}", so the shown root is empty. For the empty path typed
        // is "" too, and the error line expected is "dervane: : No such file or directory".
        check_case(c, dervane_test::run_dervane(run), "", c.args.empty() ? "" : c.args[0]);
    }
}

}  // namespace
