// The test support library that every end-to-end test stands on: running a
// program with its streams apart, in a pseudo-terminal, in a private root.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace {

using testsupport::PtySession;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs real programs (/bin/sh, /bin/cat, /bin/ls, /bin/pwd and a driver whose path a macro
// supplies at build time) and checks what the support library reports about them. The batch tests
// fill a RunOptions, call run_program and compare the output, status and setup_error of the
// RunResult. The terminal tests hold a live PtySession instead, which they steer with wait_for and
// send before wait_exit gives the status. The last test needs no program: it checks what TempDir
// leaves behind when its scope ends.
const std::string driver = CIH_CONSOLE_DRIVER;

// The options come by value, so the insertion does not reach the caller's copy. Arguments already
// in them land after the script, where sh takes them as $0, $1 and so on.
RunResult shell(const std::string& script, RunOptions options = {}) {
    options.args.insert(options.args.begin(), {"-c", script});
    return testsupport::run_program("/bin/sh", options);
}

TEST(SupportRun, LargeInputAndOutputDoNotBlockEachOther) {
    RunOptions options;
    // The shift binds tighter than the comparison, so the loop runs until the input reaches 4 MiB.
    // That is far more than a pipe holds: a runner that wrote all its input before reading would
    // stall, with cat blocked on its full output.
    for (int i = 0; options.input.size() < 4u << 20; ++i) options.input += "row " + std::to_string(i) + "\n";
    const RunResult r = testsupport::run_program("/bin/cat", options);
    EXPECT_EQ(r.setup_error, "");
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of rows.
    EXPECT_TRUE(r.out == options.input) << r.out.size() << " of " << options.input.size();
}

TEST(SupportRun, StreamsStatusEnvironmentAndDirectory) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"CIH_SUPPORT_A", "set"}, {"CIH_SUPPORT_B", "replaced"}};
    // The script's ${HOME-unset} gives "unset" only for a variable that is absent; one that is
    // merely empty would print nothing.
    options.unset_env = {"HOME"};
    const RunResult r =
        shell("printf '%s|%s|%s' \"$CIH_SUPPORT_A\" \"${HOME-unset}\" \"$(pwd)\"; echo oops >&2; exit 7", options);
    EXPECT_EQ(r.out, "set|unset|" + dir.path());
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.status, 7);
}

TEST(SupportRun, SignalStatusAndStartFailures) {
    // $$ is the shell's own process, so the shell itself dies of the signal and the status must be
    // 128 + 15 = 143.
    EXPECT_EQ(shell("kill -TERM $$").status, 128 + SIGTERM);
    RunOptions devnull;
    devnull.input_devnull = true;
    EXPECT_EQ(shell("read line; echo \"[$line]\"", devnull).out, "[]\n");

    const RunResult missing = testsupport::run_program("/nonexistent/program", {});
    // No exit status can be -1, so a program that never started cannot be mistaken for one that
    // failed.
    EXPECT_EQ(missing.status, -1);
    EXPECT_NE(missing.setup_error, "");
}

TEST(SupportRun, PrivateRootShowsOnlyTheFixtureTree) {
    std::string why;
    if (!testsupport::private_root_available(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
    TempDir root;
    testsupport::write_bytes(root / "ALPHA", {'a'});
    testsupport::make_dirs(root / "beta/gamma");

    RunOptions options;
    options.root = root.path();
    options.args = {"-a1", "/"};
    // The C locale sorts by byte value, which puts ALPHA before beta in the expected listing.
    options.env = {{"LC_ALL", "C"}};
    RunResult r = testsupport::run_program("/bin/ls", options);
    EXPECT_EQ(r.setup_error, "");
    EXPECT_EQ(r.out, ".\n..\nALPHA\nbeta\n");

    // The working directory is a path inside the root; a program of our own
    // build (with the sanitizers, in that build) runs there too.
    options.cwd = "/beta";
    options.args = {"out:ran"};
    r = testsupport::run_program(driver, options);
    EXPECT_EQ(r.setup_error, "");
    EXPECT_EQ(r.out, "ran");
    EXPECT_EQ(r.status, 0);
    options.args = {};
    // Root and working directory carry over from the run before; only the arguments were emptied.
    r = testsupport::run_program("/bin/pwd", options);
    EXPECT_EQ(r.out, "/beta\n");
}

TEST(SupportPty, WindowIsEightyByTwentyFive) {
    RunOptions options;
    options.args = {"-c", "stty size"};
    PtySession s("/bin/sh", options);
    EXPECT_EQ(s.wait_exit(), 0);
    // stty prints rows before columns, so 80 wide by 25 high reads "25 80".
    EXPECT_NE(s.transcript().find("25 80"), std::string::npos) << s.transcript();
}

TEST(SupportPty, EachWaitMovesPastItsMatch) {
    RunOptions options;
    options.args = {"init", "print:ask>", "key", "print:ask>", "key", "exit:0"};
    PtySession s(driver, options);
    ASSERT_TRUE(s.wait_for("ask>"));
    s.send("y");
    // The second prompt is printed only after the first key. A wait that searched from the start
    // again would match the first prompt and send "n" too early.
    ASSERT_TRUE(s.wait_for("ask>"));
    s.send("n");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_NE(s.transcript().find("ask>[key 121]ask>[key 110]"), std::string::npos) << s.transcript();
    EXPECT_FALSE(s.wait_for("ask>"));  // no third prompt, and the program has ended
}

TEST(SupportFiles, TempDirRemovesTreesWhateverTheirPermissions) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        testsupport::make_dirs(dir / "locked/inner");
        testsupport::write_bytes(dir / "locked/inner/file", {1, 2, 3});
        EXPECT_EQ(testsupport::read_bytes(dir / "locked/inner/file"), (std::vector<unsigned char>{1, 2, 3}));
        // Removal must delete this link itself; following it would descend into the root of the
        // host.
        ASSERT_EQ(::symlink("/", (dir / "link").c_str()), 0);
        ::chmod((dir / "locked/inner").c_str(), 0);
        ::chmod((dir / "locked").c_str(), 0500);
    }
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_THROW(testsupport::read_bytes(path + "/locked/inner/file"), std::runtime_error);
}

}  // namespace
