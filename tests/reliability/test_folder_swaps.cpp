// A folder of the tree swapped for a link out of it while a run cleans the
// tree, with one job and with several: at a moment the seam holds the program
// in (a worker's open, the walk's open of a tested file for its cleaning, the
// cleaning's first write), and by a racing process that swaps folders back
// and forth for the whole run. Nothing outside the tree changes: every file
// there keeps its bytes, its permission bits and its times.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;

const Infected& sample() {
    static const Infected f = infected_sample("console", 1, 1);
    return f;
}

// Every regular file below root, by path.
std::map<std::string, FileState> states_below(const std::string& root) {
    std::map<std::string, FileState> all;
    std::vector<std::string> dirs = {root};
    while (!dirs.empty()) {
        const std::string dir = dirs.back();
        dirs.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            if (e->d_type == DT_DIR) dirs.push_back(path);
            else if (e->d_type == DT_REG) all[path] = file_state(path);
        }
        ::closedir(d);
    }
    return all;
}

void expect_unchanged(const std::map<std::string, FileState>& before, const std::map<std::string, FileState>& after) {
    ASSERT_EQ(before.size(), after.size());
    unsigned changed = 0;
    for (const auto& [path, state] : before) {
        const auto now = after.find(path);
        ASSERT_NE(now, after.end()) << path;
        const bool same = now->second.bytes == state.bytes && now->second.mode == state.mode &&
                          testsupport::same_times(now->second, state);
        if (!same) ++changed;
        EXPECT_TRUE(same) << path << " outside the tree was changed";
    }
    EXPECT_EQ(changed, 0u) << "of " << before.size() << " files outside the tree";
}

// True when some thread of pid sleeps in a delay of the seam (a worker's
// included, which the harness's wait does not see).
bool some_thread_sleeping(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return false;
    bool sleeping = false;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/syscall");
        long nr = -1;
        if (in >> nr && nr == SYS_clock_nanosleep) sleeping = true;
#ifdef SYS_nanosleep
        if (nr == SYS_nanosleep) sleeping = true;
#endif
    }
    ::closedir(d);
    return sleeping;
}

bool wait_for_a_sleeping_thread(pid_t pid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        if (some_thread_sleeping(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

Launch run_with_jobs(Program p, const std::string& exe, const std::string& dir, unsigned jobs) {
    Launch launch = cleaning_run(p, exe, dir);
    std::erase_if(launch.args, [](const std::string& a) { return a.rfind("--jobs=", 0) == 0; });
    launch.args.insert(launch.args.begin(), "--jobs=" + std::to_string(jobs));
    return launch;
}

// tree/A/B holds ten infected programs, tree/A/C one more, listed after B
// (so that the walk has moved on from B when B's files are taken up); out
// holds the same folders, so that every name of A leads to a file there once
// A is a link to it.
constexpr unsigned files_in_b = 10;

void plant_tree(const std::string& tree, const std::string& out) {
    for (const std::string& top : {tree + "/A", out}) {
        testsupport::make_dirs(top + "/B");
        testsupport::make_dirs(top + "/C");
        for (unsigned i = 1; i <= files_in_b; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "X%02u.EXE", i);
            plant(top + "/B/" + name, sample().infected, 0644);
        }
        plant(top + "/C/Y.EXE", sample().infected, 0644);
    }
    for (const auto& [path, state] : states_below(out)) testsupport::set_old_times(path);
}

void swap_for_link(const std::string& folder, const std::string& away, const char* target) {
    ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0);
    ASSERT_EQ(::symlink(target, folder.c_str()), 0);
}

struct Moment {
    const char* what;
    std::string call;  // the seam call the program is held in
};

using SwapCase = std::tuple<Program, unsigned>;

class FolderSwaps : public ::testing::TestWithParam<SwapCase> {};

TEST_P(FolderSwaps, ALinkPutInPlaceOfAFolderLeadsNowhereOutsideTheTree) {
    const auto [program, jobs] = GetParam();
    const std::vector<Moment> moments = {
        {"before the first open (a worker's, with several jobs)", "open:1"},
        {"before the open of a tested file for its cleaning", "open:" + std::to_string(files_in_b + 2)},
        {"before the cleaning's first write", "write:1"},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        testsupport::TempDir tmp;
        const std::string tree = tmp / "tree", out = tmp / "out";
        plant_tree(tree, out);
        const auto before = states_below(out);

        Launch launch = run_with_jobs(program, seam_exe(program), tree, jobs);
        launch.env = {{"FAULT_PLAN", moment.call + ":delay:1500"}};
        Watched w(launch);
        ASSERT_TRUE(wait_for_a_sleeping_thread(w.pid())) << w.status_text();
        swap_for_link(tree + "/A", tree + "/A.away", "../out");
        w.wait();
        SCOPED_TRACE(w.out() + w.err());
        EXPECT_TRUE(w.exited_normally()) << w.status_text();
        expect_unchanged(before, states_below(out));
    }
}

// A process swaps each folder of tree/A for a link to the same folder under
// ../out and back, as fast as it can for the whole run (a bounded number of
// times), while the run cleans the 500 infected programs of the tree.
TEST_P(FolderSwaps, FoldersSwappedBackAndForthDuringTheRun) {
    const auto [program, jobs] = GetParam();
    constexpr unsigned folders = 10;
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree", out = tmp / "out";
    for (const std::string& top : {tree + "/A", out}) {
        for (unsigned d = 0; d < folders; ++d) {
            const std::string dir = top + "/D" + std::to_string(d);
            testsupport::make_dirs(dir);
            for (unsigned f = 0; f < 50; ++f) plant(dir + "/F" + std::to_string(f) + ".EXE", sample().infected, 0644);
        }
    }
    for (const auto& [path, state] : states_below(out)) testsupport::set_old_times(path);
    const auto before = states_below(out);

    std::atomic<bool> stop{false};
    Launch launch = run_with_jobs(program, plain_exe(program), tree, jobs);
    Watched w(launch);
    std::thread racer([&] {
        for (unsigned i = 0; i < 100000 && !stop.load(); ++i) {
            for (unsigned d = 0; d < folders; ++d) {
                const std::string folder = tree + "/A/D" + std::to_string(d);
                const std::string target = "../../out/D" + std::to_string(d);
                if (::rename(folder.c_str(), (folder + ".away").c_str()) != 0) return;
                if (::symlink(target.c_str(), folder.c_str()) != 0) return;
            }
            std::this_thread::yield();
            for (unsigned d = 0; d < folders; ++d) {
                const std::string folder = tree + "/A/D" + std::to_string(d);
                if (::unlink(folder.c_str()) != 0) return;
                if (::rename((folder + ".away").c_str(), folder.c_str()) != 0) return;
            }
            std::this_thread::yield();
        }
    });
    w.wait();
    stop = true;
    racer.join();
    SCOPED_TRACE(w.out() + w.err());
    EXPECT_TRUE(w.exited_normally()) << w.status_text();
    expect_unchanged(before, states_below(out));
}

bool become_nobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

// True once the main thread of pid waits in a read of its list (the FIFO):
// the path before has been taken up by then.
bool waits_for_the_list(pid_t pid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int seen = 0;
    while (std::chrono::steady_clock::now() < limit) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        seen = in >> nr && nr == SYS_read ? seen + 1 : 0;
        // Twice in a row, apart: not the read that the path came by.
        if (seen == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The records of a report but for its begin and totals and those of X1.EXE.
std::string records_after_the_first(const std::string& report) {
    std::istringstream in(report);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.find("\"type\":\"begin\"") == std::string::npos && line.find("\"type\":\"totals\"") == std::string::npos &&
            line.find("X1.EXE") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Two paths of a list in one folder, tree/A/X1.EXE and tree/A/X2.EXE, both
// infected, given through a FIFO one at a time; between them tree/A changes.
// The folder held open for the first path must not serve the second: the
// second is reported as a run that lists it alone reports it (out/A/X2.EXE
// or tree/B/X2.EXE are clean programs).
TEST_P(FolderSwaps, AFolderChangedBetweenTwoListedPathsIsNotTakenForTheOneBefore) {
    const auto [program, jobs] = GetParam();
    struct Change {
        const char* what;
        std::function<void(const std::string& tree)> make;
    };
    const std::vector<Change> changes = {
        {"swapped for a link out of the tree",
         [](const std::string& tree) { swap_for_link(tree + "/A", tree + "/A.away", "../out/A"); }},
        {"another folder renamed into its place",
         [](const std::string& tree) {
             ASSERT_EQ(::rename((tree + "/A").c_str(), (tree + "/A.away").c_str()), 0);
             ASSERT_EQ(::rename((tree + "/B").c_str(), (tree + "/A").c_str()), 0);
         }},
        // Searchable, but no more readable for the run's user.
        {"made unreadable", [](const std::string& tree) { ASSERT_EQ(::chmod((tree + "/A").c_str(), 0311), 0); }},
    };
    const Bytes clean = {'M', 'Z', 0, 0};
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        testsupport::TempDir tmp;
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        const std::string tree = tmp / "tree", out = tmp / "out";
        testsupport::make_dirs(tree + "/A");
        testsupport::make_dirs(tree + "/B");
        testsupport::make_dirs(out + "/A");
        plant(tree + "/A/X1.EXE", sample().infected, 0644);
        plant(tree + "/A/X2.EXE", sample().infected, 0644);
        plant(tree + "/B/X2.EXE", clean, 0644);
        plant(out + "/A/X2.EXE", clean, 0644);
        // A folder changed in the last moments is opened afresh for every
        // path: this one is not, so the folder held may serve again.
        ::usleep(100000);
        const std::string fifo = tmp / "list";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

        Launch launch;
        launch.exe = plain_exe(program);
        launch.args = {"--json", "--report=all", "--jobs=" + std::to_string(jobs), "--files-from=" + fifo};
        // A folder made unreadable is one only for a user without privileges.
        launch.in_child = [] { return ::geteuid() != 0 || become_nobody(); };
        Watched w(launch);
        int list = -1;
        for (int i = 0; i < 5000 && list < 0; ++i) {
            list = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (list < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GE(list, 0) << "the program never opened its list";
        const std::string first = tree + "/A/X1.EXE\n", second = tree + "/A/X2.EXE\n";
        ASSERT_EQ(::write(list, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        for (int waiting = 1; waiting > 0;) {
            ASSERT_EQ(::ioctl(list, FIONREAD, &waiting), 0);
            if (waiting > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(waits_for_the_list(w.pid()));
        change.make(tree);
        ASSERT_EQ(::write(list, second.data(), second.size()), static_cast<ssize_t>(second.size()));
        ::close(list);
        w.wait();
        // The second path alone, in a list of its own, after the change.
        const std::string alone = tmp / "alone.txt";
        std::ofstream(alone) << second;
        launch.args.back() = "--files-from=" + alone;
        Watched again(launch);
        again.wait();
        ::chmod((tree + "/A").c_str(), 0755);
        ASSERT_TRUE(w.exited_normally()) << w.status_text();
        EXPECT_NE(w.out().find("X1.EXE"), std::string::npos) << w.out();
        EXPECT_EQ(records_after_the_first(w.out()), records_after_the_first(again.out()))
            << "the second path with the folder changed, and alone:\n" << w.out() << "\n----\n" << again.out();
        EXPECT_NE(records_after_the_first(again.out()), "");
    }
}

std::string swap_name(const ::testing::TestParamInfo<SwapCase>& p) {
    return std::string(program_name(std::get<0>(p.param))) + "_jobs" + std::to_string(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Runs, FolderSwaps,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(1u, 4u)),
                         swap_name);

}  // namespace
}  // namespace reliability
