// A file cut short by another program while it is being cleaned: the program
// is caught in a slowed call of the seam (the first write of the cleaning,
// which the seam asks after the write's own length check, right before the
// bytes move; or the length check just before the sync), the test truncates
// the file, and the cleaning must then be said as failed, the file must not
// grow back (nor the program die of the SIGBUS a store into a page the file no
// longer has raises), and the old bytes must be back wherever the file still
// has them.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::file_state;

constexpr unsigned delay_ms = 600;

const Infected& fixture() {
    static const Infected f = infected_sample("sections", 2, 0);
    return f;
}

// first_write and length_check cut the file past the header area, before the
// fragments; the others cut it inside the range the first write covers (the
// header area, Quarnel's only write; Dervane's first fragment) or at the
// start of the page that range begins in (the store then faults).
enum class Moment { first_write, length_check, inside_first_write, at_page_of_first_write };

const char* moment_name(Moment m) {
    switch (m) {
    case Moment::first_write: return "_first_write";
    case Moment::length_check: return "_length_check";
    case Moment::inside_first_write: return "_inside_first_write";
    case Moment::at_page_of_first_write: return "_at_page_of_first_write";
    }
    return "";
}

// Where the file is cut: within the range of the first write of the cleaning,
// or (for the first two moments) past the header area, before the fragments.
off_t cut_for(Program p, Moment moment) {
    const Infected& f = fixture();
    const std::uint32_t fragment = f.layout.fragment_begin.at(0);
    if (moment == Moment::first_write || moment == Moment::length_check) return 2000;
    if (p == Program::quarnel) return moment == Moment::inside_first_write ? static_cast<off_t>(f.layout.pe_offset) + 64 : 0;
    if (moment == Moment::inside_first_write) return static_cast<off_t>(fragment) + 8;
    return static_cast<off_t>(fragment / 4096 * 4096);
}

// The seam call to slow: the first write, or the last call of the length
// check, counted in a run without a fault.
std::string slowed_call(Program p, Moment moment, const std::string& dir, const std::string& file) {
    if (moment != Moment::length_check) return "write:1";
    plant(file, fixture().infected, 0644);
    testsupport::TempDir tmp;
    const std::string counts = tmp / "counts";
    Launch launch = cleaning_run(p, seam_exe(p), dir);
    launch.env = {{"FAULT_COUNTS", counts}};
    Watched w(launch);
    w.wait();
    // Dervane tells the length of its open file; Quarnel seeks to the end of its stream.
    const std::string op = p == Program::dervane ? "tell" : "seek";
    return op + ":" + std::to_string(read_counts(counts)[op]);
}

// What a run whose file was cut to cut bytes under its cleaning must leave:
// the run completed, the cleaning said as failed, the file no longer, and the
// old bytes back where it still has them.
void expect_failed_and_still_cut(Program program, const Watched& w, const std::string& file, off_t cut) {
    const Infected& f = fixture();
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program)) << w.status_text();
    const FileReport report = report_for(program, w.out(), file);
    EXPECT_TRUE(report.infected);
    EXPECT_FALSE(report.removed) << "reported as cleaned";
    EXPECT_TRUE(report.not_removed) << "the failure is not said";
    const Bytes after = file_state(file).bytes;
    EXPECT_EQ(after.size(), static_cast<std::size_t>(cut)) << "the file grew back";
    const Bytes kept(f.infected.begin(), f.infected.begin() + cut);
    EXPECT_EQ(first_difference(after, kept), "") << "the old bytes are not back where the file still has them";
}

class CutShort : public ::testing::TestWithParam<std::tuple<Program, Moment>> {};

TEST_P(CutShort, IsSaidAsFailedAndTheFileDoesNotGrowBack) {
    const auto [program, moment] = GetParam();
    const Infected& f = fixture();
    testsupport::TempDir tmp;
    const std::string dir = tmp / "tree";
    testsupport::make_dirs(dir);
    const std::string file = dir + "/PROGRAM.EXE";
    const std::string call = slowed_call(program, moment, dir, file);

    const off_t cut = cut_for(program, moment);
    ASSERT_LT(static_cast<std::size_t>(cut), f.infected.size());
    if (moment == Moment::first_write || moment == Moment::length_check) {
        // Past the header area (the first section's raw data begins at 0x400),
        // before the fragments.
        ASSERT_LT(static_cast<std::size_t>(cut), f.layout.fragment_begin.at(0));
    }
    if (moment == Moment::at_page_of_first_write && program == Program::dervane) {
        ASSERT_GE(cut, 4096) << "the first fragment lies in the file's first page";
    }
    plant(file, f.infected, 0644);
    Launch launch = cleaning_run(program, seam_exe(program), dir);
    launch.env = {{"FAULT_PLAN", call + ":delay:" + std::to_string(delay_ms)}};
    Watched w(launch);
    ASSERT_TRUE(w.wait_until_delayed()) << call << "\n" << w.out();
    ASSERT_EQ(::truncate(file.c_str(), cut), 0);
    w.wait();
    SCOPED_TRACE(std::string(program_name(program)) + " slowed at " + call + "\n" + w.out());

    expect_failed_and_still_cut(program, w, file, cut);
}

INSTANTIATE_TEST_SUITE_P(Programs, CutShort,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(Moment::first_write, Moment::length_check,
                                                              Moment::inside_first_write,
                                                              Moment::at_page_of_first_write)),
                         [](const auto& param_info) {
                             return std::string(program_name(std::get<0>(param_info.param))) +
                                    moment_name(std::get<1>(param_info.param));
                         });

// ---- a racing process ----------------------------------------------------------------------

// The same cut made by another process while the plain program, traced by
// strace, is held at the system call that moves the cleaning's first bytes:
// the shared mapping of the file's pages (the length already checked), or
// where there is none, the pwrite. The call is found in a run counted first.

const char* strace_path() { return ::access("/usr/bin/strace", X_OK) == 0 ? "/usr/bin/strace" : nullptr; }

struct HeldCall {
    std::string op;  // "mmap" or "pwrite64"
    unsigned nth = 0;
};

// The first mapping of a file that can be written through, or the first
// pwrite64, in a trace of mmap and pwrite64 calls; nth counts the calls of its kind.
HeldCall first_write_call(const std::string& trace) {
    std::ifstream in(trace);
    std::string line;
    unsigned maps = 0, pwrites = 0;
    while (std::getline(in, line)) {
        if (line.find("pwrite64(") != std::string::npos) return {"pwrite64", ++pwrites};
        if (line.find("mmap(") == std::string::npos) continue;
        ++maps;
        const std::size_t shared = line.find("MAP_SHARED, ");
        if (shared != std::string::npos && std::isdigit(static_cast<unsigned char>(line[shared + 12])) &&
            line.find("PROT_WRITE") != std::string::npos)
            return {"mmap", maps};
    }
    return {};
}

// The process strace started (its one child).
pid_t tracee_of(pid_t strace) {
    std::ifstream in("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
    long pid = -1;
    return in >> pid ? static_cast<pid_t>(pid) : -1;
}

// Whether pid is held at the entry of the call: its number, and for a
// mapping, a shared one of a file.
bool held_at(pid_t pid, const HeldCall& call) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return false;
    if (call.op == "pwrite64") return nr == SYS_pwrite64;
    std::string addr, length, prot, flags, fd;
    if (nr != SYS_mmap || !(in >> addr >> length >> prot >> flags >> fd)) return false;
    return (std::stoul(flags, nullptr, 16) & 0x01) != 0 && fd != "0xffffffffffffffff";
}

class RacingCut : public ::testing::TestWithParam<Program> {};

TEST_P(RacingCut, DuringTheFirstWriteIsSaidAsFailedAndTheFileDoesNotGrowBack) {
    const Program program = GetParam();
    if (strace_path() == nullptr) GTEST_SKIP() << "strace is not installed";
    const Infected& f = fixture();
    testsupport::TempDir tmp;
    const std::string dir = tmp / "tree";
    testsupport::make_dirs(dir);
    const std::string file = dir + "/PROGRAM.EXE";
    // Inside the range of the first write: the header area (Quarnel), the
    // first fragment (Dervane).
    const off_t cut = program == Program::quarnel ? static_cast<off_t>(f.layout.pe_offset) + 64
                                                  : static_cast<off_t>(f.layout.fragment_begin.at(0)) + 8;

    const auto traced = [&](const std::vector<std::string>& strace_args) {
        Launch launch = cleaning_run(program, plain_exe(program), dir);
        // One thread, so that the calls come in the same order in both runs.
        std::erase_if(launch.args, [](const std::string& a) { return a.starts_with("--jobs="); });
        launch.args.insert(launch.args.begin(), "--jobs=1");
        launch.args.insert(launch.args.begin(), launch.exe);
        launch.args.insert(launch.args.begin(), strace_args.begin(), strace_args.end());
        launch.exe = strace_path();
        // The leak checker cannot run under a tracer (sanitizer builds).
        const char* asan = std::getenv("ASAN_OPTIONS");
        launch.env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
        return launch;
    };
    const std::string counted = tmp / "counted";
    plant(file, f.infected, 0644);
    {
        Watched w(traced({"-f", "-o", counted, "-e", "trace=mmap,pwrite64"}));
        w.wait();
        if (!w.exited_normally() || w.exit_code() != completed_status(program))
            GTEST_SKIP() << "strace cannot trace here: " << w.status_text() << "\n" << w.err();
    }
    const HeldCall call = first_write_call(counted);
    ASSERT_FALSE(call.op.empty()) << "no write of the cleaning in the trace";

    plant(file, f.infected, 0644);
    Watched w(traced({"-f", "-o", tmp / "raced", "-e", "trace=" + call.op, "-e",
                      "inject=" + call.op + ":delay_enter=1500000:when=" + std::to_string(call.nth)}));
    bool held = false;
    for (int i = 0; i < 400 && !held; ++i) {
        const pid_t tracee = tracee_of(w.pid());
        held = tracee > 0 && held_at(tracee, call);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held) << "the program was not seen held at its " << call.op;
    ASSERT_EQ(::truncate(file.c_str(), cut), 0);
    w.wait();
    SCOPED_TRACE(std::string(program_name(program)) + " held at " + call.op + " #" + std::to_string(call.nth) + "\n" +
                 w.out());

    expect_failed_and_still_cut(program, w, file, cut);
}

INSTANTIATE_TEST_SUITE_P(Programs, RacingCut, ::testing::Values(Program::quarnel, Program::dervane),
                         [](const auto& param_info) { return std::string(program_name(param_info.param)); });

}  // namespace
}  // namespace reliability
