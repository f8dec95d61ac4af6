// Resources: each program holds at most one file open at any moment of a run
// (seen from /proc while the program sleeps in a slowed call of the seam);
// a full run leaves nothing for the sanitizers to report; and, where
// valgrind is installed, a full run of the plain build has no memory error,
// no leak and no descriptor left open at exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::file_state;

const Infected& sample() {
    static const Infected f = infected_sample("sections", 2, 0);
    return f;
}

// A small tree of every kind of file a run meets: infected (one read-only),
// clean programs, files that are no programs, a hidden file and directory,
// and a subdirectory.
struct MixedTree {
    testsupport::TempDir tmp;
    std::string dir = tmp / "mixed";
    MixedTree() {
        testsupport::make_dirs(dir + "/sub/deeper");
        testsupport::make_dirs(dir + "/.hidden");
        plant(dir + "/A.EXE", sample().infected, 0644);
        plant(dir + "/B.EXE", sample().clean, 0644);
        plant(dir + "/README.EXE", Bytes{'h', 'e', 'l', 'l', 'o'}, 0644);
        plant(dir + "/.secret.EXE", sample().infected, 0644);
        plant(dir + "/sub/C.EXE", sample().infected, 0444);
        plant(dir + "/sub/deeper/D.EXE", sample().infected, 0644);
        plant(dir + "/sub/deeper/E.EXE", sample().clean, 0644);
        plant(dir + "/.hidden/F.EXE", sample().infected, 0644);
    }
};

class Resources : public ::testing::TestWithParam<Program> {
protected:
    Program program() const { return GetParam(); }
};

TEST_P(Resources, AtMostOneFileOpenAtAnyCall) {
    MixedTree tree;
    const std::string counts_file = tree.tmp / "counts";
    {
        Launch launch = cleaning_run(program(), seam_exe(program()), tree.dir);
        launch.env = {{"FAULT_COUNTS", counts_file}};
        Watched w(launch);
        w.wait();
        ASSERT_TRUE(w.exited_normally()) << w.status_text();
    }
    const auto counts = read_counts(counts_file);
    ASSERT_FALSE(counts.empty());

    unsigned looked = 0;
    std::size_t most = 0;
    for (const std::string& op : seam_ops()) {
        const auto it = counts.find(op);
        const std::uint64_t n = it == counts.end() ? 0 : it->second;
        for (std::uint64_t k = 1; k <= n; ++k) {
            MixedTree fresh;
            Launch launch = cleaning_run(program(), seam_exe(program()), fresh.dir);
            // The delay only holds the program still while the test looks;
            // the run is then ended (its completion is tested elsewhere).
            const std::string plan = op + ":" + std::to_string(k) + ":delay:20000";
            launch.env = {{"FAULT_PLAN", plan}};
            Watched w(launch);
            ASSERT_TRUE(w.wait_until_delayed()) << plan << ": the slowed call never came";
            const std::vector<std::string> open = w.open_regular_files();
            ++looked;
            most = std::max(most, open.size());
            std::string list;
            for (const auto& f : open) list += "\n  " + f;
            EXPECT_LE(open.size(), 1u) << plan << ": more than one file open:" << list;
            w.signal(SIGKILL);
            w.wait();
            if (HasFailure()) return;
        }
    }
    std::cout << "[ open     ] " << program_name(program()) << ": looked at " << looked
              << " calls, at most " << most << " file open\n";
}

// Runs over the mixed tree in every mode, by the program the build made. In
// the sanitizer build the sanitizers check each run, LeakSanitizer at its end.
TEST_P(Resources, FullRunsLeaveNothingToReport) {
    for (const bool clean : {false, true}) {
        MixedTree tree;
        const Launch launch = clean ? cleaning_run(program(), plain_exe(program()), tree.dir)
                                    : detecting_run(program(), plain_exe(program()), tree.dir);
        Watched w(launch);
        w.wait();
        SCOPED_TRACE(std::string(clean ? "cleaning" : "detecting") + " run\n" + w.err());
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program())) << w.status_text();
        for (const char* word : {"LeakSanitizer", "AddressSanitizer", "runtime error:"}) {
            EXPECT_EQ(w.err().find(word), std::string::npos) << word;
        }
        if (clean) {
            EXPECT_EQ(first_difference(file_state(tree.dir + "/sub/deeper/D.EXE").bytes,
                                       program() == Program::quarnel ? sample().quarnel_cleaned : sample().clean),
                      "");
        }
    }
}

std::string valgrind_path() {
    for (const char* p : {"/usr/bin/valgrind", "/usr/local/bin/valgrind"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

TEST_P(Resources, ValgrindFindsNoErrorLeakOrOpenDescriptor) {
    if (sanitized_build()) GTEST_SKIP() << "valgrind does not run sanitized programs";
    const std::string valgrind = valgrind_path();
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
    MixedTree tree;
    const std::string log = tree.tmp / "valgrind.log";
    const Launch plain = cleaning_run(program(), plain_exe(program()), tree.dir);
    Launch launch = plain;
    launch.exe = valgrind;
    launch.args = {"--quiet", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                   "--errors-for-leak-kinds=definite,indirect,possible", "--track-fds=yes", "--log-file=" + log,
                   plain_exe(program())};
    launch.args.insert(launch.args.end(), plain.args.begin(), plain.args.end());
    Watched w(launch);
    w.wait();
    const Bytes log_bytes = testsupport::read_bytes(log);
    const std::string report(log_bytes.begin(), log_bytes.end());
    SCOPED_TRACE(report);
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program())) << w.status_text();
    EXPECT_EQ(report.find("Invalid "), std::string::npos);
    EXPECT_EQ(report.find("uninitialised"), std::string::npos);
    EXPECT_EQ(report.find("definitely lost"), std::string::npos);
    // --track-fds lists every descriptor open at exit beyond the three
    // standard ones; those the test process handed down do not count.
    for (std::size_t at = report.find("Open file descriptor"); at != std::string::npos;
         at = report.find("Open file descriptor", at + 1)) {
        const std::size_t next = report.find("Open file descriptor", at + 1);
        const std::string block = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_NE(block.find("<inherited from parent>"), std::string::npos) << "left open at exit: " << block;
    }
    EXPECT_EQ(first_difference(file_state(tree.dir + "/sub/deeper/D.EXE").bytes,
                               program() == Program::quarnel ? sample().quarnel_cleaned : sample().clean),
              "");
}

std::string resources_name(const ::testing::TestParamInfo<Program>& p) { return program_name(p.param); }

INSTANTIATE_TEST_SUITE_P(Programs, Resources, ::testing::Values(Program::quarnel, Program::dervane), resources_name);

}  // namespace
}  // namespace reliability
