// What the reliability tests share: infected copies of the real mingw programs
// with what each program must turn them into, planting them with old times,
// a program run that the test can watch while it runs (caught
// in a delay of the fault seam, signalled, its descriptors counted), and
// readers for the programs' counts and the seam's call counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/pe_builder.h"
#include "support/file_state.h"

namespace reliability {

using fixtures::Bytes;

// ---- infected fixtures ------------------------------------------------------------

struct Infected {
    std::string label;       // e.g. "sections-f3-s1"
    Bytes clean;             // the program before the infection: what Dervane restores
    Bytes infected;
    Bytes quarnel_cleaned;   // the header piece zeroed and the entry point put back
    fixtures::InfectionResult layout;
};

// An infected copy of the mingw host `host` with fragments in the first
// `fragments` sections that can take one, entry sequence `sequence`.
// nullopt when the host is missing or the layout does not fit it.
std::optional<Infected> infected_host(const std::string& host, unsigned fragments, int sequence);

// The same for a small synthetic image (no cross compiler needed).
// The PE headers at e_lfanew (0x80 unless given).
std::optional<Infected> infected_synthetic(unsigned sections, unsigned fragments, int sequence,
                                           std::uint32_t e_lfanew = 0x80);

// infected_host, or a synthetic image where the host is missing; throws when
// neither can be built.
Infected infected_sample(const std::string& host, unsigned fragments, int sequence);

// The set the sweeps run over: real hosts with 0 to 4 fragment sections and
// both entry sequences. Empty when the cross compiler was missing.
std::vector<Infected> sweep_fixtures();

// ---- file state -----------------------------------------------------------------------

// Writes the bytes, the mode and a fixed, recognisable pair of times in the past.
void plant(const std::string& path, const Bytes& bytes, unsigned mode);
// "" when equal, else where the two first differ (for failure messages).
std::string first_difference(const Bytes& got, const Bytes& want);
std::string describe(const testsupport::FileState& s);

// ---- watched runs -------------------------------------------------------------------------

struct Launch {
    std::string exe;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    std::optional<std::string> input;  // written to standard input, then closed; nullopt: /dev/null
    // Runs in the child before exec (after the streams are set up); returns
    // false to give up (the child then exits with status 126).
    std::function<bool()> in_child;
};

class Watched {
public:
    explicit Watched(const Launch& launch);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    pid_t pid() const { return pid_; }
    // Pumps the output until the program sleeps in a delay of the seam (true),
    // or it ends, or a generous safety limit passes (false).
    bool wait_until_delayed();
    // Pumps until standard output has received at least `bytes` bytes.
    bool wait_for_output(std::size_t bytes);
    void signal(int sig);
    // Closes the reading end of standard output: the program's next write to it fails.
    void close_output();
    // Waits for the end (killing the program after a generous safety limit).
    void wait();

    bool exited() const { return exited_; }
    bool exited_normally() const;   // by exit, not by a signal
    int exit_code() const;          // with exited_normally
    int term_signal() const;        // when killed by a signal, else 0
    std::string status_text() const;
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Distinct regular files the program holds open right now (directories,
    // terminals and pipes not counted), as "path" strings.
    std::vector<std::string> open_regular_files() const;

private:
    void pump(int timeout_ms);
    void reap(bool block);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int raw_status_ = 0;
    bool exited_ = false;
    std::string out_;
    std::string err_;
};

// True when the process is asleep in nanosleep or clock_nanosleep.
bool process_is_sleeping(pid_t pid);
// The one child process of the test (as a PtySession starts it), or -1.
pid_t only_child();
// Waits until pid sleeps in a delay of the seam (true), or a generous safety
// limit passes or the process is gone (false).
bool wait_until_sleeping(pid_t pid);

// ---- seam and report readers -----------------------------------------------------------------

// The calls a seam build counted into the file FAULT_COUNTS names:
// "open=3 read=7" -> {{"open",3},{"read",7}}. Throws when there is no such file.
std::map<std::string, std::uint64_t> read_counts(const std::string& path);

// The operations of the seam, in its order.
const std::vector<std::string>& seam_ops();

// The plans of a fault sweep over a run whose calls the seam counted: each
// call failing on its own, each read and write also moving fewer bytes, and
// each write also failing from there on. run(plan, op, single) makes one run
// (single: exactly one call fails) and returns false to stop the sweep.
struct SweepTally {
    unsigned failed = 0, shortened = 0, failing_on = 0;
};
SweepTally sweep_each_call(const std::map<std::string, std::uint64_t>& counts,
                           const std::function<bool(const std::string& plan, const std::string& op, bool single)>& run);

// The kill points of a crash test over a run whose calls the seam counted:
// before each write, then before each sync (each op must have been called).
// kill_at(op, k) makes the run killed before the k-th call of op and returns
// false to stop. Gives the number of points tried.
unsigned kill_at_each_write_and_sync(const std::map<std::string, std::uint64_t>& counts,
                                     const std::function<bool(const char* op, std::uint64_t k)>& kill_at);

// What a kill left of a file that was being cleaned.
enum class CrashState { untouched, still_infected, cleaned, broken };
const char* crash_state_name(CrashState s);

struct QuarnelCounts {
    bool found = false;
    unsigned long long processed = 0, infected = 0, cleaned = 0;
};
QuarnelCounts quarnel_counts(const std::string& out);

struct DervaneCounts {
    bool found = false;
    unsigned long long scanned = 0, infected = 0, cleaned = 0;
    bool cleaned_line = false;
};
DervaneCounts dervane_counts(const std::string& out);

// How often needle occurs in hay.
std::size_t occurrences(const std::string& hay, const std::string& needle);

// What Dervane shows for a path: the path as it is, control characters as "?"
// (console::printable).
std::string dervane_display(const std::string& path);
// What Quarnel shows: control characters as "?".
std::string quarnel_display(const std::string& path);

// Runs a function in a child that has entered a private mount namespace
// (mounts made private); false when namespaces are not permitted here.
bool private_mounts_available();

// Whether the tests run in the sanitizer build.
bool sanitized_build();

}  // namespace reliability

namespace reliability {

// ---- the two programs in a cleaning run ----------------------------------------------------

enum class Program { quarnel, dervane };
const char* program_name(Program p);
std::string seam_exe(Program p);
std::string plain_exe(Program p);
// The option of the number of jobs for a run of exe: "--jobs=1" for a seam
// build, whose calls are counted; "--jobs=N" for the plain programs when the
// tests run with CIH_TEST_JOBS=N; else none (the program's default).
std::string jobs_option(Program p, const std::string& exe);
// A cleaning run over the tree at dir: "quarnel -s -c DIR", or "dervane DIR
// /AUTOCLEAN" with one key for its "Press any key"; jobs_option first.
Launch cleaning_run(Program p, const std::string& exe, const std::string& dir);
// The same run detecting only: "quarnel -s DIR", "dervane DIR".
Launch detecting_run(Program p, const std::string& exe, const std::string& dir);
// The exit status of a completed run: 0 for Quarnel, 1 for Dervane.
int completed_status(Program p);

// What the report says about one file (path as the walk builds it).
struct FileReport {
    bool shown = false;       // the file appears in the report
    bool infected = false;    // reported as infected (found, removed or not removed)
    bool removed = false;     // the removal message
    bool not_removed = false; // the message of a cleaning that left the file as it was
    bool corrupted = false;   // Quarnel's "Write error. ... may have been corrupted."
    bool no_access = false;   // Quarnel's "Cannot obtain read/write access to ..."
    std::string said;         // everything the report says about the file
};
FileReport report_for(Program p, const std::string& out, const std::string& path);
// Whether the report says that the file (path as the walk builds it), or the
// folder, image or archive it lies in, could not be read or opened: a line
// with "Cannot " that names it or what holds it.
bool said_unreadable(const std::string& out, const std::string& path);

// What a faulty cleaning run left of a file: byte for byte the infected
// input, the cleaned program, or neither.
enum class Whole { infected, cleaned, neither };
// The fault sweeps' judgement of one file (gtest expectations): whole unless
// putting the old bytes back failed too (single false), and then said; said
// as what it is.
void expect_whole_and_said(Program p, Whole state, const FileReport& report, bool single);

}  // namespace reliability

#include <ostream>
namespace reliability {
inline void PrintTo(Program p, std::ostream* os) { *os << program_name(p); }
}  // namespace reliability
