// Dervane's output into a pipe or a file is a log: only the lines that stay,
// each ended by "\n" alone; no carriage returns, no blanks written over a
// line, no names of files that keep no line. (On a terminal the screen is as
// it always was: the other tests read it there.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dervane_support.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using dervane_test::Bytes;

Bytes sick_image() {
    fixtures::InfectionShape shape;
    shape.fragment_sections = {0};
    return dervane_test::infected(dervane_test::synthetic(3), shape);
}

// tree/a.exe clean, tree/b.exe infected, tree/sub/c.exe clean (the last file
// examined, whose name a terminal leaves on the screen).
struct LogTree {
    testsupport::TempDir t;
    LogTree() {
        testsupport::make_dirs(t / "tree/sub");
        testsupport::write_bytes(t / "tree/a.exe", dervane_test::synthetic(3));
        testsupport::write_bytes(t / "tree/b.exe", sick_image());
        testsupport::write_bytes(t / "tree/sub/c.exe", dervane_test::synthetic(3));
    }
};

// The walk and the totals of the log: from the key wait to the information screen.
std::string walk_and_totals(const std::string& log) {
    const std::string from = "Press any key to continue... \n";
    const std::size_t at = log.find(from);
    const std::size_t to = log.find("\nThis program will check", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || to == std::string::npos) return "(not found) " + log;
    return log.substr(at + from.size(), to - at - from.size());
}

TEST(Log, IntoAPipeOrAFileOnlyTheLinesThatStay) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string keys;
        std::string walk;
    } cases[] = {
        {"a cleaning run", {"tree", "/AUTOCLEAN"}, "x",
         "\ntree/b.exe  Win95.CIH v1.x Virus Removed successfully \n\n"
         "Total Files scanned  : 3\nTotal Files Infected : 1\nTotal Files Cleaned  : 1\n"},
        {"a prompt answered N", {"tree", "/PROMPT"}, "xn",
         "\ntree/b.exe  Win95.CIH virus Found. \n   Disinfect ( Y/N )?n\n\n"
         "Total Files scanned  : 3\nTotal Files Infected : 1\n"},
        {"a detecting run of clean files", {"tree/sub"}, "x", "\n\nTotal Files scanned  : 1\nTotal Files Infected : 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool into_file : {false, true}) {
            SCOPED_TRACE(into_file ? "into a file" : "into a pipe");
            LogTree tree;
            testsupport::RunResult r;
            std::string log;
            if (into_file) {
                testsupport::RunOptions o;
                o.cwd = tree.t.path();
                o.input = c.keys;
                o.args = {"-c", "exec \"$@\" > log", "sh", testsupport::dervane_exe()};
                o.args.insert(o.args.end(), c.args.begin(), c.args.end());
                r = testsupport::run_program("/bin/sh", o);
                const std::vector<std::uint8_t> bytes = testsupport::read_bytes(tree.t / "log");
                log.assign(bytes.begin(), bytes.end());
            } else {
                dervane_test::Run run;
                run.args = c.args;
                run.cwd = tree.t.path();
                run.input = c.keys;
                run.terminal = false;
                r = dervane_test::run_dervane(run);
                log = r.out;
            }
            ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(log.find('\r'), std::string::npos);
            EXPECT_EQ(walk_and_totals(log), c.walk);
            EXPECT_EQ(log.rfind("Dervane Ver 1.5 - Program to detect and clean Win95.CIH Virus\nThis program", 0), 0u);
        }
    }
}

}  // namespace
