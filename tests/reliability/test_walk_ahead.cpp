// The walk with workers listing folders ahead of it: the report is the one
// of --jobs=1 over many folders, deep and wide, and over folders changed
// after the workers listed them and before the walk's turn (swapped for a
// link out of the tree, removed, another folder renamed into their place,
// made unreadable); and a list of single files costs no wake-up of a worker
// per path.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "support/json_report.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

const Infected& sample() {
    static const Infected f = infected_sample("console", 1, 0);
    return f;
}

struct Report {
    int status = -1;
    std::string out, err;
};

// A detecting run of the plain program (Quarnel "-s" with extra options).
Report detect(Program p, const std::string& dir, unsigned jobs, const std::vector<std::string>& extra = {}) {
    testsupport::RunOptions options;
    options.args = {"--jobs=" + std::to_string(jobs)};
    if (p == Program::quarnel) options.args.push_back("-s");
    for (const std::string& a : extra) options.args.push_back(a);
    options.args.push_back(dir);
    options.input_devnull = true;
    const testsupport::RunResult r = testsupport::run_program(plain_exe(p), options);
    EXPECT_EQ(r.setup_error, "");
    return {r.status, testsupport::without_begin_record(r.out), r.err};
}

void expect_same(const Report& got, const Report& one) {
    EXPECT_EQ(got.status, one.status);
    EXPECT_TRUE(got.out == one.out) << "the report differs from the one of --jobs=1:\n" << got.out << "\n----\n"
                                    << one.out;
    EXPECT_EQ(got.err, one.err);
}

// Folders of every shape a walk ahead meets: one chain 40 deep, one folder of
// 120 folders, a tree of 3 x 3 x 3 x 3, and files (programs and others) at
// each level; a hidden folder and an empty one among them.
void plant_shapes(const std::string& root) {
    std::string deep = root + "/deep";
    for (int i = 0; i < 40; ++i) {
        deep += "/d" + std::to_string(i);
        testsupport::make_dirs(deep);
        if (i % 3 == 0) plant(deep + "/P" + std::to_string(i) + ".EXE", sample().infected, 0644);
    }
    for (int i = 0; i < 120; ++i) {
        const std::string dir = root + "/wide/w" + std::to_string(1000 + i);
        testsupport::make_dirs(dir);
        if (i % 7 == 0) plant(dir + "/prog.exe", sample().infected, 0644);
        if (i % 5 == 0) plant(dir + "/notes.txt", {'t', 'x', 't'}, 0644);
    }
    std::vector<std::string> level = {root + "/tree"};
    for (int depth = 0; depth < 4; ++depth) {
        std::vector<std::string> next;
        for (const std::string& dir : level)
            for (int k = 0; k < 3; ++k) {
                const std::string sub = dir + "/t" + std::to_string(k);
                testsupport::make_dirs(sub);
                plant(sub + "/F" + std::to_string(k) + ".EXE", sample().infected, 0644);
                next.push_back(sub);
            }
        level = next;
    }
    testsupport::make_dirs(root + "/.hidden/inner");
    plant(root + "/.hidden/inner/H.EXE", sample().infected, 0644);
    testsupport::make_dirs(root + "/empty");
}

class WalkAhead : public ::testing::TestWithParam<Program> {};

TEST_P(WalkAhead, ManyFoldersDeepAndWideGiveTheReportOfOne) {
    const Program p = GetParam();
    testsupport::TempDir tmp;
    const std::string root = tmp / "root";
    plant_shapes(root);
    ::usleep(100000);
    std::vector<std::vector<std::string>> variants = {{}};
    if (p == Program::quarnel) variants = {{}, {"-a"}, {"--json"}};
    for (const auto& extra : variants) {
        const Report one = detect(p, root, 1, extra);
        EXPECT_NE(one.out, "");
        for (unsigned jobs : {2u, 4u, 16u}) {
            SCOPED_TRACE("--jobs=" + std::to_string(jobs) + (extra.empty() ? "" : " " + extra[0]));
            expect_same(detect(p, root, jobs, extra), one);
        }
    }
}

// True when the main thread of pid sleeps in a delay of the seam.
bool walk_is_delayed(pid_t pid) {
    for (int i = 0; i < 30000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        if (in >> nr && nr == SYS_clock_nanosleep) return true;
        ::usleep(2000);
    }
    return false;
}

// tree/A .. tree/F, each with a program and a folder "sub" with another;
// out/B and out/D2 hold programs of the same names.
void plant_changing_tree(const std::string& tree, const std::string& out) {
    for (const char* d : {"A", "B", "C", "D", "E", "F"}) {
        testsupport::make_dirs(tree + "/" + d + "/sub");
        plant(tree + "/" + d + "/f.exe", sample().infected, 0644);
        plant(tree + "/" + d + "/sub/g.exe", sample().infected, 0644);
    }
    for (const char* d : {"B", "D2"}) {
        testsupport::make_dirs(out + "/" + d + "/sub");
        plant(out + "/" + d + "/f.exe", sample().infected, 0644);
        plant(out + "/" + d + "/other.exe", sample().infected, 0644);
    }
}

// What the racing side does while the walk is held in tree/A: each folder
// after A (which the workers have listed by then) changed another way.
void change_folders(const std::string& tree, const std::string& out) {
    std::filesystem::rename(tree + "/B", tree + "/B.away");
    std::filesystem::create_symlink(out + "/B", tree + "/B");
    std::filesystem::remove_all(tree + "/C");
    std::filesystem::rename(tree + "/D", tree + "/D.away");
    std::filesystem::rename(out + "/D2", tree + "/D");
    ::chmod((tree + "/E").c_str(), 0);
    std::filesystem::rename(tree + "/F/sub", tree + "/F/sub.away");
    std::filesystem::create_symlink(out + "/B", tree + "/F/sub");
    // A/sub, listed ahead while A is listed, is swapped too.
    std::filesystem::rename(tree + "/A/sub", tree + "/A/sub.away");
    std::filesystem::create_symlink(out + "/B", tree + "/A/sub");
}

// One run over the tree, made afresh at the same place, held in the walk's
// listing of tree/A while the folders after it change.
Report held_run(Program p, const std::string& base, unsigned jobs) {
    const std::string tree = base + "/tree", out = base + "/out";
    std::filesystem::remove_all(tree);
    std::filesystem::remove_all(out);
    plant_changing_tree(tree, out);
    // Folders changed in the last moments are never listed ahead.
    ::usleep(100000);
    Launch launch;
    launch.exe = seam_exe(p);
    launch.args = {"--jobs=" + std::to_string(jobs)};
    if (p == Program::quarnel) launch.args.push_back("-s");
    launch.args.push_back(tree);
    // The finds are the walk's alone (a worker's listing passes no seam): the
    // third is Quarnel's listing of tree/A, the second Dervane's.
    launch.env = {{"FAULT_PLAN", std::string("find_first:") + (p == Program::quarnel ? "3" : "2") + ":delay:700"}};
    Watched w(launch);
    EXPECT_TRUE(walk_is_delayed(w.pid())) << w.status_text();
    change_folders(tree, out);
    w.wait();
    EXPECT_TRUE(w.exited_normally()) << w.status_text();
    ::chmod((tree + "/E").c_str(), 0755);
    return {w.exited_normally() ? w.exit_code() : -1, w.out(), w.err()};
}

TEST_P(WalkAhead, FoldersChangedAfterTheyWereListedAheadAreWalkedAsOneJobWalksThem) {
    const Program p = GetParam();
    testsupport::TempDir tmp;
    const Report one = held_run(p, tmp.path(), 1);
    for (const char* gone : {"/B/", "/A/sub/", "/F/sub/", "/C/"})
        EXPECT_EQ(one.out.find(std::string("tree") + gone), std::string::npos) << gone << " was walked:\n" << one.out;
    // Quarnel takes a folder's identity in its turn, Dervane when it lists
    // the folder above: only Quarnel walks the folder renamed into D's place.
    if (p == Program::quarnel) {
        EXPECT_NE(one.out.find("tree/D/other.exe"), std::string::npos) << "the folder now at D\n" << one.out;
    }
    for (unsigned jobs : {4u, 16u}) {
        SCOPED_TRACE("--jobs=" + std::to_string(jobs));
        expect_same(held_run(p, tmp.path(), jobs), one);
    }
}

// The files of one folder, handed on to the workers together and examined
// by them, then changed before the walk's turn: one made clean in place,
// and the folder swapped for a link to a folder of infected programs of the
// same names. The cleaning tests each file again on the walk's thread in the
// folder the walk listed: the one made clean is left as it is and not said
// infected, the others are cleaned where they were, and nothing in the
// folder the link leads to is touched.
TEST_P(WalkAhead, FilesChangedAfterWorkersTestedTheirFolderAreTestedAgainWhereTheyLie) {
    const Program p = GetParam();
    testsupport::TempDir tmp;
    const std::string tree = tmp / "tree", out = tmp / "out";
    const std::vector<std::string> names = {"f0.exe", "f1.exe", "f2.exe", "f3.exe", "f4.exe", "f5.exe"};
    testsupport::make_dirs(tree + "/D");
    testsupport::make_dirs(tree + "/E");
    testsupport::make_dirs(out + "/D");
    for (const std::string& n : names) {
        plant(tree + "/D/" + n, sample().infected, 0644);
        plant(out + "/D/" + n, sample().infected, 0644);
    }
    Launch launch = cleaning_run(p, seam_exe(p), tree);
    for (std::string& arg : launch.args)
        if (arg == "--jobs=1") arg = "--jobs=4";
    // Held in the walk's listing of tree/E, after it handed on the files of
    // tree/D: the fourth find of Quarnel, the third of Dervane.
    launch.env = {{"FAULT_PLAN", std::string("find_first:") + (p == Program::quarnel ? "4" : "3") + ":delay:700"}};
    Watched w(launch);
    ASSERT_TRUE(walk_is_delayed(w.pid())) << w.status_text();
    // Time for the workers to examine them.
    ::usleep(150000);
    {
        std::ofstream made_clean(tree + "/D/f2.exe", std::ios::binary | std::ios::trunc);
        made_clean.write(reinterpret_cast<const char*>(sample().clean.data()),
                         static_cast<std::streamsize>(sample().clean.size()));
    }
    std::filesystem::rename(tree + "/D", tree + "/D.away");
    std::filesystem::create_symlink(out + "/D", tree + "/D");
    w.wait();
    ASSERT_TRUE(w.exited_normally()) << w.status_text() << "\n" << w.err();
    const Bytes& cleaned = p == Program::quarnel ? sample().quarnel_cleaned : sample().clean;
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(testsupport::file_state(out + "/D/" + n).bytes == sample().infected) << "written through the link";
        const FileReport said = report_for(p, w.out(), tree + "/D/" + n);
        if (n == "f2.exe") {
            EXPECT_TRUE(testsupport::file_state(tree + "/D.away/" + n).bytes == sample().clean);
            EXPECT_FALSE(said.infected) << said.said;
        } else {
            EXPECT_TRUE(testsupport::file_state(tree + "/D.away/" + n).bytes == cleaned) << w.out();
            EXPECT_TRUE(said.removed) << said.said;
        }
    }
}

// A list of single files in a few folders: each path is walked as typed, and
// with workers the run neither waits for them after each path nor wakes one
// for each: fewer voluntary context switches, over all its threads, than
// there are paths (one job and one wake-up per path gave several each).
TEST_P(WalkAhead, AListOfFilesCostsNoWakeUpPerPath) {
    const Program p = GetParam();
    testsupport::TempDir tmp;
    constexpr unsigned folders = 10, per_folder = 30;
    std::string list;
    for (unsigned d = 0; d < folders; ++d)
        for (unsigned f = 0; f < per_folder; ++f) {
            const std::string path = tmp / ("d" + std::to_string(d)) + "/f" + std::to_string(f) + ".exe";
            testsupport::make_dirs(tmp / ("d" + std::to_string(d)));
            plant(path, sample().infected, 0644);
            list += path + "\n";
        }
    const std::string list_file = tmp / "list.txt";
    std::ofstream(list_file) << list;

    auto run = [&](unsigned jobs, long& switches) {
        const std::string out_file = tmp / ("out" + std::to_string(jobs));
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen("/dev/null", "r", stdin);
            std::freopen(out_file.c_str(), "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            const std::string exe = plain_exe(p);
            const std::string jobs_arg = "--jobs=" + std::to_string(jobs);
            const std::string list_arg = "--files-from=" + list_file;
            ::execl(exe.c_str(), exe.c_str(), jobs_arg.c_str(), list_arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
        switches = usage.ru_nvcsw;
        std::ifstream in(out_file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    long one_switches = 0, switches = 0;
    const std::string one = run(1, one_switches);
    const std::string four = run(4, switches);
    EXPECT_NE(one, "");
    EXPECT_TRUE(four == one) << "the report differs from the one of --jobs=1";
    EXPECT_LT(switches, long{folders * per_folder}) << "voluntary context switches of a run over "
                                                     << folders * per_folder << " paths";
}

// A list of files of one wide folder lists that folder a few times at most,
// not once per file: the getdents64 calls of the whole run, counted by strace,
// at --jobs=1 and with workers.
// Runs the program (--json, the jobs, then the arguments) under strace -c,
// counting the given system calls of all its threads; the exit status goes
// to status.
long traced_calls(Program p, const std::string& counts, const char* calls, unsigned jobs,
                  const std::vector<std::string>& arguments, int& status) {
    std::vector<std::string> words = {"strace", "-f", "-qq", "-c", "-e", std::string("trace=") + calls, "-o", counts,
                                      plain_exe(p), "--json", "--jobs=" + std::to_string(jobs)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        // The leak checker cannot run under a tracer (sanitizer builds).
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::execv("/usr/bin/strace", argv.data());
        ::_exit(127);
    }
    status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // The summary's last line: "% time seconds usecs/call calls [errors] total".
    std::ifstream in(counts);
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (!line.ends_with(" total")) continue;
        std::istringstream fields(line);
        double percent = 0, seconds = 0;
        long per_call = 0;
        fields >> percent >> seconds >> per_call >> total;
    }
    return total;
}

// Folders of files below tmp/name (each file in one folder when folders is
// 0), all but a few infected ones not programs, and the list of them in the
// order a walk meets them, folder by folder.
std::string listed_folders(testsupport::TempDir& tmp, const std::string& name, unsigned folders, unsigned files) {
    const std::string top = tmp / name;
    std::string list;
    for (unsigned f = 0; f < files; ++f) {
        const unsigned per_folder = folders == 0 ? files : files / folders;
        const std::string dir = folders == 0 ? top : top + "/d" + std::to_string(100 + f / per_folder);
        if (f % per_folder == 0) testsupport::make_dirs(dir);
        const std::string path = dir + "/f" + std::to_string(1000 + f) + ".exe";
        if (f % 100 == 0) plant(path, sample().infected, 0644);
        else std::ofstream(path) << "MZ";
        list += path + "\n";
    }
    const std::string list_file = tmp / (name + ".txt");
    std::ofstream(list_file) << list;
    return list_file;
}

std::string wide_folder(testsupport::TempDir& tmp, unsigned files) { return listed_folders(tmp, "wide", 0, files); }

TEST_P(WalkAhead, AListOfFilesInOneFolderListsItNotPerFile) {
    const Program p = GetParam();
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    testsupport::TempDir tmp;
    constexpr unsigned files = 400;
    const std::string list_file = wide_folder(tmp, files);
    for (const unsigned jobs : {1u, 4u}) {
        int status = 0;
        const long calls = traced_calls(p, tmp / ("counts" + std::to_string(jobs)), "getdents64", jobs,
                                        {"--files-from=" + list_file}, status);
        ASSERT_TRUE(WIFEXITED(status)) << "jobs " << jobs;
        ASSERT_EQ(WEXITSTATUS(status), 1) << "jobs " << jobs << ": the infected files are said";
        EXPECT_LE(calls, 16) << "getdents64 calls over a list of " << files << " files of one folder, jobs " << jobs;
    }
}

// Each listed file costs about what the walk of its folder spends on it: its
// openings, its lookups and its closes, and on top of them only a look at its
// folder (the one held for the file before serves while it is the same) and
// at its own name, not a new opening of its folder and a fresh look at the
// path for every check. In one folder and over folders, at --jobs=1 and with
// workers: the calls of the list at most those of the walk over the same
// files plus two per file and a few per folder.
TEST_P(WalkAhead, AListOfFilesCostsAboutTheWalkPerFile) {
    const Program p = GetParam();
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    struct Shape {
        const char* what;
        unsigned folders;  // 0: every file in one folder
        unsigned files;
    };
    constexpr unsigned files = 400;
    testsupport::TempDir tmp;
    const std::vector<Shape> shapes = {{"one folder", 0, files}, {"folders", 20, files}};
    std::vector<std::string> lists;
    for (const Shape& s : shapes) lists.push_back(listed_folders(tmp, "top" + std::to_string(s.folders), s.folders, s.files));
    // Folders changed in the last moments are opened afresh for each file.
    ::usleep(100000);
    constexpr const char* calls = "newfstatat,openat,close,stat,lstat,statx,fstat,open";
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        const Shape& s = shapes[k];
        const std::string top = tmp / ("top" + std::to_string(s.folders));
        for (const unsigned jobs : {1u, 4u}) {
            SCOPED_TRACE(std::string(s.what) + ", jobs " + std::to_string(jobs));
            std::vector<std::string> walk = {top};
            if (p == Program::quarnel) walk.insert(walk.begin(), "-s");
            int status = 0;
            const long walked = traced_calls(p, tmp / "walk.counts", calls, jobs, walk, status);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
            const long listed = traced_calls(p, tmp / "list.counts", calls, jobs, {"--files-from=" + lists[k]}, status);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
            const long bound = walked + 2L * s.files + 8L * (s.folders + 1);
            EXPECT_LE(listed, bound) << "openings, lookups and closes over a list of " << s.files << " files: "
                                     << listed << ", " << (listed - walked) << " more than the walk (" << walked
                                     << ")";
        }
    }
}

// The files of one folder go to the workers and come back some tens at a
// time, not one by one: over a folder of 2,000 files the threads of the run
// make fewer futex calls (each a wait for, or a wake-up on, the lock that the
// workers and the walk share) than one for every two files; a job per file
// cost two or more per file.
TEST_P(WalkAhead, AFolderOfManyFilesCostsNoHandOffPerFile) {
    const Program p = GetParam();
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    testsupport::TempDir tmp;
    constexpr unsigned files = 2000;
    wide_folder(tmp, files);
    int status = 0;
    const long calls = traced_calls(p, tmp / "counts", "futex", 4, {tmp / "wide"}, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the infected files are said";
    EXPECT_LT(calls, long{files / 2}) << "futex calls over a folder of " << files << " files, jobs 4";
}

INSTANTIATE_TEST_SUITE_P(Programs, WalkAhead, ::testing::Values(Program::quarnel, Program::dervane),
                         [](const ::testing::TestParamInfo<Program>& i) { return program_name(i.param); });

}  // namespace
}  // namespace reliability
