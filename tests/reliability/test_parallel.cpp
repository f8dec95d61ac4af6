// Several workers (--jobs=N): the report is the report of one job, byte for
// byte, in every mode, over the benchmark's generated tree; a detecting run
// changes nothing; a cleaning run leaves the tree one job leaves; and a
// signal ends the run once the file in hand is finished, with nothing after
// it reported or changed, while the workers hold no more files open than
// there are of them and the one being cleaned.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>

#include <unistd.h>

#include "harness.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;
using testsupport::same_times;

// Every entry below dir, by its path under dir, as it stands.
std::map<std::string, FileState> tree_state(const std::string& dir) {
    std::map<std::string, FileState> states;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) continue;
        states[e.path().string().substr(dir.size())] = file_state(e.path().string());
    }
    return states;
}

// What must be equal between two trees that two cleaning runs left: the
// bytes and the permission bits (the change times differ by nature).
std::map<std::string, std::pair<Bytes, unsigned>> tree_content(const std::string& dir) {
    std::map<std::string, std::pair<Bytes, unsigned>> content;
    for (const auto& [path, s] : tree_state(dir)) content[path] = {s.bytes, s.mode};
    return content;
}

void copy_tree(const std::string& from, const std::string& to) {
    std::filesystem::remove_all(to);
    const std::string command = "cp -a '" + from + "' '" + to + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct Mode {
    const char* name;
    Program program;
    std::vector<std::string> options;  // @ stands for the tree
    bool cleans;
};

const Mode modes[] = {
    {"quarnel_s_a", Program::quarnel, {"-s", "-a", "@"}, false},
    {"quarnel_s", Program::quarnel, {"-s", "@"}, false},
    {"quarnel_json", Program::quarnel, {"--json", "-s", "-a", "@"}, false},
    {"quarnel_clean", Program::quarnel, {"-s", "-c", "@"}, true},
    {"dervane", Program::dervane, {"@"}, false},
    {"dervane_json", Program::dervane, {"--json", "@"}, false},
    {"dervane_autoclean", Program::dervane, {"@", "/AUTOCLEAN"}, true},
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

struct Ran {
    int status = -1;
    std::string out, err;
    bool operator==(const Ran&) const = default;
};

Ran run_mode(const Mode& m, const std::string& tree, unsigned jobs) {
    testsupport::RunOptions options;
    options.args = {"--jobs=" + std::to_string(jobs)};
    for (const std::string& a : m.options) options.args.push_back(a == "@" ? tree : a);
    options.input = "x";
    const testsupport::RunResult r = testsupport::run_program(plain_exe(m.program), options);
    EXPECT_EQ(r.setup_error, "");
    return {r.status, testsupport::without_begin_record(r.out), r.err};
}

// The benchmark's tree generator, where the build has it.
#ifdef BENCH_MAKE_TREE
constexpr const char* make_tree = BENCH_MAKE_TREE;
#else
constexpr const char* make_tree = nullptr;
#endif

class SameReport : public ::testing::TestWithParam<Mode> {};

TEST_P(SameReport, AnyNumberOfJobsGivesTheReportOfOne) {
    if (make_tree == nullptr) GTEST_SKIP() << "the benchmark's tree generator is not built (CIH_BUILD_BENCH=OFF)";
    const Mode& m = GetParam();
    testsupport::TempDir tmp;
    const std::string pristine = tmp / "pristine";
    const std::string made =
        std::string(make_tree) + " --files 2000 --seed 5 --reserve-gib 1 '" + pristine + "' >/dev/null";
    ASSERT_EQ(std::system(made.c_str()), 0) << made;
    const std::string tree = tmp / "tree";
    copy_tree(pristine, tree);
    const auto before = tree_state(tree);

    Ran one;
    std::map<std::string, std::pair<Bytes, unsigned>> left_by_one;
    for (unsigned jobs : {1u, 3u, 16u}) {
        SCOPED_TRACE(std::string(m.name) + " --jobs=" + std::to_string(jobs));
        if (m.cleans) copy_tree(pristine, tree);
        const Ran ran = run_mode(m, tree, jobs);
        EXPECT_NE(ran.out, "");
        if (jobs == 1) {
            one = ran;
            if (m.cleans) left_by_one = tree_content(tree);
        } else {
            EXPECT_EQ(ran.status, one.status);
            EXPECT_TRUE(ran.out == one.out) << "the report differs from the one of --jobs=1";
            EXPECT_EQ(ran.err, one.err);
            if (m.cleans) {
                EXPECT_TRUE(tree_content(tree) == left_by_one) << "the tree differs from the one of --jobs=1";
            }
        }
        if (!m.cleans) {
            // Content, mode, times, change time: nothing moved (but the access
            // time of a directory, which listing it moves).
            const auto after = tree_state(tree);
            for (const auto& [path, s] : before) {
                const auto found = after.find(path);
                ASSERT_NE(found, after.end()) << path;
                FileState now = found->second;
                if (std::filesystem::is_directory(tree + path)) {
                    now.atime_sec = s.atime_sec;
                    now.atime_nsec = s.atime_nsec;
                }
                EXPECT_TRUE(now == s) << path << ": " << describe(now) << ", was " << describe(s);
            }
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SameReport, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

const Infected& sample() {
    static const Infected f = infected_sample("console", 1, 0);
    return f;
}

constexpr unsigned workers = 3;

// A signal in a long cleaning run with workers reading ahead: the files
// cleaned are the first ones in walk order, each of them said removed, and
// no file after them is said or touched; every file has its mode (and with
// Dervane its times) back. While it runs, no more files are open than there
// are workers and the one being cleaned.
class SignalWithWorkers : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(SignalWithWorkers, EndsAfterTheFileInHandAndSaysNothingAfterIt) {
    const auto [program, sig] = GetParam();
    const Bytes& cleaned = program == Program::quarnel ? sample().quarnel_cleaned : sample().clean;
    testsupport::TempDir tmp;
    const std::string dir = tmp / "row";
    testsupport::make_dirs(dir);
    std::vector<std::string> files;
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%04d.EXE", i);
        files.push_back(dir + name);
        plant(files.back(), sample().infected, program == Program::dervane ? 0454u : 0640u);
    }
    std::vector<FileState> planted;
    for (const std::string& f : files) planted.push_back(file_state(f));

    Launch launch = cleaning_run(program, plain_exe(program), dir);
    launch.args.insert(launch.args.begin(), "--jobs=" + std::to_string(workers));
    Watched w(launch);
    // Once the first file is cleaned: the output comes in blocks, the files
    // one by one. (The safety limit only guards against a hang.)
    for (int look = 0; look < 60000 && file_state(files[0]).bytes != cleaned; ++look) ::usleep(1000);
    std::size_t most_open = 0;
    for (int look = 0; look < 20 && !w.exited(); ++look) most_open = std::max(most_open, w.open_regular_files().size());
    w.signal(sig);
    w.wait();
    SCOPED_TRACE(w.err());
    EXPECT_TRUE(w.exited_normally()) << w.status_text();
    EXPECT_EQ(w.exit_code(), 128 + sig);
    EXPECT_LE(most_open, workers + 1) << "more files open than workers and the one being cleaned";

    std::size_t cleaned_count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileState after = file_state(files[i]);
        SCOPED_TRACE(files[i] + ": " + describe(after));
        const bool is_cleaned = after.bytes == cleaned;
        EXPECT_TRUE(is_cleaned || after.bytes == sample().infected) << "a file was left half cleaned";
        if (is_cleaned) {
            EXPECT_EQ(cleaned_count, i) << "a file was cleaned after one that was not";
            ++cleaned_count;
        }
        const FileReport said = report_for(program, w.out(), files[i]);
        EXPECT_EQ(said.removed, is_cleaned) << "said: " << said.said;
        if (!is_cleaned) {
            EXPECT_FALSE(said.shown) << "a file after the one in hand was said: " << said.said;
        }
        EXPECT_EQ(after.mode, planted[i].mode);
        if (program == Program::dervane) {
            EXPECT_TRUE(same_times(after, planted[i]));
        }
        if (HasFailure()) break;
    }
    EXPECT_LT(cleaned_count, files.size()) << "the run was not stopped";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWithWorkers,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(SIGINT, SIGTERM)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, int>>& i) {
                             return std::string(program_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == SIGINT ? "_SIGINT" : "_SIGTERM");
                         });

// Dervane's questions come in walk order while the workers have read far
// ahead: the first two answered yes are cleaned, a signal at the third
// question cleans nothing more, and no later file ever reaches the screen.
TEST(QuestionsWithWorkers, ASignalAtTheThirdQuestionEndsTheRunThere) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        testsupport::TempDir tmp;
        const std::string dir = tmp / "row";
        testsupport::make_dirs(dir);
        std::vector<std::string> files;
        for (int i = 1; i <= 40; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/F%02d.EXE", i);
            files.push_back(dir + name);
            plant(files.back(), sample().infected, 0454);
        }
        std::vector<FileState> planted;
        for (const std::string& f : files) planted.push_back(file_state(f));
        testsupport::RunOptions options;
        options.args = {"--jobs=" + std::to_string(workers), dir, "/PROMPT"};
        options.input = "x";
        testsupport::PtySession session(testsupport::dervane_exe(), options);
        for (int question = 1; question <= 3; ++question) {
            ASSERT_TRUE(session.wait_for("Disinfect ( Y/N )?")) << session.transcript();
            if (question < 3) session.send("y");
        }
        if (sig == SIGINT) session.send("\x03");
        else session.kill_signal(sig);
        EXPECT_EQ(session.wait_exit(), 128 + sig) << session.transcript();
        EXPECT_TRUE(session.terminal_is_canonical_with_echo());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const FileState after = file_state(files[i]);
            SCOPED_TRACE(files[i] + ": " + describe(after));
            EXPECT_EQ(first_difference(after.bytes, i < 2 ? sample().clean : sample().infected), "");
            EXPECT_EQ(after.mode, planted[i].mode);
            EXPECT_TRUE(same_times(after, planted[i]));
            if (i >= 3) {
                EXPECT_EQ(session.transcript().find(files[i].substr(dir.size() + 1)), std::string::npos)
                    << "a file after the one in hand reached the screen";
            }
        }
    }
}

}  // namespace
}  // namespace reliability
