// What a script meets when it gets the command line wrong or its report
// cannot be written. A usage error with --json writes nothing but JSON on
// standard output (no totals: nothing was scanned), the reason on standard
// error, and ends with 2; without --json each program answers as it always
// has, an unknown long option named first. A report that cannot be written
// (a full disk, a closed descriptor, a file size limit) is said on standard
// error and ends the run with 2 before the next cleaning; a reader that went
// away ends it with 141, as SIGPIPE would have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::file_state;

const Infected& sample() {
    static const Infected f = *infected_synthetic(3, 1, 0);
    return f;
}

const Bytes& cleaned_for(Program p) { return p == Program::quarnel ? sample().quarnel_cleaned : sample().clean; }

std::string read_text(const std::string& path) {
    const std::vector<std::uint8_t> bytes = testsupport::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// ---- usage errors ----------------------------------------------------------------

const std::string quarnel_banner = "Quarnel v1.0.0 W32.CIH.SPACEFILLER virus scanner.\n\n";
const std::string quarnel_usage = "usage: Quarnel [-s] [-a] [-c] [-i] <dir/file name>\n";
const std::string dervane_usage = "\n\nUsage  :  Dervane <Path> <Options>\n";  // its log form
const std::string huge = "18446744073709551617";
const std::string bad_jobs = "' takes a number of jobs from 1 to 64\n";

struct Usage {
    const char* what;
    Program program;
    std::vector<std::string> args;  // D is a folder with an infected file
    int status;
    std::string err;  // standard error, whole
    std::string out;  // a text standard output holds; with --json it is empty
    bool json = false;
};

void PrintTo(const Usage& u, std::ostream* os) {
    *os << program_name(u.program) << ": " << u.what;
    for (const std::string& a : u.args) *os << " \"" << a << '"';
}

class UsageError : public ::testing::TestWithParam<Usage> {};

TEST_P(UsageError, ToldAsTheFormAsks) {
    const Usage& u = GetParam();
    testsupport::TempDir tmp;
    testsupport::make_dirs(tmp / "D");
    plant(tmp / "D/X.EXE", sample().infected, 0644);
    testsupport::RunOptions options;
    options.args = u.args;
    options.cwd = tmp.path();
    options.input_devnull = true;
    const testsupport::RunResult r = testsupport::run_program(plain_exe(u.program), options);
    EXPECT_EQ(r.status, u.status);
    EXPECT_EQ(r.err, u.err);
    if (u.json) {
        // Every line is JSON (jq reads it), and no totals: nothing was scanned.
        EXPECT_EQ(r.out, "");
        for (const std::string& line : testsupport::parsed_json_lines(r.out, {"scanned"}))
            EXPECT_EQ(line.find("totals"), std::string::npos) << line;
    } else {
        EXPECT_NE(r.out.find(u.out), std::string::npos) << r.out;
    }
    EXPECT_EQ(file_state(tmp / "D/X.EXE").bytes, sample().infected);
}

std::vector<Usage> usage_cases() {
    const Program q = Program::quarnel, d = Program::dervane;
    std::vector<Usage> cases = {
        // Without --json: Quarnel's banner and usage and 1, Dervane's message,
        // usage and 0 (its refusals 2), as ever; an unknown long option is
        // named in the form of GNU programs in both.
        {"unknown option", q, {"--bogus", "D"}, 1, quarnel_banner + "quarnel: unrecognized option '--bogus'\n",
         quarnel_usage},
        {"jobs 0", q, {"--jobs=0", "D"}, 1, quarnel_banner, quarnel_usage},
        {"jobs -1", q, {"--jobs=-1", "D"}, 1, quarnel_banner, quarnel_usage},
        {"jobs x", q, {"--jobs", "x", "D"}, 1, quarnel_banner, quarnel_usage},
        {"jobs huge", q, {"--jobs=" + huge, "D"}, 1, quarnel_banner, quarnel_usage},
        {"no path", q, {}, 1, quarnel_banner, quarnel_usage},
        {"null without a list", q, {"--null", "D"}, 1, quarnel_banner, quarnel_usage},
        {"unknown option", d, {"--bogus", "D"}, 0, "dervane: unrecognized option '--bogus'\n", dervane_usage},
        {"jobs 0", d, {"--jobs=0", "D"}, 0, "dervane: option '--jobs=0" + bad_jobs, dervane_usage},
        {"jobs -1", d, {"--jobs=-1", "D"}, 0, "dervane: option '--jobs=-1" + bad_jobs, dervane_usage},
        {"jobs x", d, {"--jobs", "x", "D"}, 0, "dervane: option '--jobs" + bad_jobs, dervane_usage},
        {"jobs huge", d, {"--jobs=" + huge, "D"}, 0, "dervane: option '--jobs=" + huge + bad_jobs, dervane_usage},
        {"no path: the questions, answered no", d, {}, 0, "", dervane_usage},
        {"null without a list", d, {"--null", "D"}, 2, "dervane: --null is for a list given with --files-from\n", ""},
        // With --json: the reason on standard error alone, and 2.
        {"unknown option", q, {"--json", "--bogus", "D"}, 2, "quarnel: unrecognized option '--bogus'\n", "", true},
        {"unknown option, --json after it", q, {"--bogus", "D", "--json"}, 2,
         "quarnel: unrecognized option '--bogus'\n", "", true},
        {"option twice", q, {"--json", "--json", "D"}, 2, "quarnel: option '--json' given twice or without its value\n",
         "", true},
        {"jobs 0", q, {"--json", "--jobs=0", "D"}, 2, "quarnel: option '--jobs=0" + bad_jobs, "", true},
        {"jobs -1", q, {"--json", "--jobs=-1", "D"}, 2, "quarnel: option '--jobs=-1" + bad_jobs, "", true},
        {"jobs x", q, {"--json", "--jobs", "x", "D"}, 2, "quarnel: option '--jobs" + bad_jobs, "", true},
        {"jobs huge", q, {"--json", "--jobs=" + huge, "D"}, 2, "quarnel: option '--jobs=" + huge + bad_jobs, "", true},
        {"no path", q, {"--json"}, 2, "quarnel: no path given: give a path, or a list with --files-from\n", "", true},
        {"null without a list", q, {"--json", "--null", "D"}, 2,
         "quarnel: --null is for a list given with --files-from\n", "", true},
        {"an unknown short option", q, {"--json", "-x", "D"}, 2,
         "quarnel: give the options -s, -a, -c and -i, each at most once, then one path\n", "", true},
        {"a list and a path", q, {"--json", "--files-from=-", "D"}, 2,
         "quarnel: --files-from takes the paths from its list: give no path argument\n", "", true},
        {"unknown option", d, {"--json", "--bogus", "D"}, 2, "dervane: unrecognized option '--bogus'\n", "", true},
        {"unknown option, --json after it", d, {"--bogus", "D", "--json"}, 2,
         "dervane: unrecognized option '--bogus'\n", "", true},
        {"option twice", d, {"D", "--json", "--json"}, 2,
         "dervane: option '--json' given twice or without its value\n", "", true},
        {"jobs 0", d, {"--json", "--jobs=0", "D"}, 2, "dervane: option '--jobs=0" + bad_jobs, "", true},
        {"jobs -1", d, {"--json", "--jobs=-1", "D"}, 2, "dervane: option '--jobs=-1" + bad_jobs, "", true},
        {"jobs x", d, {"--json", "--jobs", "x", "D"}, 2, "dervane: option '--jobs" + bad_jobs, "", true},
        {"jobs huge", d, {"--json", "--jobs=" + huge, "D"}, 2, "dervane: option '--jobs=" + huge + bad_jobs, "", true},
        {"no path", d, {"--json"}, 2,
         "dervane: --json asks no questions: give a path, or a list with --files-from\n", "", true},
        {"null without a list", d, {"--json", "--null", "D"}, 2,
         "dervane: --null is for a list given with --files-from\n", "", true},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, UsageError, ::testing::ValuesIn(usage_cases()));

// ---- a report that cannot be written ----------------------------------------------------

enum class Sink { full_disk, closed, pipe_without_reader };

struct Unwritable {
    Program program;
    bool json;
    Sink sink;
    bool prompt = false;  // Dervane's /PROMPT, every question answered Y
};

void PrintTo(const Unwritable& u, std::ostream* os) {
    const char* sinks[] = {"/dev/full", "a closed descriptor", "a pipe without its reader"};
    *os << program_name(u.program) << (u.json ? " --json" : "") << (u.prompt ? " /PROMPT" : "") << " into "
        << sinks[static_cast<int>(u.sink)];
}

Launch cleaning(Program p, bool json, const std::string& dir, bool prompt = false) {
    Launch launch = cleaning_run(p, plain_exe(p), dir);
    if (json) launch.args.insert(launch.args.begin(), "--json");
    if (prompt) {
        launch.args.back() = "/PROMPT";
        launch.input = "x" + std::string(8, 'y');
    }
    return launch;
}

// Makes descriptor 1 what the case names, in the child before the program starts.
bool point_output(Sink sink) {
    if (sink == Sink::closed) return ::close(1) == 0;
    if (sink == Sink::full_disk) {
        const int fd = ::open("/dev/full", O_WRONLY);
        return fd >= 0 && ::dup2(fd, 1) == 1 && ::close(fd) == 0;
    }
    int ends[2];
    if (::pipe(ends) != 0) return false;
    return ::close(ends[0]) == 0 && ::dup2(ends[1], 1) == 1 && ::close(ends[1]) == 0;
}

class ReportUnwritable : public ::testing::TestWithParam<Unwritable> {};

// Two infected files: the failure shows when the report of the first
// cleaning is written out, and the second is not cleaned. Dervane's screen
// (not with --json) is written out first, at its key wait: it stops there,
// before it cleans anything.
TEST_P(ReportUnwritable, SaidAndTheRunStops) {
    const Unwritable& u = GetParam();
    testsupport::TempDir tmp;
    testsupport::make_dirs(tmp / "D");
    plant(tmp / "D/A.EXE", sample().infected, 0644);
    plant(tmp / "D/B.EXE", sample().infected, 0644);
    Launch launch = cleaning(u.program, u.json, tmp / "D");
    const Sink sink = u.sink;
    launch.in_child = [sink] { return point_output(sink); };
    Watched w(launch);
    w.wait();
    ASSERT_TRUE(w.exited_normally()) << w.status_text();
    const std::string name = program_name(u.program);
    switch (u.sink) {
    case Sink::full_disk:
        EXPECT_EQ(w.exit_code(), 2);
        EXPECT_NE(w.err().find(name + ": write error: No space left on device\n"), std::string::npos) << w.err();
        break;
    case Sink::closed:
        EXPECT_EQ(w.exit_code(), 2);
        EXPECT_NE(w.err().find(name + ": write error: Bad file descriptor\n"), std::string::npos) << w.err();
        break;
    case Sink::pipe_without_reader:
        EXPECT_EQ(w.exit_code(), 128 + SIGPIPE);
        EXPECT_EQ(w.err().find("write error"), std::string::npos) << w.err();
        break;
    }
    const bool screen_first = u.program == Program::dervane && !u.json;
    EXPECT_EQ(first_difference(file_state(tmp / "D/A.EXE").bytes, screen_first ? sample().infected : cleaned_for(u.program)), "");
    EXPECT_EQ(first_difference(file_state(tmp / "D/B.EXE").bytes, sample().infected), "") << "cleaned after the failure";
}

std::vector<Unwritable> unwritable_cases() {
    std::vector<Unwritable> cases;
    for (Program p : {Program::quarnel, Program::dervane})
        for (bool json : {false, true})
            for (Sink s : {Sink::full_disk, Sink::closed, Sink::pipe_without_reader}) cases.push_back({p, json, s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReportUnwritable, ::testing::ValuesIn(unwritable_cases()));

// The report goes into a file that may not grow past the end of the first
// cleaning's report (a file size limit, EFBIG): the second file is cleaned,
// its report cannot be written, and the third is left as it was. With
// /PROMPT the question for the second file is what cannot be written: it
// counts as unanswered (N), and the second file is left as it was too. A long
// folder name makes that limit lie past the end of the programs themselves,
// whose writes it would refuse too.
class ReportCutShort : public ::testing::TestWithParam<Unwritable> {};

TEST_P(ReportCutShort, NoCleaningAfterTheFailedWrite) {
    const Unwritable& u = GetParam();
    testsupport::TempDir tmp;
    std::string dir = tmp.path();
    for (char c : std::string("longerfolders")) dir += "/" + std::string(200, c);
    auto plant_all = [&dir] {
        testsupport::make_dirs(dir);
        for (const char* f : {"/A.EXE", "/B.EXE", "/C.EXE"}) plant(dir + f, sample().infected, 0644);
    };
    auto run_into = [&](const std::string& report, rlim_t limit) {
        Launch launch = cleaning(u.program, u.json, dir, u.prompt);
        launch.in_child = [report, limit] {
            const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const rlimit size{limit, limit};
            return fd >= 0 && ::dup2(fd, 1) == 1 && ::close(fd) == 0 && ::setrlimit(RLIMIT_FSIZE, &size) == 0;
        };
        Watched w(launch);
        w.wait();
        return std::make_pair(w.exited_normally() ? w.exit_code() : -1, w.err());
    };
    // Where the first cleaning's report ends: before the line that names the second file.
    plant_all();
    ASSERT_EQ(run_into(tmp / "whole", RLIM_INFINITY).first, u.json ? 0 : completed_status(u.program));
    const std::string whole = read_text(tmp / "whole");
    const std::size_t second = whole.find("/B.EXE");
    ASSERT_NE(second, std::string::npos) << whole;
    const std::size_t limit = whole.rfind('\n', second) + 1;
    ASSERT_GE(limit, sample().infected.size()) << "the limit would refuse the cleaning's own writes";

    plant_all();
    const auto [status, err] = run_into(tmp / "cut", limit);
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find(std::string(program_name(u.program)) + ": write error: File too large\n"), std::string::npos)
        << err;
    // The begin record holds the start time, which may tick between the two runs.
    EXPECT_EQ(testsupport::without_begin_record(read_text(tmp / "cut").substr(0, limit)),
              testsupport::without_begin_record(whole.substr(0, limit)));
    EXPECT_EQ(first_difference(file_state(dir + "/A.EXE").bytes, cleaned_for(u.program)), "");
    EXPECT_EQ(first_difference(file_state(dir + "/B.EXE").bytes, u.prompt ? sample().infected : cleaned_for(u.program)),
              "");
    EXPECT_EQ(first_difference(file_state(dir + "/C.EXE").bytes, sample().infected), "") << "cleaned after the failure";
}

INSTANTIATE_TEST_SUITE_P(Table, ReportCutShort,
                         ::testing::Values(Unwritable{Program::quarnel, false, Sink::full_disk},
                                           Unwritable{Program::quarnel, true, Sink::full_disk},
                                           Unwritable{Program::dervane, false, Sink::full_disk},
                                           Unwritable{Program::dervane, true, Sink::full_disk},
                                           Unwritable{Program::dervane, false, Sink::full_disk, true}));

}  // namespace
}  // namespace reliability
