// Dervane's cleanings into copies (--output-dir) and with backups
// (--backup-dir) under crashes and failing calls, through its seam build:
// killed (SIGKILL) before each write, each sync and each rename of a run, and
// run once for every platform call with that one call failing (reads and
// writes also moving fewer bytes, writes also failing from there on).
// Into copies: the copy's name holds nothing or the whole original program,
// nothing else is left under the folder but after a kill its temporary file,
// the source keeps its bytes, mode and times, and a copy not written is said.
// With backups: the backup's name holds nothing or the whole file as it was,
// no byte of the file is written before its backup is whole at its name, and
// the file is the infected input, cleaned, or (after a kill among the
// fragments) still infected so that a rerun cleans it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <tuple>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;

enum class Mode { output, backup };

const char* mode_name(Mode m) { return m == Mode::output ? "output_dir" : "backup_dir"; }
void PrintTo(Mode m, std::ostream* os) { *os << mode_name(m); }

// Real programs with no fragment section and with several.
const std::vector<Infected>& fixtures_used() {
    static const std::vector<Infected> list = [] {
        std::vector<Infected> out;
        if (auto f = infected_host("console", 0, 1)) out.push_back(std::move(*f));
        if (auto f = infected_host("sections", 3, 0)) out.push_back(std::move(*f));
        return out;
    }();
    return list;
}
constexpr int fixture_slots = 2;

struct CopyRun {
    Mode mode;
    const Infected& fixture;
    testsupport::TempDir tmp;
    std::string file = tmp / "tree/PROGRAM.EXE";  // as the walk names it: "tree/PROGRAM.EXE"
    std::string folder = tmp / "copies";
    std::string copy = tmp / "copies/tree/PROGRAM.EXE";
    // A read-only file for the backups: its backup keeps the mode it had.
    unsigned file_mode() const { return mode == Mode::output ? 0640u : 0444u; }
    FileState planted;

    CopyRun(Mode m, const Infected& f) : mode(m), fixture(f) {
        testsupport::make_dirs(tmp / "tree");
        reset();
    }

    void reset() {
        std::filesystem::remove_all(folder);
        plant(file, fixture.infected, file_mode());
        planted = file_state(file);
    }

    Launch launch(const std::string& exe, const std::string& dir) const {
        Launch l = cleaning_run(Program::dervane, exe, "tree");
        l.cwd = tmp.path();
        l.args.push_back(std::string(mode == Mode::output ? "--output-dir=" : "--backup-dir=") + dir);
        return l;
    }

    // What the copy's name holds: nothing, or what it must hold whole.
    void expect_copy_whole_or_absent(bool& present) const {
        const FileState c = file_state(copy);
        present = c.exists;
        if (!c.exists) return;
        const Bytes& want = mode == Mode::output ? fixture.clean : fixture.infected;
        EXPECT_EQ(first_difference(c.bytes, want), "") << "the copy's name holds a partial or wrong copy";
        EXPECT_EQ(c.mode, file_mode());
        EXPECT_EQ(c.mtime_sec, planted.mtime_sec);
        EXPECT_EQ(c.mtime_nsec, planted.mtime_nsec);
    }

    std::string copy_said() const { return "Virus Removed successfully; cleaned copy written to copies/tree/PROGRAM.EXE "; }

    std::map<std::string, std::uint64_t> count_calls() {
        reset();
        const std::string counts = tmp / "counts";
        Launch l = launch(seam_exe(Program::dervane), "copies");
        l.env = {{"FAULT_COUNTS", counts}};
        Watched w(l);
        w.wait();
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == 1) << w.status_text();
        bool present = false;
        expect_copy_whole_or_absent(present);
        EXPECT_TRUE(present) << "the run without a fault wrote no copy\n" << w.out();
        EXPECT_EQ(file_state(file).bytes, mode == Mode::output ? fixture.infected : fixture.clean);
        return read_counts(counts);
    }
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<Mode, int>>& p) {
    return std::string(mode_name(std::get<0>(p.param))) + "_" + std::to_string(std::get<1>(p.param));
}

// ---- kills -----------------------------------------------------------------------------------

class DervaneCopyCrash : public ::testing::TestWithParam<std::tuple<Mode, int>> {};

TEST_P(DervaneCopyCrash, EveryKillLeavesNoCopyOrAWholeOneAndTheFileAsTheOrderAllows) {
    const auto [mode, slot] = GetParam();
    if (static_cast<std::size_t>(slot) >= fixtures_used().size()) GTEST_SKIP() << "no such fixture (mingw missing?)";
    CopyRun run(mode, fixtures_used()[static_cast<std::size_t>(slot)]);
    const auto counts = run.count_calls();
    ASSERT_GT(counts.count("rename"), 0u) << "the copy's rename is not counted";

    unsigned points = 0, whole = 0;
    const auto kill_at = [&](const std::string& op, std::uint64_t k) {
        ++points;
        run.reset();
        const std::string plan = op + ":" + std::to_string(k) + ":kill";
        SCOPED_TRACE(std::string(mode_name(mode)) + " on " + run.fixture.label + " killed before " + plan);
        Launch l = run.launch(seam_exe(Program::dervane), "copies");
        l.env = {{"FAULT_PLAN", plan}};
        Watched w(l);
        w.wait();
        EXPECT_EQ(w.term_signal(), SIGKILL) << w.status_text() << "\n" << w.out();
        bool present = false;
        run.expect_copy_whole_or_absent(present);
        whole += present ? 1 : 0;
        // Beside the copy's name at most its temporary file, which says what it is.
        for (const std::string& name : testsupport::names_below(run.tmp / "copies/tree")) {
            if (name != "PROGRAM.EXE") {
                EXPECT_EQ(name.rfind(".PROGRAM.EXE.partial-", 0), 0u) << name;
            }
        }
        const FileState now = file_state(run.file);
        if (mode == Mode::output) {
            EXPECT_TRUE(now.bytes == run.fixture.infected) << "the source changed";
            EXPECT_EQ(now.mode, run.planted.mode);
            EXPECT_TRUE(testsupport::same_times(now, run.planted)) << "the source's times changed";
        } else if (!present) {
            // Not one byte of the file before its backup is whole at its name.
            EXPECT_TRUE(now.bytes == run.fixture.infected) << "the file was written before its backup was kept";
        } else {
            // Cleaned, untouched, or stopped among the fragments with the
            // header area whole: a detecting run still finds it.
            if (now.bytes != run.fixture.infected && now.bytes != run.fixture.clean) {
                Watched found(detecting_run(Program::dervane, plain_exe(Program::dervane), run.file));
                found.wait();
                EXPECT_TRUE(report_for(Program::dervane, found.out(), run.file).infected)
                    << "the kill left a file that is neither infected nor cleaned";
            }
        }
        // A rerun (into a folder of its own: a copy there is never replaced)
        // finishes the job.
        Watched again(run.launch(plain_exe(Program::dervane), "again"));
        again.wait();
        EXPECT_TRUE(again.exited_normally()) << again.status_text();
        if (mode == Mode::output) {
            EXPECT_TRUE(file_state(run.tmp / "again/tree/PROGRAM.EXE").bytes == run.fixture.clean) << again.out();
        } else {
            EXPECT_TRUE(file_state(run.file).bytes == run.fixture.clean) << "the rerun does not clean\n" << again.out();
        }
        std::filesystem::remove_all(run.tmp / "again");
        return true;
    };
    kill_at_each_write_and_sync(counts, [&](const char* op, std::uint64_t k) { return kill_at(op, k); });
    for (std::uint64_t k = 1; k <= counts.at("rename"); ++k) kill_at("rename", k);
    std::cout << "[ crash    ] dervane " << mode_name(mode) << " " << run.fixture.label << ": " << points
              << " kill points, " << whole << " left the whole copy\n";
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, DervaneCopyCrash,
                         ::testing::Combine(::testing::Values(Mode::output, Mode::backup), ::testing::Range(0, fixture_slots)),
                         case_name);

// ---- failing calls -------------------------------------------------------------------------

class DervaneCopyFaults : public ::testing::TestWithParam<std::tuple<Mode, int>> {};

TEST_P(DervaneCopyFaults, EachFailingCallLeavesNoCopyOrAWholeOneAndSaysIt) {
    const auto [mode, slot] = GetParam();
    if (static_cast<std::size_t>(slot) >= fixtures_used().size()) GTEST_SKIP() << "no such fixture (mingw missing?)";
    CopyRun run(mode, fixtures_used()[static_cast<std::size_t>(slot)]);
    const auto counts = run.count_calls();
    unsigned runs = 0, written = 0;
    const auto one = [&](const std::string& plan, const std::string& op, bool single) {
        ++runs;
        run.reset();
        Launch l = run.launch(seam_exe(Program::dervane), "copies");
        l.env = {{"FAULT_PLAN", plan}};
        Watched w(l);
        w.wait();
        SCOPED_TRACE(std::string(mode_name(mode)) + " on " + run.fixture.label + " with FAULT_PLAN=\"" + plan +
                     "\"\n--- stdout ---\n" + w.out() + "\n--- stderr ---\n" + w.err());
        bool present = false;
        run.expect_copy_whole_or_absent(present);
        written += present ? 1 : 0;
        // The folder of copies that cannot be had ends the run before anything, said.
        if (w.err().rfind(std::string("dervane: ") + (mode == Mode::output ? "--output-dir" : "--backup-dir") + ": copies: ", 0) == 0) {
            EXPECT_TRUE(w.exited_normally() && w.exit_code() == 2) << w.status_text();
            EXPECT_FALSE(present);
            EXPECT_TRUE(file_state(run.file) == run.planted) << "the file was changed";
            return true;
        }
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == 1) << w.status_text();
        // Nothing else under the folder: a failed copy leaves no temporary file.
        for (const std::string& name : testsupport::names_below(run.tmp / "copies/tree")) EXPECT_EQ(name, "PROGRAM.EXE");
        const FileReport report = report_for(Program::dervane, w.out(), run.file.substr(run.tmp.path().size() + 1));
        const FileState now = file_state(run.file);
        // A listing cut short by a failing call ends the walk before the file
        // (as it always has): nothing is written then.
        const bool said_or_not_reached = report.not_removed || said_unreadable(w.out(), "tree/PROGRAM.EXE") ||
                                         (!report.shown && (op == "find_first" || op == "find_next"));
        if (mode == Mode::output) {
            EXPECT_TRUE(now.bytes == run.fixture.infected) << "the source changed";
            EXPECT_EQ(now.mode, run.planted.mode);
            EXPECT_EQ(now.mtime_sec, run.planted.mtime_sec);
            EXPECT_EQ(now.mtime_nsec, run.planted.mtime_nsec);
            if (present) {
                EXPECT_NE(w.out().find(run.copy_said()), std::string::npos) << "a copy written without a word";
            } else {
                EXPECT_TRUE(said_or_not_reached) << "no copy, and nothing said";
                EXPECT_EQ(w.out().find(run.copy_said()), std::string::npos) << "said written, but no copy is there";
            }
        } else {
            const Whole state = now.bytes == run.fixture.infected ? Whole::infected
                                : now.bytes == run.fixture.clean  ? Whole::cleaned
                                                                  : Whole::neither;
            expect_whole_and_said(Program::dervane, state, report, single);
            if (state != Whole::infected) {
                EXPECT_TRUE(present) << "the file was written without its backup";
            }
            if (!present) {
                EXPECT_TRUE(said_or_not_reached) << "no backup, and nothing said";
            }
        }
        return true;
    };
    const SweepTally tally = sweep_each_call(counts, one);
    for (std::uint64_t k = 1; k <= counts.at("rename"); ++k) one("rename:" + std::to_string(k) + ":fail", "rename", true);
    std::cout << "[ faults   ] dervane " << mode_name(mode) << " " << run.fixture.label << ": " << runs << " runs ("
              << tally.failed << " failed calls, " << tally.shortened << " short, " << tally.failing_on
              << " failing on), " << written << " wrote the copy\n";
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, runs);
}

INSTANTIATE_TEST_SUITE_P(Modes, DervaneCopyFaults,
                         ::testing::Combine(::testing::Values(Mode::output, Mode::backup), ::testing::Range(0, fixture_slots)),
                         case_name);

}  // namespace
}  // namespace reliability
