// Quarnel in scripts: --json reports parsed line by line with jq and checked
// field by field, --files-from lists (by lines and NUL-separated, from a file
// and from standard input), and a list split across jobs by GNU parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quarnel_support.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

// Each JSON line as one text line (see json_report.h), the totals with their counts.
std::vector<std::string> parsed(const std::string& json_lines) {
    return testsupport::parsed_json_lines(json_lines, {"processed", "infected", "cleaned", "errors"});
}

const std::string infected = "type,path ";
const std::string cleaning = "type,path,outcome ";
const std::string refused = "type,path,outcome,reason ";
const std::string error = "type,path,error,message ";
const std::string totals = "type,scanned,processed,infected,cleaned,errors,status ";

// T/A.EXE and T/B.EXE infected, T/C.EXE clean, T/S/D.EXE infected.
void plant(const testsupport::TempDir& dir) {
    qtest::mkdir(dir / "T");
    qtest::mkdir(dir / "T/S");
    testsupport::write_bytes(dir / "T/A.EXE", qtest::infected_image(0));
    testsupport::write_bytes(dir / "T/B.EXE", qtest::infected_image(1));
    testsupport::write_bytes(dir / "T/C.EXE", qtest::clean_image());
    testsupport::write_bytes(dir / "T/S/D.EXE", qtest::infected_image(0));
}

struct JsonCase {
    const char* name;
    std::vector<std::string> args;
    std::string plan;  // for the seam build; empty: the plain program
    std::vector<std::string> lines;
    int status;
    std::string err;     // every error is said on standard error too
    std::string list = "";  // standard input, for --files-from=-
};

class Json : public ::testing::TestWithParam<JsonCase> {};

// What a list with a NUL in a line is said with.
const std::string nul_at = "cannot_read_list: line ";
const std::string nul_text = " holds a NUL byte (a list of NUL-separated paths needs --null)";

// Every outcome, with the exit status: 0 nothing infected left, 1 an infected
// file left, 2 an error (2 wins). Nothing but JSON lines on standard output,
// no banner on standard error, the totals last.
TEST_P(Json, EachLineParsesAndSaysWhatHappened) {
    const JsonCase& k = GetParam();
    if (!k.plan.empty() && testsupport::quarnel_seam_exe().empty()) GTEST_SKIP() << "no seam build";
    testsupport::TempDir dir;
    plant(dir);
    testsupport::RunOptions options;
    options.args = k.args;
    options.cwd = dir.path();
    options.input = k.list;
    options.input_devnull = k.list.empty();
    if (!k.plan.empty()) options.env = {{"FAULT_PLAN", k.plan}};
    const std::string exe = k.plan.empty() ? testsupport::quarnel_exe() : testsupport::quarnel_seam_exe();
    const testsupport::RunResult r = testsupport::run_program(exe, options);
    EXPECT_EQ(parsed(r.out), k.lines) << r.out;
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.err, k.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Json,
    ::testing::Values(
        JsonCase{"found",
                 {"--json", "-s", "T"},
                 "",
                 {infected + "T/A.EXE", infected + "T/B.EXE", infected + "T/S/D.EXE", totals + "4 3 0 0 1"},
                 1,
                 ""},
        JsonCase{"cleaned",
                 {"-s", "-c", "T", "--json"},
                 "",
                 {infected + "T/A.EXE", cleaning + "T/A.EXE cleaned", infected + "T/B.EXE",
                  cleaning + "T/B.EXE cleaned", infected + "T/S/D.EXE", cleaning + "T/S/D.EXE cleaned",
                  totals + "4 3 3 0 0"},
                 0,
                 ""},
        // The first write fails and the old bytes go back; the third search
        // (the listing of T/S) fails.
        JsonCase{"not_cleaned_and_unreadable",
                 {"--json", "-s", "-c", "T"},
                 "write:1:fail,find_first:3:fail",
                 {infected + "T/A.EXE", refused + "T/A.EXE not_cleaned", infected + "T/B.EXE",
                  cleaning + "T/B.EXE cleaned", error + "T/S cannot_read_directory: Cannot read directory",
                  totals + "3 2 1 1 2"},
                 2,
                 "quarnel: T/S: Cannot read directory\n"},
        // B's write goes out, its flush fails, and writing the old bytes
        // back fails too.
        JsonCase{"write_error",
                 {"--json", "-c", "T"},
                 "flush:2:fail,write:3:fail",
                 {infected + "T/A.EXE", cleaning + "T/A.EXE cleaned", infected + "T/B.EXE",
                  refused + "T/B.EXE write_error", totals + "3 2 1 0 1"},
                 1,
                 "quarnel: T/B.EXE: may have been corrupted (a write failed: Input/output error, and so did putting the old bytes back)\n"},
        // The open of T/A.EXE fails (the first open is the look at the typed path).
        JsonCase{"cannot_open",
                 {"--json", "--jobs=1", "T"},
                 "open:2:fail",
                 {error + "T/A.EXE cannot_open: Cannot obtain read access", infected + "T/B.EXE",
                  totals + "2 1 0 1 2"},
                 2,
                 "quarnel: T/A.EXE: Cannot obtain read access\n"},
        JsonCase{"names_nothing",
                 {"--json", "NO_SUCH.EXE"},
                 "",
                 {error + "NO_SUCH.EXE no_such_path: No such file or directory", totals + "0 0 0 1 2"},
                 2,
                 "quarnel: NO_SUCH.EXE: No such file or directory\n"},
        // The bytes of a list as given: a NUL in a list of lines is an error
        // (said on standard error and in the report, status 2) that ends the
        // list there, what came before it reported; a CR before a line's end
        // is part of the line's end; every other byte is part of the path,
        // blanks included. With --null a CR is a byte of the path like any other.
        JsonCase{"nul_list_without_null",
                 {"--json", "-a", "--files-from=-"},
                 "",
                 {error + "- " + nul_at + "1" + nul_text, totals + "0 0 0 1 2"},
                 2,
                 "quarnel: -: line 1" + nul_text + "\n",
                 std::string("T/A.EXE\0T/B.EXE\0T/C.EXE\0", 24)},
        JsonCase{"nul_in_a_later_line",
                 {"--json", "-a", "--files-from=-"},
                 "",
                 {infected + "T/A.EXE", error + "- " + nul_at + "3" + nul_text, totals + "2 1 0 1 2"},
                 2,
                 "quarnel: -: line 3" + nul_text + "\n",
                 std::string("T/A.EXE\nT/C.EXE\nT/B\0.EXE\nT/S/D.EXE\n", 35)},
        JsonCase{"crlf_lines",
                 {"--json", "-a", "--files-from=-"},
                 "",
                 {infected + "T/A.EXE", infected + "T/B.EXE", totals + "3 2 0 0 1"},
                 1,
                 "",
                 "T/A.EXE\r\nT/C.EXE\r\n\r\nT/B.EXE\r"},
        JsonCase{"other_list_bytes_kept",
                 {"--json", "-a", "--files-from=-"},
                 "",
                 {error + "T/A.EXE\r no_such_path: No such file or directory",
                  error + " T/B.EXE no_such_path: No such file or directory",
                  error + "T/C.EXE  no_such_path: No such file or directory", totals + "0 0 0 3 2"},
                 2,
                 "quarnel: T/A.EXE?: No such file or directory\nquarnel:  T/B.EXE: No such file or "
                 "directory\nquarnel: T/C.EXE : No such file or directory\n",
                 "T/A.EXE\r\r\n T/B.EXE\nT/C.EXE \n"},
        JsonCase{"cr_kept_with_null",
                 {"--json", "-a", "--null", "--files-from=-"},
                 "",
                 {error + "T/A.EXE\r no_such_path: No such file or directory", infected + "T/B.EXE",
                  totals + "1 1 0 1 2"},
                 2,
                 "quarnel: T/A.EXE?: No such file or directory\n",
                 std::string("T/A.EXE\r\0T/B.EXE\0", 17)}),
    [](const ::testing::TestParamInfo<JsonCase>& p) { return std::string(p.param.name); });

// A name that is not UTF-8 keeps its exact bytes in path_b64.
TEST(Json, ANameThatIsNotUtf8KeepsItsBytes) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "\xff\xfe.EXE", qtest::infected_image(0));
    testsupport::RunOptions options;
    options.args = {"-r", "select(.type == \"infected\") | .path + \" \" + .path_b64"};
    options.input = qtest::run({"--json", "."}, dir.path()).out;
    // "./" "\xff\xfe" ".EXE" in base64, and U+FFFD for each byte that is no character.
    EXPECT_EQ(testsupport::run_program("/usr/bin/jq", options).out, "./\uFFFD\uFFFD.EXE Li///i5FWEU=\n");
}

// A list holds a directory (walked with the run's options), files, a path
// that names nothing (said, status 2 at the end, the run goes on), names with
// a blank, a control character and, NUL-separated, a newline.
TEST(FilesFrom, EachPathAsIfTyped) {
    testsupport::TempDir dir;
    plant(dir);
    testsupport::write_bytes(dir / "my prog.EXE", qtest::infected_image(0));
    testsupport::write_bytes(dir / "tab\tx.EXE", qtest::infected_image(0));
    testsupport::write_bytes(dir / "new\nline.EXE", qtest::infected_image(0));
    const std::vector<std::string> paths = {"T/S", "my prog.EXE", "NO_SUCH", "tab\tx.EXE", "T/C.EXE"};
    std::string by_lines, by_nul;
    for (const std::string& p : paths) by_lines += p + "\n";
    for (const std::string& p : paths) by_nul += p + std::string(1, '\0');
    by_nul += std::string("new\nline.EXE") + '\0';
    testsupport::write_bytes(dir / "list", fixtures::Bytes(by_lines.begin(), by_lines.end()));

    const std::vector<std::string> expected = {infected + "T/S/D.EXE", infected + "my prog.EXE",
                                               error + "NO_SUCH no_such_path: No such file or directory",
                                               infected + "tab\\tx.EXE"};
    struct Run {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> lines;
    };
    std::vector<std::string> with_newline = expected;
    with_newline.push_back(infected + "new\\nline.EXE");
    with_newline.push_back(totals + "5 4 0 1 2");
    std::vector<std::string> from_file = expected;
    from_file.push_back(totals + "4 3 0 1 2");
    const Run runs[] = {
        {{"--json", "--files-from=list"}, "", from_file},
        {{"--json", "--files-from", "-"}, by_lines, from_file},
        {{"--json", "--null", "--files-from=-"}, by_nul, with_newline},
    };
    for (const Run& run : runs) {
        testsupport::RunOptions options;
        options.args = run.args;
        options.cwd = dir.path();
        options.input = run.input;
        options.input_devnull = run.input.empty();
        const testsupport::RunResult r = testsupport::run_program(testsupport::quarnel_exe(), options);
        std::vector<std::string> lines = parsed(r.out);
        EXPECT_EQ(lines, run.lines) << run.args[1];
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "quarnel: NO_SUCH: No such file or directory\n");
    }

    // Without --json: the usual report, one set of counts, and 2 for the path
    // that names nothing; a list that cannot be read is said the same way.
    const testsupport::RunResult text = qtest::run({"-s", "--files-from=list"}, dir.path());
    EXPECT_EQ(text.out, qtest::infected("T/S/D.EXE") + qtest::infected("my prog.EXE") + qtest::infected("tab?x.EXE") +
                            qtest::closing(4, 3, 0));
    EXPECT_EQ(text.status, 2);
    const testsupport::RunResult no_list = qtest::run({"--files-from=NO_LIST"}, dir.path());
    EXPECT_EQ(no_list.err, qtest::banner() + "quarnel: NO_LIST: No such file or directory\n");
    EXPECT_EQ(no_list.status, 2);
}

// The README's form: find's NUL-separated list cut into chunks of records by
// GNU parallel, one quarnel per chunk reading it on standard input. The merged
// lines name every infected file exactly once, and a totals line ends each job.
TEST(FilesFrom, SplitAcrossJobsByGnuParallel) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "archive");
    std::map<std::string, int> infected_paths;
    for (int i = 0; i < 40; ++i) {
        const std::string sub = "archive/d" + std::to_string(i % 5);
        if (i < 5) qtest::mkdir(dir / sub);
        const std::string bad = sub + "/prog " + std::to_string(i) + ".dll";
        testsupport::write_bytes(dir / bad, qtest::infected_image(i % 2));
        infected_paths[bad] = 0;
        testsupport::write_bytes(dir / (sub + "/ok" + std::to_string(i) + ".exe"), qtest::clean_image());
    }
    testsupport::RunOptions options;
    options.args = {"-c",
                    "find archive -type f -print0 | parallel --will-cite --pipe --recend '\\0' -N 7 '" +
                        testsupport::quarnel_exe() + "' --json -a --null --files-from=- > merged; cat merged"};
    options.cwd = dir.path();
    options.input_devnull = true;
    const testsupport::RunResult r = testsupport::run_program("/bin/sh", options);
    ASSERT_NE(r.status, 127) << r.err;
    unsigned jobs = 0;
    unsigned begins = 1;  // the first is taken off by parsed()
    for (const std::string& line : parsed(r.out)) {
        if (line.rfind(totals, 0) == 0) ++jobs;
        else if (line == "type,program,schema,arguments,started quarnel") ++begins;
        else if (line.rfind(infected, 0) == 0) ++infected_paths.at(line.substr(infected.size()));
        else ADD_FAILURE() << line;
    }
    for (const auto& [path, times] : infected_paths) EXPECT_EQ(times, 1) << path;
    EXPECT_EQ(jobs, 12u);  // 80 paths in chunks of 7
    EXPECT_EQ(begins, 12u);  // each run of the merged report begins with its own record
}

}  // namespace
