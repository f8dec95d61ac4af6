// A worker thread that runs out of memory (the seam's worker_memory makes a
// job throw std::bad_alloc where its allocations would): the run ends on the
// walk's thread, in the walk's order, as a lack of memory there ends it:
// "Insufficient memory." said, Quarnel's status 1 (2 with --json), Dervane's
// 2, the JSON lines ending in the error and the totals, Dervane's terminal
// put back as it was. No file is left half cleaned or with another mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support/file_state.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

const Infected& sample() {
    static const Infected f = infected_sample("sections", 2, 0);
    return f;
}

struct Tree {
    testsupport::TempDir tmp;
    std::string dir = tmp / "tree";
    std::vector<std::string> files;
    Tree() {
        testsupport::make_dirs(dir);
        for (int i = 10; i < 30; ++i) {
            files.push_back(dir + "/F" + std::to_string(i) + ".EXE");
            plant(files.back(), sample().infected, 0644);
        }
    }
    // Every file infected as it was or cleaned, never anything between.
    void expect_whole(Program p) const {
        const Bytes& cleaned = p == Program::quarnel ? sample().quarnel_cleaned : sample().clean;
        for (const std::string& f : files) {
            const testsupport::FileState after = testsupport::file_state(f);
            EXPECT_TRUE(after.bytes == sample().infected || after.bytes == cleaned) << f << ": " << describe(after);
            EXPECT_EQ(after.mode, 0644u) << f;
        }
    }
};

// The cleaning run of the seam build with two workers (in place of the one
// job the seam's runs take).
Launch with_workers(Program p, const std::string& dir) {
    Launch launch = cleaning_run(p, seam_exe(p), dir);
    for (std::string& arg : launch.args)
        if (arg == "--jobs=1") arg = "--jobs=2";
    return launch;
}

// The last line of the output, without its line end.
std::string last_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
}

struct Case {
    Program program;
    const char* plan;
};

void PrintTo(const Case& c, std::ostream* os) { *os << program_name(c.program) << " " << c.plan; }

class WorkerMemory : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerMemory, SaidAndTheRunEnds) {
    const Case c = GetParam();
    {
        SCOPED_TRACE("said on standard output");
        Tree tree;
        Launch launch = with_workers(c.program, tree.dir);
        launch.env = {{"FAULT_PLAN", c.plan}};
        Watched w(launch);
        w.wait();
        ASSERT_TRUE(w.exited_normally()) << w.status_text() << "\n" << w.err();
        EXPECT_EQ(w.exit_code(), c.program == Program::quarnel ? 1 : 2);
        EXPECT_EQ(occurrences(w.out(), "Insufficient memory."), 1u) << w.out();
        if (c.program == Program::quarnel) {
            EXPECT_EQ(last_line(w.out()), "Insufficient memory.") << w.out();
        }
        tree.expect_whole(c.program);
    }
    {
        SCOPED_TRACE("--json");
        Tree tree;
        Launch launch = with_workers(c.program, tree.dir);
        launch.args.insert(launch.args.begin(), "--json");
        launch.input.reset();
        launch.env = {{"FAULT_PLAN", c.plan}};
        Watched w(launch);
        w.wait();
        ASSERT_TRUE(w.exited_normally()) << w.status_text() << "\n" << w.err();
        EXPECT_EQ(w.exit_code(), 2);
        EXPECT_EQ(occurrences(w.out(), "\"insufficient_memory\""), 1u) << w.out();
        const std::string totals = last_line(w.out());
        EXPECT_NE(totals.find("\"type\":\"totals\""), std::string::npos) << w.out();
        EXPECT_NE(totals.find("\"status\":2"), std::string::npos) << w.out();
        tree.expect_whole(c.program);
    }
}

INSTANTIATE_TEST_SUITE_P(Seam, WorkerMemory,
                         ::testing::Values(Case{Program::quarnel, "worker_memory:1:fail"},
                                           Case{Program::quarnel, "worker_memory:6:fail"},
                                           Case{Program::dervane, "worker_memory:1:fail"},
                                           Case{Program::dervane, "worker_memory:6:fail"}));

// Dervane on a terminal: the message on the screen, status 2, and the
// terminal's mode after the run as it was before it, whichever of the files
// the failing job held.
TEST(WorkerMemory, DervaneOnATerminalPutsTheTerminalBack) {
    for (const char* plan : {"worker_memory:1:fail", "worker_memory:6:fail"}) {
        SCOPED_TRACE(plan);
        Tree tree;
        testsupport::RunOptions options;
        options.args = {"--jobs=2", tree.dir, "/AUTOCLEAN"};
        options.env = {{"FAULT_PLAN", plan}};
        options.input = "x";
        testsupport::PtySession session(testsupport::dervane_seam_exe(), options);
        EXPECT_EQ(session.wait_exit(), 2) << session.transcript();
        EXPECT_NE(session.transcript().find("Insufficient memory."), std::string::npos) << session.transcript();
        EXPECT_TRUE(session.terminal_mode_as_at_start()) << "the terminal was not put back";
        tree.expect_whole(Program::dervane);
    }
}

}  // namespace
}  // namespace reliability
