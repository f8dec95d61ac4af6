// Limits of the process: too few descriptors (RLIMIT_NOFILE set in the child
// before exec), a worker thread that cannot be started (the seam's
// start_thread), and a run bound to one CPU. Whatever the limit, every
// infected file is reported, or the run says what it could not examine and
// ends with 2; never fewer infected files said with a status of success.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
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

// Twenty infected programs in nested folders, five levels at most.
struct NestedTree {
    testsupport::TempDir tmp;
    std::string dir = tmp / "tree";
    std::vector<std::string> files;  // as the walk names them
    NestedTree() {
        const char* const folders[] = {"", "/A", "/A/B", "/A/B/C/D", "/E"};
        for (const char* f : folders) testsupport::make_dirs(dir + f);
        for (int i = 0; i < 20; ++i) {
            const std::string path = dir + folders[i % 5] + "/F" + std::to_string(i) + ".EXE";
            plant(path, sample().infected, 0644);
            files.push_back(path);
        }
    }
};

Launch json_cleaning(Program p, const std::string& exe, const std::string& dir, const std::string& jobs) {
    Launch l;
    l.exe = exe;
    if (p == Program::quarnel) l.args = {"--json", jobs, "-s", "-c", dir};
    else l.args = {"--json", jobs, dir, "/AUTOCLEAN"};
    return l;
}

// The "path" of each JSON line of the given type (the tree's names need no
// escapes).
std::vector<std::string> paths_of(const std::string& out, const std::string& type) {
    std::vector<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"type\":\"" + type + "\"") == std::string::npos) continue;
        const std::string key = "\"path\":\"";
        const std::size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const std::size_t end = line.find('"', at + key.size());
        paths.push_back(line.substr(at + key.size(), end - at - key.size()));
    }
    return paths;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether an error record names the file or a folder above it.
bool said_as_error(const std::vector<std::string>& errors, const std::string& file) {
    for (const std::string& e : errors)
        if (e == file || (file.size() > e.size() && file.compare(0, e.size(), e) == 0 && file[e.size()] == '/'))
            return true;
    return false;
}

struct DescriptorCase {
    Program program;
    rlim_t descriptors;
    unsigned jobs;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << program_name(c.program) << " nofile=" << c.descriptors << " jobs=" << c.jobs;
}

class Descriptors : public ::testing::TestWithParam<DescriptorCase> {};

// Each file is cleaned, or said as infected and left as it was, or left as
// it was and said as an error (the file or a folder above it); a run that
// passed over any file or said any error ends with 2.
TEST_P(Descriptors, EveryFileCleanedOrAnErrorSaid) {
    const DescriptorCase c = GetParam();
    // The sanitizers' runtime opens descriptors of its own (a pipe to test
    // whether memory can be read, in UndefinedBehaviorSanitizer's type
    // checks): with none left it reports errors that are not there.
    if (sanitized_build() && c.descriptors < 10) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    NestedTree tree;
    Launch launch = json_cleaning(c.program, plain_exe(c.program), tree.dir, "--jobs=" + std::to_string(c.jobs));
    const rlim_t n = c.descriptors;
    launch.in_child = [n] {
        const rlimit limit{n, n};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    Watched w(launch);
    w.wait();
    ASSERT_TRUE(w.exited_normally()) << w.status_text() << "\n" << w.out() << w.err();
    const std::vector<std::string> infected = paths_of(w.out(), "infected");
    const std::vector<std::string> errors = paths_of(w.out(), "error");
    const std::vector<std::string> cleanings = paths_of(w.out(), "cleaning");
    unsigned passed_over = 0, left_infected = 0;
    for (const std::string& f : tree.files) {
        const testsupport::FileState s = testsupport::file_state(f);
        if (contains(infected, f)) {
            ASSERT_TRUE(contains(cleanings, f)) << f << "\n" << w.out();
            if (w.out().find("\"path\":\"" + f + "\",\"outcome\":\"cleaned\"") != std::string::npos) {
                EXPECT_NE(s.bytes, sample().infected) << f << " said cleaned";
                continue;
            }
            ++left_infected;
        } else {
            ++passed_over;
            EXPECT_TRUE(said_as_error(errors, f)) << f << " passed over in silence\n" << w.out();
        }
        EXPECT_EQ(s.bytes, sample().infected) << f << " changed without being cleaned";
    }
    if (passed_over > 0 || !errors.empty()) {
        EXPECT_FALSE(errors.empty()) << w.out();
        EXPECT_EQ(w.exit_code(), 2) << w.out();
    } else {
        EXPECT_EQ(w.exit_code(), left_infected > 0 ? 1 : 0) << w.out();
    }
}

std::vector<DescriptorCase> descriptor_cases() {
    std::vector<DescriptorCase> cases;
    for (Program p : {Program::quarnel, Program::dervane})
        for (rlim_t n : {4, 5, 6, 7, 8, 10, 14, 24, 64})
            for (unsigned jobs : {1u, 4u, 16u}) cases.push_back({p, n, jobs});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, Descriptors, ::testing::ValuesIn(descriptor_cases()));

// With descriptors for the walk and a few workers, but not for sixteen, the
// workers are fewer and every file is examined.
TEST(DescriptorsForWorkers, FewerWorkersEveryFileCleaned) {
    for (Program p : {Program::quarnel, Program::dervane}) {
        NestedTree tree;
        Launch launch = json_cleaning(p, plain_exe(p), tree.dir, "--jobs=16");
        launch.in_child = [] {
            const rlimit limit{24, 24};
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        };
        Watched w(launch);
        w.wait();
        ASSERT_TRUE(w.exited_normally()) << program_name(p) << " " << w.status_text();
        EXPECT_EQ(w.exit_code(), 0) << program_name(p) << "\n" << w.out();
        EXPECT_EQ(paths_of(w.out(), "infected").size(), 20u) << program_name(p) << "\n" << w.out();
        EXPECT_TRUE(paths_of(w.out(), "error").empty()) << program_name(p) << "\n" << w.out();
        for (const std::string& f : tree.files)
            EXPECT_NE(testsupport::file_state(f).bytes, sample().infected) << program_name(p) << " " << f;
    }
}

// A worker that cannot be started: the run goes on with those that did, or
// with none as --jobs=1 runs, and says what --jobs=1 says.
struct ThreadCase {
    Program program;
    const char* plan;  // the seam's plan for start_thread
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << program_name(c.program) << " " << c.plan; }

class ThreadStart : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadStart, RunGoesOnWithTheWorkersStarted) {
    const ThreadCase c = GetParam();
    NestedTree reference;
    Launch one = json_cleaning(c.program, seam_exe(c.program), reference.dir, "--jobs=1");
    Watched w1(one);
    w1.wait();
    ASSERT_TRUE(w1.exited_normally()) << w1.status_text();

    NestedTree tree;
    Launch launch = json_cleaning(c.program, seam_exe(c.program), tree.dir, "--jobs=4");
    launch.env = {{"FAULT_PLAN", c.plan}};
    Watched w(launch);
    w.wait();
    ASSERT_TRUE(w.exited_normally()) << w.status_text() << "\n" << w.err();
    EXPECT_EQ(w.exit_code(), w1.exit_code());
    std::string want = w1.out();
    // The paths differ by their temporary folder only.
    for (std::size_t at = 0; (at = want.find(reference.dir, at)) != std::string::npos; at += tree.dir.size())
        want.replace(at, reference.dir.size(), tree.dir);
    // The begin record names the arguments, which differ in --jobs.
    auto without_begin = [](const std::string& out) { return out.substr(out.find('\n') + 1); };
    EXPECT_EQ(without_begin(w.out()), without_begin(want));
    EXPECT_EQ(w.err(), w1.err());
}

INSTANTIATE_TEST_SUITE_P(Seam, ThreadStart,
                         ::testing::Values(ThreadCase{Program::quarnel, "start_thread:1:fail:repeat"},
                                           ThreadCase{Program::quarnel, "start_thread:3:fail:repeat"},
                                           ThreadCase{Program::dervane, "start_thread:1:fail:repeat"},
                                           ThreadCase{Program::dervane, "start_thread:2:fail"}));

// The threads of the process now (from /proc/PID/status).
int thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Dervane's threads while it waits at its first question, after the walk has
// started its workers; `before_walk` runs while it waits for its first key.
int threads_at_question(const std::function<void(pid_t)>& before_walk) {
    NestedTree tree;
    int threads = -1;
    testsupport::RunOptions options;
    options.args = {"--jobs=16", tree.dir, "/PROMPT"};
    testsupport::PtySession session(testsupport::dervane_exe(), options);
    const bool started = session.wait_for("Press any key");
    const pid_t pid = only_child();
    EXPECT_TRUE(started && pid > 0) << session.transcript();
    if (!started || pid <= 0) return -1;
    before_walk(pid);
    session.send("x");
    const bool asked = session.wait_for("Disinfect ( Y/N )?");
    EXPECT_TRUE(asked) << session.transcript();
    if (asked) threads = thread_count(pid);
    session.kill_signal(SIGTERM);
    EXPECT_EQ(session.wait_exit(), 128 + SIGTERM);
    return threads;
}

// The default number of jobs counts the CPUs the process may run on: bound
// to one, Dervane starts no worker.
TEST(Affinity, OneCpuNoWorkers) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU only: nothing to tell apart";
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    NestedTree tree;
    int threads = -1;
    {
        // The child takes the mask of the thread that starts it.
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        testsupport::RunOptions options;
        options.args = {tree.dir, "/PROMPT"};
        testsupport::PtySession session(testsupport::dervane_exe(), options);
        ::sched_setaffinity(0, sizeof all, &all);
        session.send("x");
        const bool asked = session.wait_for("Disinfect ( Y/N )?");
        const pid_t pid = only_child();
        if (asked && pid > 0) threads = thread_count(pid);
        session.kill_signal(SIGTERM);
        EXPECT_EQ(session.wait_exit(), 128 + SIGTERM);
        EXPECT_TRUE(asked) << session.transcript();
    }
    ::sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(threads, 1);
}

// Sixteen jobs asked: with descriptors for about 150 files the workers are
// all there; with 12 (the walk's own and a few) none is started.
TEST(DescriptorsForWorkers, NoWorkersWhereDescriptorsAreShort) {
    auto limit_to = [](rlim_t n) {
        return [n](pid_t pid) {
            const rlimit limit{n, n};
            ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
        };
    };
    EXPECT_EQ(threads_at_question(limit_to(150)), 17);
    EXPECT_EQ(threads_at_question(limit_to(12)), 1);
}

}  // namespace
}  // namespace reliability
