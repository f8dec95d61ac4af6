// The environment hook of the seam builds: FAULT_PLAN arms the seam before the
// program runs, and FAULT_COUNTS receives the call counts when it exits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_files.h"

namespace {

struct EnvCase {
    const char* plan;  // nullptr: FAULT_PLAN unset
    int status;
    const char* out;
    const char* counts;  // nullptr: no counts asked for
    friend std::ostream& operator<<(std::ostream& o, const EnvCase& c) {
        return o << (c.plan ? c.plan : "(no plan)");
    }
};

class FaultEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(FaultEnvironment, ArmsFromThePlanAndWritesTheCounts) {
    const EnvCase& c = GetParam();
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "file.exe", {'M', 'Z', 0, 0, 1, 2});
    testsupport::RunOptions options;
    options.args = {dir / "file.exe"};
    options.unset_env = {"FAULT_PLAN", "FAULT_COUNTS"};
    if (c.plan != nullptr) options.env.emplace_back("FAULT_PLAN", c.plan);
    if (c.counts != nullptr) options.env.emplace_back("FAULT_COUNTS", dir / "counts");
    testsupport::RunResult r = testsupport::run_program(CIH_FAULT_PROBE, options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.counts != nullptr) {
        std::vector<unsigned char> text = testsupport::read_bytes(dir / "counts");
        EXPECT_EQ(std::string(text.begin(), text.end()), c.counts);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultEnvironment,
    ::testing::Values(EnvCase{.plan = nullptr, .status = 0, .out = "read 4\n", .counts = nullptr},
                      EnvCase{.plan = "", .status = 0, .out = "read 4\n", .counts = "open=1 read=1 close=1\n"},
                      EnvCase{.plan = "read:1:fail", .status = 0, .out = "read -1\n",
                              .counts = "open=1 read=1 close=1\n"},
                      EnvCase{.plan = "read:1:short", .status = 0, .out = "read 2\n",
                              .counts = "open=1 read=1 close=1\n"},
                      EnvCase{.plan = "open:1", .status = 0, .out = "open failed\n", .counts = "open=1\n"},
                      EnvCase{.plan = "open:2,read:2", .status = 0, .out = "read 4\n",
                              .counts = "open=1 read=1 close=1\n"},
                      // A plan that does not parse stops the program before it does anything.
                      EnvCase{.plan = "read:one", .status = 125, .out = "", .counts = nullptr}));

}  // namespace
