// Interruption: SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to each program, and
// its output pipe closed, at many points of a cleaning run over a tree of
// infected files: between files and in the middle of a file's cleaning (the
// program caught in a slowed call of the seam). The run ends once the file in
// hand is finished and put back: every file is either untouched or wholly
// cleaned, in walk order, the file in hand has its mode and times back, and
// the exit status is 128 plus the signal number. In a terminal the key mode
// and the colours are put back too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <sstream>
#include <tuple>

#include "harness.h"
#include "support/file_state.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;
using testsupport::same_times;

constexpr unsigned delay_ms = 600;
constexpr int close_output = 0;  // in place of a signal: the reader of the output goes away

const Infected* interruption_fixture() {
    static const Infected f = infected_sample("console", 1, 0);
    return &f;
}

// n identical infected files F1.EXE ... in one directory, walked in that order.
struct Row {
    testsupport::TempDir tmp;
    std::string dir = tmp / "row";
    std::vector<std::string> files;
    unsigned mode;

    Row(Program p, unsigned n) : mode(p == Program::dervane ? 0454u : 0640u) {
        testsupport::make_dirs(dir);
        for (unsigned i = 1; i <= n; ++i) files.push_back(dir + "/F" + std::to_string(i) + ".EXE");
    }
    void plant_all(const Infected& f) const {
        for (const std::string& path : files) plant(path, f.infected, mode);
    }
};

std::map<std::string, std::uint64_t> counted_run(Program p, const Row& row, const Infected& f) {
    row.plant_all(f);
    const std::string counts = row.tmp / "counts";
    Launch launch = cleaning_run(p, seam_exe(p), row.dir);
    launch.env = {{"FAULT_COUNTS", counts}};
    Watched w(launch);
    w.wait();
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(p)) << w.status_text() << "\n" << w.out();
    return read_counts(counts);
}

// A call of the seam that belongs to one file of the row.
struct Point {
    std::string op;
    std::uint64_t nth;
    unsigned file;  // 1-based index of the file in hand
    std::string what;
};

// The calls per file and before the first file, from runs over one and two files.
std::vector<Point> points_of(Program p, const Infected& f) {
    Row one(p, 1), two(p, 2);
    const auto c1 = counted_run(p, one, f);
    const auto c2 = counted_run(p, two, f);
    auto per_file = [&](const std::string& op) -> std::uint64_t {
        const auto a = c1.find(op), b = c2.find(op);
        const std::uint64_t n1 = a == c1.end() ? 0 : a->second, n2 = b == c2.end() ? 0 : b->second;
        return n2 > n1 ? n2 - n1 : 0;
    };
    auto before = [&](const std::string& op) -> std::uint64_t {
        const auto a = c1.find(op);
        return (a == c1.end() ? 0 : a->second) - per_file(op);
    };
    std::vector<Point> points;
    // Between files: the first open of files 2, 3 and 4, after 1, 2 and 3 files.
    if (const std::uint64_t n = per_file("open")) {
        for (unsigned k = 2; k <= 4; ++k) {
            points.push_back({"open", before("open") + (k - 1) * n + 1, k, "after " + std::to_string(k - 1) + " files"});
        }
    }
    // In the middle of the second file: its first and last write, its first
    // read, its sync, and the putting back of its times and mode.
    for (const char* op : {"read", "write", "sync", "flush", "set_time", "set_attributes", "close"}) {
        const std::uint64_t n = per_file(op);
        if (n == 0) continue;
        const std::uint64_t first = before(op) + n + 1;
        points.push_back({op, first, 2, std::string("first ") + op + " of file 2"});
        if (std::string(op) == "write" && n > 1) points.push_back({op, first + n - 1, 2, "last write of file 2"});
    }
    return points;
}

std::string signal_label(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "output_closed";
    }
}

class Interruption : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(Interruption, EndsAfterTheFileInHandWithEveryFileWhole) {
    const auto [program, sig] = GetParam();
    const Infected* f = interruption_fixture();
    ASSERT_NE(f, nullptr);
    const Bytes& cleaned = program == Program::quarnel ? f->quarnel_cleaned : f->clean;
    const std::vector<Point> points = points_of(program, *f);
    ASSERT_FALSE(points.empty()) << "no calls counted";
    ASSERT_FALSE(HasFailure());

    const unsigned n_files = 5;
    const int expected_status = 128 + (sig == close_output ? SIGPIPE : sig);
    for (const Point& point : points) {
        Row row(program, n_files);
        row.plant_all(*f);
        std::vector<FileState> planted;
        for (const std::string& path : row.files) planted.push_back(file_state(path));

        const std::string plan = point.op + ":" + std::to_string(point.nth) + ":delay:" + std::to_string(delay_ms);
        Launch launch = cleaning_run(program, seam_exe(program), row.dir);
        launch.env = {{"FAULT_PLAN", plan}};
        Watched w(launch);
        const bool caught = w.wait_until_delayed();
        if (sig == close_output) {
            w.close_output();
        } else {
            w.signal(sig);
        }
        w.wait();

        std::ostringstream where;
        where << program_name(program) << ", " << signal_label(sig) << " at " << point.what << " (FAULT_PLAN=\""
              << plan << "\")\n--- stdout ---\n"
              << w.out() << "\n--- stderr ---\n"
              << w.err();
        SCOPED_TRACE(where.str());
        ASSERT_TRUE(caught) << "the program never reached the slowed call";
        EXPECT_TRUE(w.exited_normally()) << w.status_text() << ": the signal was not handled";
        EXPECT_EQ(w.exit_code(), expected_status);

        // Cleaned files come first in walk order, then untouched ones; the
        // file in hand is finished before the run ends.
        bool untouched_seen = false;
        for (unsigned i = 0; i < n_files; ++i) {
            const FileState after = file_state(row.files[i]);
            SCOPED_TRACE(row.files[i] + ": " + describe(after));
            const bool is_cleaned = after.bytes == cleaned;
            const bool is_untouched = after.bytes == f->infected;
            EXPECT_TRUE(is_cleaned || is_untouched) << "a file was left half cleaned";
            if (is_cleaned) {
                EXPECT_FALSE(untouched_seen) << "a file was cleaned after one that was skipped";
            }
            untouched_seen = untouched_seen || is_untouched;
            const unsigned index = i + 1;
            if (index < point.file) {
                EXPECT_TRUE(is_cleaned) << "a file before the one in hand is not cleaned";
            }
            if (index == point.file && point.op != "open") {
                EXPECT_TRUE(is_cleaned) << "the file in hand was not finished";
            }
            if (index > point.file && sig != close_output) {
                EXPECT_TRUE(is_untouched) << "the run went on past the file in hand";
            }
            EXPECT_EQ(after.mode, planted[i].mode) << "mode not put back";
            if (program == Program::dervane) {
                EXPECT_TRUE(same_times(after, planted[i])) << "times not put back: planted " << describe(planted[i]);
            }
        }
        if (HasFailure()) break;
    }
    std::cout << "[ signals  ] " << program_name(program) << " " << signal_label(sig) << ": sent at " << points.size()
              << " points\n";
}

std::string interruption_name(const ::testing::TestParamInfo<std::tuple<Program, int>>& info) {
    return std::string(program_name(std::get<0>(info.param))) + "_" + signal_label(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, close_output)),
                         interruption_name);

// ---- in a terminal ---------------------------------------------------------------------

// The keys that make the terminal send a signal, or empty for kill(2).
std::string key_for(int sig) {
    if (sig == SIGINT) return "\x03";
    if (sig == SIGQUIT) return "\x1c";
    return "";
}

// The last SGR sequence of a transcript, or "" when there is none.
std::string last_colour_sequence(const std::string& t) {
    const std::size_t at = t.rfind("\x1b[");
    if (at == std::string::npos) return "";
    std::size_t end = at + 2;
    while (end < t.size() && ((t[end] >= '0' && t[end] <= '9') || t[end] == ';')) ++end;
    return end < t.size() ? t.substr(at, end - at + 1) : "";
}

class TerminalInterruption : public ::testing::TestWithParam<std::tuple<Program, int>> {};

// In the middle of a write of the second file, from the terminal's own keys
// (Ctrl-C, Ctrl-\) or from kill: the terminal is left as it was found.
TEST_P(TerminalInterruption, PutsTheTerminalBack) {
    const auto [program, sig] = GetParam();
    const Infected* f = interruption_fixture();
    ASSERT_NE(f, nullptr);
    const Bytes& cleaned = program == Program::quarnel ? f->quarnel_cleaned : f->clean;
    Point write_point;
    for (const Point& p : points_of(program, *f)) {
        if (p.op == "write") {
            write_point = p;
            break;
        }
    }
    ASSERT_FALSE(write_point.op.empty()) << "no write counted";

    Row row(program, 3);
    row.plant_all(*f);
    const FileState planted = file_state(row.files[1]);
    const Launch plain = cleaning_run(program, seam_exe(program), row.dir);
    testsupport::RunOptions options;
    options.args = plain.args;
    options.input = plain.input.value_or("");
    options.env = {{"FAULT_PLAN", "write:" + std::to_string(write_point.nth) + ":delay:" + std::to_string(delay_ms)}};
    testsupport::PtySession session(seam_exe(program), options);
    const pid_t pid = only_child();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until_sleeping(pid)) << session.transcript();
    if (key_for(sig).empty()) {
        session.kill_signal(sig);
    } else {
        session.send(key_for(sig));
    }
    const int status = session.wait_exit();
    SCOPED_TRACE(session.transcript());
    EXPECT_EQ(status, 128 + sig);
    EXPECT_TRUE(session.terminal_is_canonical_with_echo()) << "the key mode was not put back";
    if (program == Program::dervane) {
        EXPECT_EQ(last_colour_sequence(session.transcript()), "\x1b[0m");
    }
    const FileState after = file_state(row.files[1]);
    EXPECT_EQ(first_difference(after.bytes, cleaned), "") << "the file in hand was not finished";
    EXPECT_EQ(after.mode, planted.mode);
    if (program == Program::dervane) {
        EXPECT_TRUE(same_times(after, planted));
    }
    EXPECT_EQ(first_difference(file_state(row.files[2]).bytes, f->infected), "") << "the run went on";
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalInterruption,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT)),
                         interruption_name);

// A signal while Dervane waits for the answer to "Disinfect ( Y/N )?" is a no:
// the file stays as it was, and the run ends with the terminal put back.
TEST(PromptInterruption, SignalDuringTheQuestionCleansNothing) {
    const Infected* f = interruption_fixture();
    ASSERT_NE(f, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_label(sig));
        Row row(Program::dervane, 2);
        row.plant_all(*f);
        const FileState planted = file_state(row.files[0]);
        testsupport::RunOptions options;
        options.args = {row.dir, "/PROMPT"};
        options.input = "x";
        testsupport::PtySession session(testsupport::dervane_exe(), options);
        ASSERT_TRUE(session.wait_for("Disinfect ( Y/N )?")) << session.transcript();
        if (key_for(sig).empty()) {
            session.kill_signal(sig);
        } else {
            session.send(key_for(sig));
        }
        EXPECT_EQ(session.wait_exit(), 128 + sig) << session.transcript();
        EXPECT_TRUE(session.terminal_is_canonical_with_echo());
        const FileState after = file_state(row.files[0]);
        EXPECT_EQ(first_difference(after.bytes, f->infected), "") << "cleaned although the question was not answered";
        EXPECT_EQ(after.mode, planted.mode);
        EXPECT_TRUE(same_times(after, planted)) << describe(after) << " planted " << describe(planted);
        EXPECT_EQ(first_difference(file_state(row.files[1]).bytes, f->infected), "");
    }
}

// With the reader of its output gone, a long run stops soon after (the report
// of each cleaning is written out before the next cleaning), not at the end
// of the tree, and says so by its status. The first output is Quarnel's
// report of A1, Dervane's screen before its key wait: Quarnel cleans A2 before
// it sees the pipe closed, Dervane A1, and A2 only when it was done before
// the pipe was.
class OutputClosed : public ::testing::TestWithParam<Program> {};

TEST_P(OutputClosed, LongRunStopsWithTheFileInHandFinished) {
    const Program program = GetParam();
    {
        const Infected* f = interruption_fixture();
        ASSERT_NE(f, nullptr);
        const Bytes& cleaned = program == Program::quarnel ? f->quarnel_cleaned : f->clean;
        testsupport::TempDir tmp;
        const std::string dir = tmp / "long";
        testsupport::make_dirs(dir);
        // Infected files first and last, many small files that are no
        // programs between them: enough lines to fill the output buffer many
        // times. Into a pipe Quarnel writes no progress line, so its fillers are
        // read-only: each is said as a file it cannot open for writing.
        const std::vector<std::string> first = {dir + "/A1.EXE", dir + "/A2.EXE"};
        const std::vector<std::string> last = {dir + "/Z1.EXE", dir + "/Z2.EXE"};
        for (const auto& p : first) plant(p, f->infected, 0640);
        for (const auto& p : last) plant(p, f->infected, 0640);
        // Dervane's log names only the files that keep a line: its fillers
        // are infected too, so that each of them writes one.
        const Bytes not_a_program = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
        const Bytes& filler = program == Program::quarnel ? not_a_program : f->infected;
        for (int i = 0; i < (program == Program::quarnel ? 6000 : 3000); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/M%05d.EXE", i);
            testsupport::write_bytes(dir + name, filler);
            if (program == Program::quarnel) ::chmod((dir + name).c_str(), 0444);
        }
        Watched w(cleaning_run(program, plain_exe(program), dir));
        ASSERT_TRUE(w.wait_for_output(1)) << w.status_text() << w.err();
        w.close_output();
        w.wait();
        EXPECT_TRUE(w.exited_normally()) << w.status_text();
        EXPECT_EQ(w.exit_code(), 128 + SIGPIPE);
        EXPECT_EQ(first_difference(file_state(first[0]).bytes, cleaned), "") << first[0];
        const Bytes second = file_state(first[1]).bytes;
        if (program == Program::quarnel || second != f->infected) {
            EXPECT_EQ(first_difference(second, cleaned), "") << first[1];
        }
        for (const auto& p : last) EXPECT_EQ(first_difference(file_state(p).bytes, f->infected), "") << p << ": the run did not stop";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputClosed, ::testing::Values(Program::quarnel, Program::dervane),
                         [](const ::testing::TestParamInfo<Program>& p) { return program_name(p.param); });

}  // namespace
}  // namespace reliability
