// A folder of the tree swapped for a link out of it while a run cleans the
// tree, with one job and with several: at a moment the seam holds the program
// in (a worker's open, the walk's open of a tested file for its cleaning, the
// cleaning's first write), and by a racing process that swaps folders back
// and forth for the whole run. Nothing outside the tree changes: every file
// there keeps its bytes, its permission bits and its times.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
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

std::string swap_name(const ::testing::TestParamInfo<SwapCase>& p) {
    return std::string(program_name(std::get<0>(p.param))) + "_jobs" + std::to_string(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Runs, FolderSwaps,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(1u, 4u)),
                         swap_name);

}  // namespace
}  // namespace reliability
