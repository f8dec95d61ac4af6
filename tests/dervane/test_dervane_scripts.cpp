// Dervane in scripts: --json reports parsed line by line with jq and checked
// field by field (on a terminal, where a screen would show), the runs that
// would have to ask refused, and --files-from lists (by lines and
// NUL-separated, from a file and from standard input) with one set of totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dervane_support.h"
#include "support/process.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

using dervane_test::Bytes;

// Each JSON line as one text line (see json_report.h), the totals with their counts.
std::vector<std::string> parsed(const std::string& json_lines) {
    return testsupport::parsed_json_lines(json_lines, {"scanned", "infected", "cleaned", "errors"});
}

const std::string infected = "type,path ";
const std::string cleaning = "type,path,outcome ";
const std::string failed = "type,path,outcome,reason ";  // a cleaning that failed, with why
const std::string error = "type,path,error,message ";
const std::string totals = "type,scanned,processed,infected,cleaned,errors,status ";

Bytes clean_image() { return dervane_test::synthetic(3); }

Bytes sick_image() {
    fixtures::InfectionShape shape;
    shape.fragment_sections = {0, 2};
    return dervane_test::infected(clean_image(), shape);
}

// T/A.EXE and T/B.EXE infected, T/C.EXE clean, T/S/D.EXE infected; the
// same name infected in three folders one inside the other (L3/x.exe,
// L3/a/x.exe, L3/a/b/x.exe), and L3/prog infected.
void plant(const testsupport::TempDir& dir) {
    testsupport::make_dirs(dir / "T/S");
    testsupport::write_bytes(dir / "T/A.EXE", sick_image());
    testsupport::write_bytes(dir / "T/B.EXE", sick_image());
    testsupport::write_bytes(dir / "T/C.EXE", clean_image());
    testsupport::write_bytes(dir / "T/S/D.EXE", sick_image());
    testsupport::make_dirs(dir / "L3/a/b");
    for (const char* p : {"L3/x.exe", "L3/a/x.exe", "L3/a/b/x.exe", "L3/prog"}) testsupport::write_bytes(dir / p, sick_image());
}

struct JsonCase {
    const char* name;
    std::vector<std::string> args;
    std::string plan;  // for the seam build; empty: the plain program
    std::vector<std::string> lines;
    int status;
    std::string err;
    std::string list = "";  // standard input, for --files-from=-
};

class Json : public ::testing::TestWithParam<JsonCase> {};

// Every outcome, with the exit status: 0 nothing infected left, 1 an infected
// file left, 2 an error (2 wins). Standard output is a terminal, and still
// holds nothing but the JSON lines: no banner, no screen, no key wait (the
// keys, had they been read, would be at their end).
TEST_P(Json, EachLineParsesAndSaysWhatHappened) {
    const JsonCase& k = GetParam();
    ASSERT_FALSE(sick_image().empty());
    testsupport::TempDir dir;
    plant(dir);
    dervane_test::Run run;
    run.args = k.args;
    run.cwd = dir.path();
    run.input = k.list;
    run.seam = !k.plan.empty();
    if (run.seam) run.env = {{"FAULT_PLAN", k.plan}};
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    EXPECT_EQ(parsed(r.out), k.lines) << r.out;
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.err, k.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Json,
    ::testing::Values(
        JsonCase{"found",
                 {"--json", "T"},
                 "",
                 {infected + "T/A.EXE", infected + "T/B.EXE", infected + "T/S/D.EXE", totals + "4 3 0 0 1"},
                 1,
                 ""},
        JsonCase{"cleaned",
                 {"T", "/AUTOCLEAN", "--json"},
                 "",
                 {infected + "T/A.EXE", cleaning + "T/A.EXE cleaned", infected + "T/B.EXE",
                  cleaning + "T/B.EXE cleaned", infected + "T/S/D.EXE", cleaning + "T/S/D.EXE cleaned",
                  totals + "4 3 3 0 0"},
                 0,
                 ""},
        // The cleaning's first write fails and the old bytes go back; the
        // second search (the listing of T/S) fails.
        JsonCase{"not_cleaned_and_unreadable",
                 {"--json", "T", "/autoclean"},
                 "write:1:fail,find_first:2:fail",
                 {infected + "T/A.EXE", failed + "T/A.EXE not_cleaned", infected + "T/B.EXE",
                  cleaning + "T/B.EXE cleaned", error + "T/S cannot_read_directory: Cannot read directory",
                  totals + "3 2 1 1 2"},
                 2,
                 "dervane: T/S: Cannot read directory\n"},
        // A's first write goes out, the sync after it fails, and writing
        // the old bytes back fails too: an error, the file may not be as it was.
        JsonCase{"write_error",
                 {"--json", "T", "/AUTOCLEAN"},
                 "sync:1:fail,write:2:fail",
                 {infected + "T/A.EXE", failed + "T/A.EXE write_error", infected + "T/B.EXE",
                  cleaning + "T/B.EXE cleaned", infected + "T/S/D.EXE", cleaning + "T/S/D.EXE cleaned",
                  totals + "4 3 2 1 2"},
                 2,
                 "dervane: T/A.EXE: may have been corrupted (a write failed: Input/output error, and so did putting the old bytes back)\n"},
        // The open of T/A.EXE fails (the first open is the look at the typed
        // path): said, counted as an error, never passed over.
        JsonCase{"cannot_open",
                 {"--json", "--jobs=1", "T"},
                 "open:2:fail",
                 {error + "T/A.EXE cannot_open: Cannot open file", infected + "T/B.EXE", infected + "T/S/D.EXE",
                  totals + "3 2 0 1 2"},
                 2,
                 "dervane: T/A.EXE: Cannot open file\n"},
        JsonCase{"names_nothing",
                 {"--json", "NO_SUCH", "/AUTOCLEAN"},
                 "",
                 {error + "NO_SUCH no_such_path: No such file or directory", totals + "0 0 0 1 2"},
                 2,
                 "dervane: NO_SUCH: No such file or directory\n"},
        // The bytes of a list as given (the same rules as Quarnel's): a NUL
        // in a list of lines ends the list with an error, what came before
        // it reported; a CR before a line's end is part of the line's end,
        // any other byte is kept.
        JsonCase{"nul_in_a_later_line",
                 {"--json", "--files-from=-"},
                 "",
                 {infected + "T/A.EXE",
                  error + "- cannot_read_list: line 3 holds a NUL byte (a list of NUL-separated paths needs --null)",
                  totals + "2 1 0 1 2"},
                 2,
                 "dervane: -: line 3 holds a NUL byte (a list of NUL-separated paths needs --null)\n",
                 std::string("T/A.EXE\nT/C.EXE\nT/B\0.EXE\nT/S/D.EXE\n", 35)},
        JsonCase{"crlf_lines",
                 {"--json", "--files-from=-"},
                 "",
                 {infected + "T/A.EXE", infected + "T/B.EXE", totals + "3 2 0 0 1"},
                 1,
                 "",
                 "T/A.EXE\r\nT/C.EXE\r\n\r\nT/B.EXE\r"},
        // What a typed or listed path names. A name without a wildcard that
        // matches nothing (a typo, a trailing blank) names nothing: an error,
        // status 2. A pattern that matches nothing is an empty run. A listed
        // path that names a file is that file alone (also one without an
        // extension), never a pattern over the folders below it; as typed, a
        // file name stays such a pattern.
        JsonCase{"listed_files_are_those_files",
                 {"--json", "--files-from=-"},
                 "",
                 {infected + "L3/x.exe", infected + "L3/a/x.exe", infected + "L3/a/b/x.exe", infected + "L3/prog",
                  totals + "4 4 0 0 1"},
                 1,
                 "",
                 "L3/x.exe\nL3/a/x.exe\nL3/a/b/x.exe\nL3/prog\n"},
        JsonCase{"listed_typo_and_trailing_blank",
                 {"--json", "--files-from=-"},
                 "",
                 {error + "T/TYPO.EXE no_such_path: No such file or directory",
                  error + "T/C.EXE  no_such_path: No such file or directory", infected + "T/A.EXE",
                  totals + "1 1 0 2 2"},
                 2,
                 "dervane: T/TYPO.EXE: No such file or directory\ndervane: T/C.EXE : No such file or directory\n",
                 "T/TYPO.EXE\nT/C.EXE \nT/A.EXE\n"},
        JsonCase{"typed_typo",
                 {"--json", "T/TYPO.EXE"},
                 "",
                 {error + "T/TYPO.EXE no_such_path: No such file or directory", totals + "0 0 0 1 2"},
                 2,
                 "dervane: T/TYPO.EXE: No such file or directory\n"},
        JsonCase{"typed_trailing_blank",
                 {"--json", "T/A.EXE "},
                 "",
                 {error + "T/A.EXE  no_such_path: No such file or directory", totals + "0 0 0 1 2"},
                 2,
                 "dervane: T/A.EXE : No such file or directory\n"},
        JsonCase{"typed_name_walks_below",
                 {"--json", "L3/a/x.exe"},
                 "",
                 {infected + "L3/a/x.exe", infected + "L3/a/b/x.exe", totals + "2 2 0 0 1"},
                 1,
                 ""},
        JsonCase{"pattern_matching_nothing", {"--json", "T/*.COM"}, "", {totals + "0 0 0 0 0"}, 0, ""}),
    [](const ::testing::TestParamInfo<JsonCase>& p) { return std::string(p.param.name); });

// What would ask, or give a path to a list, is refused before anything is
// walked: nothing on standard output, the reason on standard error, status 2,
// and the infected files left as they were.
TEST(Json, RunsThatWouldAskAreRefused) {
    testsupport::TempDir dir;
    plant(dir);
    testsupport::write_bytes(dir / "list", Bytes{'T', '\n'});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--json", "T", "/PROMPT"}, "dervane: --json cannot ask before cleaning: /PROMPT is refused, use /AUTOCLEAN\n"},
        {{"--json", "--files-from=list", "/prompt"},
         "dervane: --json cannot ask before cleaning: /PROMPT is refused, use /AUTOCLEAN\n"},
        {{"--json"}, "dervane: --json asks no questions: give a path, or a list with --files-from\n"},
        {{"--json", "T", "/BOGUS"}, "dervane: --json takes /AUTOCLEAN as its only option\n"},
        {{"--files-from=list", "T"}, "dervane: --files-from takes the paths from its list: give no path argument\n"},
        {{"--null", "T"}, "dervane: --null is for a list given with --files-from\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        dervane_test::Run run;
        run.args = c.args;
        run.cwd = dir.path();
        run.terminal = false;
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_TRUE(testsupport::read_bytes(dir / "T/A.EXE") == sick_image());
}

// A list holds a directory (walked), a file (that file alone), a path
// that names nothing (said, status 2 at the end, the run goes on), a name
// with a blank and, NUL-separated, a name with a newline.
TEST(FilesFrom, EachPathAsIfTyped) {
    testsupport::TempDir dir;
    plant(dir);
    testsupport::make_dirs(dir / "L");
    testsupport::write_bytes(dir / "L/my prog.EXE", sick_image());
    testsupport::write_bytes(dir / "L/new\nline.EXE", sick_image());
    const std::vector<std::string> paths = {"T/S", "L/my prog.EXE", "NO_SUCH", "T/C.EXE"};
    std::string by_lines, by_nul;
    for (const std::string& p : paths) by_lines += p + "\n";
    for (const std::string& p : paths) by_nul += p + std::string(1, '\0');
    by_nul += std::string("L/new\nline.EXE") + '\0';
    testsupport::write_bytes(dir / "list", Bytes(by_lines.begin(), by_lines.end()));

    const std::vector<std::string> found = {infected + "T/S/D.EXE", infected + "L/my prog.EXE",
                                            error + "NO_SUCH no_such_path: No such file or directory"};
    std::vector<std::string> from_lines = found;
    from_lines.push_back(totals + "3 2 0 1 2");
    std::vector<std::string> with_newline = found;
    with_newline.push_back(infected + "L/new\\nline.EXE");
    with_newline.push_back(totals + "4 3 0 1 2");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {{"--json", "--files-from=list"}, "", from_lines},
        {{"--json", "--files-from", "-"}, by_lines, from_lines},
        {{"--null", "--files-from=-", "--json"}, by_nul, with_newline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        dervane_test::Run run;
        run.args = c.args;
        run.cwd = dir.path();
        run.input = c.input;
        run.terminal = false;
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        EXPECT_EQ(parsed(r.out), c.lines) << r.out;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "dervane: NO_SUCH: No such file or directory\n");
    }
}

// Without --json: the screens of a run, one key wait (none for a list on
// standard input, which holds no keys), the whole list cleaned, one set of
// totals, and status 2 for the path that names nothing.
TEST(FilesFrom, OnTheScreenOneRunWithOneSetOfTotals) {
    testsupport::TempDir dir;
    plant(dir);
    const std::string list = "T/S\nNO_SUCH\nT/A.EXE\n";
    testsupport::write_bytes(dir / "list", Bytes(list.begin(), list.end()));
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"--files-from=list", "/AUTOCLEAN"}, "x"},
        {{"/AUTOCLEAN", "--files-from", "-"}, list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        plant(dir);
        dervane_test::Run run;
        run.args = c.args;
        run.cwd = dir.path();
        run.input = c.input;
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        EXPECT_NE(r.out.find("Press any key to continue..."), std::string::npos);
        const dervane_test::Totals t = dervane_test::totals(r.out);
        ASSERT_TRUE(t.found) << r.out;
        EXPECT_EQ(t.scanned, 2u);
        EXPECT_EQ(t.infected, 2u);
        EXPECT_EQ(t.cleaned, 2u);
        EXPECT_TRUE(testsupport::read_bytes(dir / "T/S/D.EXE") == clean_image());
        EXPECT_TRUE(testsupport::read_bytes(dir / "T/A.EXE") == clean_image());
        EXPECT_TRUE(testsupport::read_bytes(dir / "T/B.EXE") == sick_image()) << "not in the list";
        EXPECT_EQ(r.err, "dervane: NO_SUCH: No such file or directory\n");
        EXPECT_EQ(r.status, 2);
    }
}

// On the screen a typed name that names nothing is an invalid path, as a
// folder that is not there is: the usage text, and status 2.
TEST(Names, ATypoOnTheScreenIsAnInvalidPath) {
    testsupport::TempDir dir;
    plant(dir);
    dervane_test::Run run;
    run.args = {"T/TYPO.EXE", "/AUTOCLEAN"};
    run.cwd = dir.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    EXPECT_NE(r.out.find("\r\nInvalid Path or Filename \r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "dervane: T/TYPO.EXE: No such file or directory\n");
    EXPECT_EQ(r.status, 2);
}

}  // namespace
