// Crashes: each program is killed (SIGKILL, through the seam) just before
// each write and each sync of a cleaning, one run per point, as a crash, an
// out-of-memory kill or a power cut would stop it. After every kill the file
// must be untouched, cleaned, or (Dervane) still infected with the header
// area whole, so that a rerun of the same command cleans it; the rerun must
// then give the cleaned bytes (Dervane: the original program, byte for byte).
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sstream>
#include <tuple>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::file_state;

// Real programs with no, one and several fragment sections, and one with a
// fragment in every section that can take one.
const std::vector<Infected>& crash_fixtures() {
    static const std::vector<Infected> list = [] {
        std::vector<Infected> out;
        const struct {
            const char* host;
            unsigned fragments;
            int sequence;
        } wanted[] = {{"console", 0, 0}, {"sections", 1, 1}, {"sections", 3, 0}, {"gui", 2, 1}};
        for (const auto& w : wanted)
            if (auto f = infected_host(w.host, w.fragments, w.sequence)) out.push_back(std::move(*f));
        const std::string sections = fixtures::mingw_host("sections");
        if (!sections.empty()) {
            const auto every = fixtures::slack_sections(testsupport::read_bytes(sections)).size();
            if (auto f = infected_host("sections", static_cast<unsigned>(every), 0)) out.push_back(std::move(*f));
        }
        return out;
    }();
    return list;
}
constexpr int fixture_slots = 5;

using State = CrashState;

struct CrashRun {
    Program program;
    const Infected& fixture;
    testsupport::TempDir tmp;
    std::string dir = tmp / "tree";
    std::string file = dir + "/PROGRAM.EXE";

    CrashRun(Program p, const Infected& f) : program(p), fixture(f) { testsupport::make_dirs(dir); }

    const Bytes& cleaned() const { return program == Program::quarnel ? fixture.quarnel_cleaned : fixture.clean; }

    std::map<std::string, std::uint64_t> count_calls() {
        plant(file, fixture.infected, 0644);
        const std::string counts = tmp / "counts";
        Launch launch = cleaning_run(program, seam_exe(program), dir);
        launch.env = {{"FAULT_COUNTS", counts}};
        Watched w(launch);
        w.wait();
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program)) << w.status_text();
        EXPECT_EQ(file_state(file).bytes, cleaned()) << "the run without a kill does not clean";
        return read_counts(counts);
    }

    // Whether a detecting run reports the file as infected.
    bool found_infected() {
        Watched w(detecting_run(program, plain_exe(program), dir));
        w.wait();
        return report_for(program, w.out(), file).infected;
    }

    State classify() {
        const Bytes now = file_state(file).bytes;
        if (now == fixture.infected) return State::untouched;
        if (now == cleaned()) return State::cleaned;
        return found_infected() ? State::still_infected : State::broken;
    }

    // Killed before the nth call of op; returns the state the kill left, and
    // checks that a rerun of the same command finishes the job.
    State kill_at(const std::string& op, std::uint64_t nth) {
        plant(file, fixture.infected, 0644);
        const std::string plan = op + ":" + std::to_string(nth) + ":kill";
        Launch launch = cleaning_run(program, seam_exe(program), dir);
        launch.env = {{"FAULT_PLAN", plan}};
        Watched w(launch);
        w.wait();
        SCOPED_TRACE(std::string(program_name(program)) + " on " + fixture.label + " killed before " + plan);
        EXPECT_EQ(w.term_signal(), SIGKILL) << w.status_text() << "\n" << w.out();
        const State state = classify();
        EXPECT_NE(state, State::broken) << "the kill left a file that is neither infected nor cleaned: "
                                        << first_difference(file_state(file).bytes, cleaned());
        // Dervane's zeroing is idempotent: a file left infected is cleaned to
        // the original bytes; a cleaned file is left as it is.
        Watched again(cleaning_run(program, plain_exe(program), dir));
        again.wait();
        EXPECT_TRUE(again.exited_normally() && again.exit_code() == completed_status(program))
            << again.status_text();
        EXPECT_EQ(file_state(file).bytes, cleaned())
            << "the rerun after the kill (" << crash_state_name(state) << ") does not give the cleaned bytes: "
            << first_difference(file_state(file).bytes, cleaned()) << "\n"
            << again.out();
        return state;
    }
};

class Crash : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(Crash, EveryKillPointLeavesAFileThatARerunCleans) {
    const auto [program, slot] = GetParam();
    const auto& list = crash_fixtures();
    if (static_cast<std::size_t>(slot) >= list.size()) GTEST_SKIP() << "no such fixture (mingw missing?)";
    CrashRun run(program, list[static_cast<std::size_t>(slot)]);
    const auto counts = run.count_calls();

    std::map<State, unsigned> tally;
    const unsigned points = reliability::kill_at_each_write_and_sync(counts, [&](const char* op, std::uint64_t k) {
        ++tally[run.kill_at(op, k)];
        return true;
    });
    std::ostringstream line;
    line << "[ crash    ] " << program_name(program) << " " << run.fixture.label << ": " << points << " kill points:";
    for (const auto& [state, n] : tally) line << " " << n << " " << crash_state_name(state) << ";";
    std::cout << line.str() << "\n";
    EXPECT_EQ(tally[State::broken], 0u);
    if (program == Program::quarnel) {
        EXPECT_EQ(tally[State::still_infected], 0u) << "one write: all or nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Crash,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Range(0, fixture_slots)),
                         [](const auto& param_info) {
                             return std::string(program_name(std::get<0>(param_info.param))) + "_" +
                                    std::to_string(std::get<1>(param_info.param));
                         });

}  // namespace
}  // namespace reliability
