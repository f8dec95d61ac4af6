/*
 * Builds infected test images, runs the two programs as child processes, and turns what they print
 * into values a test can judge. A test takes an Infected, plants its bytes on disk, gets a Launch
 * from cleaning_run or detecting_run, and hands it to Watched, which forks at once. Output and
 * exit status then arrive only while one of the waiting methods pumps the pipes, so a test has to
 * wait before it reads out(), err() or the status. For sweeps, the call counts of one counted run
 * go through read_counts into sweep_each_call or kill_at_each_write_and_sync, which call back for
 * one further run per planned fault.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "console/console.h"
#include "support/process.h"
#include "support/temp_files.h"
#include "support/launch.h"

namespace reliability {

// ---- infected fixtures ------------------------------------------------------------

namespace {

// Little-endian, whatever the host: bytes 00 10 00 00 give 0x1000. The at() calls make a truncated
// image throw std::out_of_range instead of reading past its end.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// Counterpart of u32_at: lowest byte first, and bounds-checked in the same way.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

// The expected Quarnel result is derived from the infected bytes, not the clean ones, so whatever
// the infection changed outside the wiped header range and the entry point field is expected to
// stay in the file.
std::optional<Infected> infect_copy(const std::string& label, const Bytes& clean, std::vector<unsigned> sections,
                                    int sequence) {
    Infected f;
    f.label = label;
    f.clean = clean;
    f.infected = clean;
    fixtures::InfectionShape shape;
    shape.sequence = sequence;
    shape.fragment_sections = std::move(sections);
    if (!fixtures::infect(f.infected, shape, &f.layout)) return std::nullopt;
    // Quarnel wipes from virus_entry up to SizeOfHeaders and puts the entry point back.
    const std::size_t optional_header = f.layout.pe_offset + 24;
    // The optional header starts after the 4-byte signature and the 20-byte file header, and
    // SizeOfHeaders lies 60 bytes into it. With the PE headers at 0x80 that is 0x80 + 24 = 0x98,
    // then 0x98 + 60 = 0xD4.
    const std::uint32_t size_of_headers = u32_at(f.infected, optional_header + 60);
    f.quarnel_cleaned = f.infected;
    // The second bound keeps the wipe inside the buffer when SizeOfHeaders is larger than the
    // file.
    for (std::uint32_t i = f.layout.virus_entry; i < size_of_headers && i < f.quarnel_cleaned.size(); ++i) {
        f.quarnel_cleaned[i] = 0;
    }
    // AddressOfEntryPoint is 16 bytes into the optional header, at 0xA8 when the PE headers start
    // at 0x80.
    put_u32(f.quarnel_cleaned, optional_header + 16, f.layout.original_entry_point);
    return f;
}

// Makes the section part of a label: {1, 3} gives "1_3", and an empty list gives "none", so that a
// label without fragments still reads clearly.
std::string join(const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned x : v) s += (s.empty() ? "" : "_") + std::to_string(x);
    return s.empty() ? "none" : s;
}

}  // namespace

// Gives nullopt for a host that was not built, for one with too few sections that can take a
// fragment, and when the infection itself is refused. Callers decide whether that means a skip or
// a fallback.
std::optional<Infected> infected_host(const std::string& host, unsigned fragments, int sequence) {
    const std::string path = fixtures::mingw_host(host);
    if (path.empty()) return std::nullopt;
    const Bytes clean = testsupport::read_bytes(path);
    std::vector<unsigned> slack = fixtures::slack_sections(clean);
    if (slack.size() < fragments) return std::nullopt;
    // Spread the fragments over the table (every other candidate where there
    // is room), so that sections without a fragment lie between them.
    std::vector<unsigned> chosen;
    // With 5 candidates and 2 fragments, 5 >= 4 gives step 2 and picks candidates 0 and 2; with 3
    // fragments, 5 < 6 gives step 1 and picks 0, 1 and 2.
    const std::size_t step = slack.size() >= 2 * fragments ? 2 : 1;
    // The loop has no bound on i: it stays in range because the size check above covers step 1,
    // and step 2 is chosen only when twice as many candidates exist as are needed.
    for (std::size_t i = 0; chosen.size() < fragments; i += step) chosen.push_back(slack[i]);
    return infect_copy(host + "_f" + join(chosen) + "_s" + std::to_string(sequence), clean, chosen, sequence);
}

// Unlike infected_host, this takes the first candidates in a row without spreading them. The image
// comes from the shape alone, so equal arguments describe the same fixture.
std::optional<Infected> infected_synthetic(unsigned sections, unsigned fragments, int sequence, std::uint32_t e_lfanew) {
    fixtures::ImageShape shape;
    shape.e_lfanew = e_lfanew;
    shape.sections = fixtures::numbered_sections(sections, 0x80, 0x10, 0xC0);
    const Bytes clean = fixtures::build_image(shape);
    std::vector<unsigned> slack = fixtures::slack_sections(clean);
    if (slack.size() < fragments) return std::nullopt;
    slack.resize(fragments);
    std::string label = "synthetic" + std::to_string(sections) + "_f" + join(slack) + "_s" + std::to_string(sequence);
    // Only an unusual header position is added to the label, in decimal: 0x200 gives "_pe512".
    if (e_lfanew != 0x80) label += "_pe" + std::to_string(e_lfanew);
    return infect_copy(label, clean, slack, sequence);
}

Infected infected_sample(const std::string& host, unsigned fragments, int sequence) {
    auto f = infected_host(host, fragments, sequence);
    // The fallback has three sections and at most two fragments, so a caller that asked for four
    // may get fewer. Take the real placement from layout or label, not from the arguments.
    if (!f) f = infected_synthetic(3, std::min(fragments, 2u), sequence);
    if (!f) throw std::runtime_error("no infected sample can be built");
    return *f;
}

std::vector<Infected> sweep_fixtures() {
    std::vector<Infected> out;
    const struct {
        const char* host;
        unsigned fragments;
        int sequence;
    } wanted[] = {
        {"console", 0, 0}, {"console", 1, 1}, {"sections", 0, 1}, {"sections", 1, 0}, {"sections", 2, 1},
        {"sections", 3, 0}, {"sections", 4, 1}, {"gui", 2, 0},
    };
    for (const auto& w : wanted) {
        // A combination that cannot be built is left out without an error, so the result may be
        // shorter than the table or empty, and a test has to check for that itself.
        if (auto f = infected_host(w.host, w.fragments, w.sequence)) out.push_back(std::move(*f));
    }
    return out;
}

// ---- file state -----------------------------------------------------------------------

void plant(const std::string& path, const Bytes& bytes, unsigned mode) {
    testsupport::write_bytes(path, bytes, mode);
    // The times are set last, because writing the bytes would move the modification time to now.
    testsupport::set_old_times(path);
}

// When one buffer is a prefix of the other, the offset reported is the length of the shorter: 3
// bytes against 5 with the same start gives offset 0x3.
std::string first_difference(const Bytes& got, const Bytes& want) {
    if (got == want) return "";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    char text[160];
    std::snprintf(text, sizeof text, "%zu bytes against %zu expected, first difference at offset 0x%zx", got.size(),
                  want.size(), i);
    return text;
}

std::string describe(const testsupport::FileState& s) {
    if (!s.exists) return "missing";
    char text[160];
    std::snprintf(text, sizeof text, "%zu bytes, mode %04o, atime %lld.%09lld, mtime %lld.%09lld", s.bytes.size(),
                  s.mode, static_cast<long long>(s.atime_sec), static_cast<long long>(s.atime_nsec),
                  static_cast<long long>(s.mtime_sec), static_cast<long long>(s.mtime_nsec));
    return text;
}

// ---- watched runs -------------------------------------------------------------------------

namespace {

// Applies to each wait separately, not to a whole run: wait_for_output followed by wait may take
// up to twice this long.
constexpr long long safety_limit_ms = 120 * 1000;

// Needed by pump, which reads until nothing is left: on a blocking descriptor the read after the
// last available byte would hang the test.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Starts the program and returns without waiting for it. The child reports its own setup failures
// through its exit status: 126 when in_child gives up, 127 for streams, directory or exec. Such a
// failure therefore shows up as an early exit and not as an exception here.
Watched::Watched(const Launch& launch) {
    using namespace testsupport::detail;
    // Both vectors are built before the fork, so the child finds its arguments and environment
    // ready and has only to pass the pointers to execve.
    ExecVector argv = make_argv(launch.exe, launch.args);
    ExecVector envp = make_env({}, launch.env);
    int out[2], err[2], in[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts. The copies dup2
    // makes as 0, 1 and 2 do not inherit the flag, so they survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        reset_child_signals();
        int input = in[0];
        // A failed open gives -1, which makes the dup2 below fail and ends the child with 127.
        if (!launch.input) input = ::open("/dev/null", O_RDONLY);
        if (::dup2(input, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
        // Only the three streams go to the program: what it holds open is its own.
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        // The position matters: descriptors that in_child opens come after the mass close and so
        // can reach the program, and relative paths in it still resolve against the test's
        // directory, since chdir follows.
        if (launch.in_child && !launch.in_child()) ::_exit(126);
        if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(127);
        ::execve(launch.exe.c_str(), argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    // The parent now drops the child's ends of the pipes. If it kept a write end, the output pipes
    // would never report a hang-up after the program's end, and a kept reading end of the input
    // would hide that the program closed it.
    pid_ = pid;
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    if (launch.input) {
        // Small inputs only (keys): the pipe takes them at once. A program may
        // have closed its input before they arrive (in_child closing
        // descriptor 0): that is no failure, and must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        // SIGPIPE stays ignored in the test process from here on, so a closed reader appears as
        // EPIPE from write.
        const std::string& text = *launch.input;
        if (!text.empty() && ::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()) &&
            errno != EPIPE) {
            throw std::runtime_error("write to the program's input");
        }
    }
    ::close(in[1]);
}

// A program still running is killed and then reaped with a blocking wait, so that a test that
// fails early leaves neither a process nor a zombie behind.
Watched::~Watched() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Records the status once. The early return matters because after a successful wait the kernel may
// give the same pid to another process.
void Watched::reap(bool block) {
    if (exited_ || pid_ <= 0) return;
    int status = 0;
    if (testsupport::detail::try_reap(pid_, block, &status)) {
        exited_ = true;
        raw_status_ = status;
    }
}

// One round of progress: waits up to timeout_ms for output, drains what is there, then checks for
// the end without blocking. With both descriptors closed it just sleeps, so that callers' loops do
// not spin.
void Watched::pump(int timeout_ms) {
    pollfd fds[2];
    // Packed without gaps, because standard output may already be closed by close_output.
    int count = 0;
    if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
    if (count > 0 && ::poll(fds, static_cast<nfds_t>(count), timeout_ms) > 0) {
        for (int i = 0; i < count; ++i) {
            // A hang-up is read as well, since it may come without POLLIN once the writer is gone.
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            std::string& into = fds[i].fd == out_fd_ ? out_ : err_;
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) break;
                into.append(chunk, static_cast<std::size_t>(n));
            }
        }
    } else if (count == 0 && timeout_ms > 0) {
        ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    }
    // Reaping comes after reading, so bytes written between the last read and the exit can still
    // be in the pipe when exited_ turns true. That is why the waiting methods pump once more after
    // the end.
    reap(false);
}

// Polls about every millisecond so that a short delay is not missed, and keeps draining output
// meanwhile, because a program blocked on a full pipe would never reach its delay.
bool Watched::wait_until_delayed() {
    const long long deadline = testsupport::detail::now_ms() + safety_limit_ms;
    while (testsupport::detail::now_ms() < deadline) {
        if (exited_) return false;
        if (process_is_sleeping(pid_)) return true;
        pump(1);
    }
    return false;
}

bool Watched::wait_for_output(std::size_t bytes) {
    const long long deadline = testsupport::detail::now_ms() + safety_limit_ms;
    while (out_.size() < bytes && testsupport::detail::now_ms() < deadline) {
        if (exited_) {
            // Collects what the program wrote just before it ended; without this, the last bytes
            // could be missed and the answer be a false "no".
            pump(0);
            return out_.size() >= bytes;
        }
        pump(10);
    }
    return out_.size() >= bytes;
}

// Until reap has collected the child, its pid cannot be reused, so checking exited_ is enough to
// keep the signal from reaching a stranger.
void Watched::signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

void Watched::close_output() {
    if (out_fd_ >= 0) ::close(out_fd_);
    // The -1 tells pump to leave standard output out and keeps the destructor from closing a
    // descriptor number that may have been reused.
    out_fd_ = -1;
}

// After the limit the program is killed, so term_signal() then gives SIGKILL, and the note added
// to err_ tells this apart from a kill the test made itself.
void Watched::wait() {
    const long long deadline = testsupport::detail::now_ms() + safety_limit_ms;
    while (!exited_ && testsupport::detail::now_ms() < deadline) pump(20);
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
        err_ += "\n[killed by the test after its safety limit]\n";
    }
    pump(0);
}

bool Watched::exited_normally() const { return exited_ && WIFEXITED(raw_status_); }
// raw_status_ starts at 0, which decodes as a normal exit with code 0, so ask exited_normally()
// first.
int Watched::exit_code() const { return WIFEXITED(raw_status_) ? WEXITSTATUS(raw_status_) : -1; }
int Watched::term_signal() const { return exited_ && WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0; }

std::string Watched::status_text() const {
    if (!exited_) return "still running";
    if (WIFEXITED(raw_status_)) return "exit " + std::to_string(WEXITSTATUS(raw_status_));
    if (WIFSIGNALED(raw_status_)) return std::string("killed by signal ") + strsignal(WTERMSIG(raw_status_));
    return "unknown status";
}

// Reads the kernel's list of the program's descriptors, so it is a snapshot that fits best while
// the program is held in a delay. It comes back empty when the list cannot be opened, for instance
// after the process was reaped.
std::vector<std::string> Watched::open_regular_files() const {
    std::vector<std::string> files;
    std::set<std::pair<dev_t, ino_t>> seen;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return files;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = dir + "/" + e->d_name;
        struct stat st {};
        // stat follows the link to the open file itself, so a file that was renamed or deleted
        // after opening is still counted.
        if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Device and inode identify a file, so one that is open through several descriptors is
        // listed once.
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        char target[4096];
        // readlink adds no terminating zero, so the string is built from the returned length. For
        // a deleted file the kernel adds " (deleted)" to the path.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        files.push_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : link);
    }
    ::closedir(d);
    return files;
}

// The first field of /proc/PID/syscall is the number of the call the process is blocked in. For a
// running process the file holds the word "running", so the extraction fails and the wchan check
// below decides instead. Both look at the main thread only.
bool process_is_sleeping(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream in(proc + "/syscall");
    long nr = -1;
    if (in >> nr) {
#ifdef SYS_nanosleep
        if (nr == SYS_nanosleep) return true;
#endif
        return nr == SYS_clock_nanosleep;
    }
    // Where the system call is not shown, the kernel function it waits in is.
    std::ifstream wchan_file(proc + "/wchan");
    // Holds a kernel function name such as hrtimer_nanosleep, hence the search for a part of the
    // name.
    std::string wchan;
    wchan_file >> wchan;
    return wchan.find("nanosleep") != std::string::npos;
}

// Scans all of /proc for processes whose parent is this one. With several live children the last
// one listed wins, so the caller must have exactly one.
pid_t only_child() {
    const pid_t me = ::getpid();
    pid_t found = -1;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        // pid (comm) state ppid ...: comm may hold blanks, so read after its ')'.
        const std::size_t close = line.rfind(')');
        // A process that ended since readdir leaves the line empty, and it is skipped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        // A zombie is passed over: it has ended and only waits to be reaped, so it can be left
        // from an earlier run.
        if (rest >> state >> ppid && ppid == me && state != 'Z') found = static_cast<pid_t>(std::atol(e->d_name));
    }
    ::closedir(d);
    return found;
}

bool wait_until_sleeping(pid_t pid) {
    const long long deadline = testsupport::detail::now_ms() + safety_limit_ms;
    while (testsupport::detail::now_ms() < deadline) {
        if (process_is_sleeping(pid)) return true;
        // Signal 0 delivers nothing and only checks that the pid exists.
        if (::kill(pid, 0) != 0) return false;
        ::usleep(1000);
    }
    return false;
}

// ---- seam and report readers -----------------------------------------------------------------

std::map<std::string, std::uint64_t> read_counts(const std::string& path) {
    // Items without "=" are skipped, and a name that occurs twice keeps its last value. A value
    // that does not start with a number makes stoull throw.
    const Bytes text = testsupport::read_bytes(path);
    std::map<std::string, std::uint64_t> counts;
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string item;
    while (in >> item) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        counts[item.substr(0, eq)] = std::stoull(item.substr(eq + 1));
    }
    return counts;
}

// The names have to match the keys in the counts: the sweep looks each one up, and an operation it
// does not find counts as never called and gets no runs.
const std::vector<std::string>& seam_ops() {
    static const std::vector<std::string> ops = {
        "open",       "read",      "write",          "seek",           "tell",     "flush",    "sync",
        "close",      "find_first", "find_next",     "get_attributes", "set_attributes", "get_time", "set_time",
        "rename",
    };
    return ops;
}

// With write=3 and sync=1 this tries write 1, 2, 3 and then sync 1, and returns 4. A missing
// operation fails the expectation but does not end the loop, and the point at which kill_at stops
// is included in the total.
unsigned kill_at_each_write_and_sync(const std::map<std::string, std::uint64_t>& counts,
                                     const std::function<bool(const char* op, std::uint64_t k)>& kill_at) {
    unsigned points = 0;
    for (const char* op : {"write", "sync"}) {
        const auto found = counts.find(op);
        const std::uint64_t n = found == counts.end() ? 0 : found->second;
        EXPECT_GT(n, 0u) << op;
        for (std::uint64_t k = 1; k <= n; ++k) {
            ++points;
            if (!kill_at(op, k)) return points;
        }
    }
    return points;
}

// With read=2 and write=1 the plans are read:1:fail, read:1:short, read:2:fail, read:2:short,
// write:1:fail, write:1:short and write:1:fail:repeat, which leaves a tally of 3 failed, 3
// shortened and 1 failing_on.
SweepTally sweep_each_call(const std::map<std::string, std::uint64_t>& counts,
                           const std::function<bool(const std::string& plan, const std::string& op, bool single)>& run) {
    SweepTally tally;
    for (const std::string& op : seam_ops()) {
        const auto it = counts.find(op);
        const std::uint64_t n = it == counts.end() ? 0 : it->second;
        for (std::uint64_t k = 1; k <= n; ++k) {
            const std::string call = op + ":" + std::to_string(k);
            // Counted before the run, so a run that stops the sweep is part of the tally.
            ++tally.failed;
            if (!run(call + ":fail", op, true)) return tally;
            if (op == "read" || op == "write") {
                ++tally.shortened;
                if (!run(call + ":short", op, true)) return tally;
            }
            // Writes that fail from here on also fail putting the old bytes back.
            if (op == "write") {
                ++tally.failing_on;
                if (!run(call + ":fail:repeat", op, false)) return tally;
            }
        }
    }
    return tally;
}

const char* crash_state_name(CrashState s) {
    switch (s) {
    case CrashState::untouched: return "untouched";
    case CrashState::still_infected: return "still infected";
    case CrashState::cleaned: return "cleaned";
    case CrashState::broken: return "broken";
    }
    return "?";
}

namespace {

// The number that stands right before `label` at its last occurrence in out.
bool number_before(const std::string& out, const std::string& label, unsigned long long& value) {
    // Searches from the end, so that the same words earlier in the output do not win. In "12
    // file(s) infected.\n" the scan walks back from the blank to the 1 and gives 12. Without
    // digits there, value is left as it was.
    const std::size_t at = out.rfind(label);
    if (at == std::string::npos || at == 0) return false;
    std::size_t begin = at;
    while (begin > 0 && out[begin - 1] >= '0' && out[begin - 1] <= '9') --begin;
    if (begin == at) return false;
    value = std::stoull(out.substr(begin, at - begin));
    return true;
}

// The number after `label` at its last occurrence in out.
bool number_after(const std::string& out, const std::string& label, unsigned long long& value) {
    const std::size_t at = out.rfind(label);
    if (at == std::string::npos) return false;
    std::size_t end = at + label.size();
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end == at + label.size()) return false;
    value = std::stoull(out.substr(at + label.size(), end - at - label.size()));
    return true;
}

}  // namespace

// Strict on purpose: found needs an empty line before the counts, all three numbers, and the
// cleaned line as the very end of the output. The checks stop at the first miss, so the numbers
// mean something only when found is true.
QuarnelCounts quarnel_counts(const std::string& out) {
    QuarnelCounts c;
    // The counts follow an empty line.
    const std::size_t at = out.rfind(" file(s) processed.\n");
    // The newline that ends the empty line; the character before it must be another newline, or it
    // must be the first character of the output.
    const std::size_t line = at == std::string::npos ? std::string::npos : out.rfind('\n', at);
    c.found = line != std::string::npos && (line == 0 || out[line - 1] == '\n') &&
              number_before(out, " file(s) processed.\n", c.processed) &&
              number_before(out, " file(s) infected.\n", c.infected) &&
              number_before(out, " file(s) cleaned.\n", c.cleaned) &&
              out.ends_with(" file(s) cleaned.\n");
    return c;
}

DervaneCounts dervane_counts(const std::string& out) {
    DervaneCounts c;
    // A terminal's rows end in "\r\n", a log's lines in "\n".
    const std::string eol = out.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    c.found = number_after(out, eol + eol + "Total Files scanned  : ", c.scanned) &&
              number_after(out, eol + "Total Files Infected : ", c.infected);
    // Kept apart from found, so a report without this line still counts as complete and the test
    // can check whether the line was printed.
    c.cleaned_line = number_after(out, eol + "Total Files Cleaned  : ", c.cleaned);
    return c;
}

// Counts without overlap: "aa" occurs once in "aaa", since the search goes on after the match. The
// needle must not be empty, or the search would not advance.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Both programs show a name as the console makes it printable.
std::string quarnel_display(const std::string& path) { return console::printable(path); }

std::string dervane_display(const std::string& path) { return console::printable(path); }

// Only tries whether it is permitted, in a child, because unshare would otherwise move the test
// process itself into a new mount namespace. The child leaves by _exit, so it runs none of the
// test's exit handlers.
bool private_mounts_available() {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool sanitized_build() {
#ifdef RELIABILITY_SANITIZED
    return true;
#else
    return false;
#endif
}

}  // namespace reliability

namespace reliability {

const char* program_name(Program p) { return p == Program::quarnel ? "quarnel" : "dervane"; }

std::string seam_exe(Program p) {
    return p == Program::quarnel ? testsupport::quarnel_seam_exe() : testsupport::dervane_seam_exe();
}

std::string plain_exe(Program p) {
    return p == Program::quarnel ? testsupport::quarnel_exe() : testsupport::dervane_exe();
}

// The seam build is recognised by comparing path strings, so exe has to be spelled as seam_exe
// gives it to be pinned to one job. An empty result means that no option is to be passed.
std::string jobs_option(Program p, const std::string& exe) {
    // The seam's counts, and the call a fault is armed at, are only fixed
    // when one thread makes the calls.
    if (exe == seam_exe(p)) return "--jobs=1";
    const char* jobs = std::getenv("CIH_TEST_JOBS");
    return jobs != nullptr && *jobs != '\0' ? std::string("--jobs=") + jobs : std::string();
}

Launch cleaning_run(Program p, const std::string& exe, const std::string& dir) {
    Launch l;
    l.exe = exe;
    if (p == Program::quarnel) {
        l.args = {"-s", "-c", dir};
    } else {
        l.args = {dir, "/AUTOCLEAN"};
        l.input = std::string("x");
    }
    const std::string jobs = jobs_option(p, exe);
    // An empty string must not be inserted, since the program would receive it as an argument of
    // its own.
    if (!jobs.empty()) l.args.insert(l.args.begin(), jobs);
    return l;
}

Launch detecting_run(Program p, const std::string& exe, const std::string& dir) {
    Launch l = cleaning_run(p, exe, dir);
    // Built by taking the cleaning switch out of the cleaning run, so that job count, directory
    // and key press stay the same and the two runs differ only in that switch.
    std::erase_if(l.args, [](const std::string& a) { return a == "-c" || a == "/AUTOCLEAN"; });
    return l;
}

int completed_status(Program p) { return p == Program::quarnel ? 0 : 1; }

// Looks for each program's own wording around the path as it is displayed. no_access and corrupted
// are set for Quarnel only, and said gathers many lines for Quarnel but a single row for Dervane.
FileReport report_for(Program p, const std::string& out, const std::string& path) {
    FileReport r;
    if (p == Program::quarnel) {
        const std::string shown = quarnel_display(path);
        r.shown = out.find(shown) != std::string::npos;
        r.removed = out.find("Virus removed from " + shown + ".\n") != std::string::npos;
        r.not_removed = out.find(shown + " could not be cleaned.\n") != std::string::npos;
        r.corrupted = out.find("Write error. " + shown + " may have been corrupted.\n") != std::string::npos;
        r.no_access = out.find("Cannot obtain read/write access to " + shown + ".\n") != std::string::npos;
        r.infected = out.find(shown + " is infected.\n") != std::string::npos;
        // Every message line that names the file (the progress line aside).
        std::size_t begin = 0;
        while (begin < out.size()) {
            std::size_t end = out.find('\n', begin);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(begin, end - begin);
            // The progress text is overwritten in place with "\r", so only what follows the last
            // one is the message: "Scanning a\ra is infected." gives "a is infected.".
            const std::size_t cr = line.rfind('\r');
            const std::string message = cr == std::string::npos ? line : line.substr(cr + 1);
            if (message.find(shown) != std::string::npos && message.rfind("Scanning ", 0) != 0) r.said += message + "\n";
            begin = end + 1;
        }
        return r;
    }
    // Dervane: the file's line runs from its name to the end of its row (a log
    // ends it with "\n"; a file that keeps no line is not in a log).
    const std::string shown = dervane_display(path) + " ";
    // The blank appended to the name keeps "/d/a" from matching the row of "/d/a.exe".
    const std::size_t at = out.find(shown);
    r.shown = at != std::string::npos;
    if (!r.shown) return r;
    const std::size_t end = out.find_first_of("\r\n", at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    r.said = line;
    r.removed = line.find(" Virus Removed successfully ") != std::string::npos;
    r.not_removed = line.find(" Win95.CIH virus could not be removed ") != std::string::npos;
    // Dervane's row carries one outcome, so a removal or a failed removal also counts as a
    // detection.
    r.infected = r.removed || r.not_removed || line.find(" Win95.CIH virus Found. ") != std::string::npos;
    return r;
}

// Works line by line, so the "Cannot " and the name must stand in the same message.
bool said_unreadable(const std::string& out, const std::string& path) {
    const std::string shown = quarnel_display(path);
    for (std::size_t begin = 0, end; begin < out.size(); begin = end + 1) {
        end = out.find('\n', begin);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(begin, end - begin);
        if (line.find("Cannot ") == std::string::npos) continue;
        // The file itself, or a prefix of it that ends where a folder or a container does.
        for (std::size_t cut = shown.size(); cut > 0; --cut) {
            if (cut < shown.size() && shown[cut] != '/' && shown[cut] != '!') continue;
            if (line.find(shown.substr(0, cut)) != std::string::npos) return true;
        }
    }
    return false;
}

// Uses EXPECT checks, so one bad file reports every rule it breaks and the sweep can go on.
void expect_whole_and_said(Program p, Whole state, const FileReport& report, bool single) {
    // A damaged file is tolerated only when the writes went on failing. Dervane has no separate
    // corruption message in the report, so its "could not be removed" counts as having said so.
    if (single || state != Whole::neither) {
        EXPECT_NE(state, Whole::neither) << "the file is neither the infected input nor the cleaned program";
    } else {
        // Putting the old bytes back failed too: that must be said.
        EXPECT_TRUE(report.corrupted || (p == Program::dervane && report.not_removed))
            << "a damaged file left without a word";
    }
    if (state == Whole::cleaned && single) {
        EXPECT_TRUE(report.removed) << "cleaned, but the removal is not reported";
        EXPECT_FALSE(report.not_removed || report.corrupted) << "cleaned, but reported as failed";
    }
    if (state == Whole::cleaned && !single) {
        // The writes that reached the file may have been all it took.
        EXPECT_TRUE(report.removed || report.not_removed || report.corrupted) << "cleaned without a word";
    }
    if (state == Whole::infected) {
        EXPECT_FALSE(report.removed) << "reported as cleaned, but the file is unchanged";
        // Only a put-back that failed is said as corruption, and that leaves
        // written bytes behind.
        EXPECT_FALSE(report.corrupted) << "\"Write error\" although the file is as it was";
        // The message is asked for only when the report calls the file infected: a fault early in
        // the run may have kept the program from recognising the file.
        if (p == Program::quarnel && report.infected) {
            EXPECT_TRUE(report.not_removed || report.corrupted)
                << "an infected file left as it was without \"could not be cleaned\"";
        }
    }
    // Applies to every outcome: with one failing call, the calls that put the old bytes back work,
    // so a corruption message would be wrong.
    if (single) {
        EXPECT_FALSE(report.corrupted) << "\"Write error\" although the old bytes could be put back";
    }
}

}  // namespace reliability
