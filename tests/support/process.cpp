// Running the programs under test with captured streams.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch.h"
#include "root_setup.h"

namespace testsupport {
namespace {

using namespace detail;

// Ten minutes, 600000 ms.
constexpr long long run_safety_limit_ms = 10LL * 60 * 1000;

// An end of -1 is closed or was never opened, so closing twice does no harm. There is no
// destructor: every way out of a function has to close its pipes itself.
struct Pipe {
    int read = -1;
    int write = -1;
    bool open(int flags = O_CLOEXEC) {
        int fds[2];
        if (::pipe2(fds, flags) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void close_both() {
        close_fd(read);
        close_fd(write);
    }
};

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A program that the loader does not start cannot take the preloaded library,
// and would see the real root: refuse it.
bool is_dynamic_elf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
    // The program headers are searched for PT_INTERP, the entry that names the loader. A static
    // program has none and gives false; a script has already failed the magic number check.
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<Elf64_Off>(i) * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
        if (ph.p_type == PT_INTERP) return true;
    }
    return false;
}

// The test's own pairs win over the inherited environment; fallback serves when neither has the
// name.
std::string option_value(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name,
                         const char* fallback) {
    for (const auto& [key, value] : env) {
        if (key == name) return value;
    }
    const char* own = std::getenv(name.c_str());
    return own != nullptr ? own : fallback;
}

// Reads one chunk at most, after poll has said that there is something. End of file or a real
// error closes fd and sets it to -1, which is how the loop in run_program learns that the stream
// is over.
void append_output(int& fd, std::string& into) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        Pipe::close_fd(fd);
    }
}

}  // namespace

RunResult run_program(const std::string& exe, const RunOptions& options) {
    RunResult result;
    // A program that ends without reading all its input must not take the test down.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::pair<std::string, std::string>> env = options.env;
    Pipe report;
    if (!options.root.empty()) {
        std::string why;
        if (!private_root_available(&why)) {
            result.setup_error = "private root not available: " + why;
            return result;
        }
        if (!is_dynamic_elf(exe)) {
            result.setup_error = exe + " is not a dynamically linked program; it cannot run in a private root";
            return result;
        }
        // Opened without O_CLOEXEC because the write end must outlive execve: the started program
        // reports through it. The read end is the parent's alone and gets the flag separately.
        if (!report.open(0)) {
            result.setup_error = errno_text("pipe", errno);
            return result;
        }
        ::fcntl(report.read, F_SETFD, FD_CLOEXEC);
        const std::string preload = CIH_TEST_ROOT_PRELOAD;
        // The value that LD_PRELOAD would have had travels under a name of its own, since the
        // variable itself now has to name the root library.
        const std::string saved = option_value(options.env, "LD_PRELOAD", "");
        env.emplace_back("LD_PRELOAD", preload);
        env.emplace_back(root_saved_preload_env, saved);
        env.emplace_back(root_env, options.root);
        env.emplace_back(root_cwd_env, options.cwd.empty() ? "/" : options.cwd);
        env.emplace_back(root_report_fd_env, std::to_string(report.write));
        // The sanitizer runtime would refuse a library loaded before it, and its
        // leak check at exit needs /proc, which a fixture root does not have.
        std::string asan = option_value(options.env, "ASAN_OPTIONS", "");
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0:detect_leaks=0";
        // make_env does not remove duplicates among the pairs it is given, so the older
        // ASAN_OPTIONS must go before the joined value is added; the same holds for LD_PRELOAD
        // below.
        std::erase_if(env, [](const auto& kv) { return kv.first == "ASAN_OPTIONS"; });
        env.emplace_back("ASAN_OPTIONS", asan);
        std::erase_if(env, [&](const auto& kv) { return kv.first == "LD_PRELOAD" && kv.second != preload; });
    }

    // Both vectors are complete before fork, so the child has nothing to allocate.
    ExecVector argv = make_argv(exe, options.args);
    ExecVector envp = make_env(options.unset_env, env);
    // exec_error tells a failed start from a program that itself ends with 127. A successful
    // execve closes its write end and the parent reads end of file; a failure before or in execve
    // sends errno through it.
    Pipe in, out, err, exec_error;
    if (!in.open() || !out.open() || !err.open() || !exec_error.open()) {
        result.setup_error = errno_text("pipe", errno);
        for (Pipe* p : {&in, &out, &err, &exec_error, &report}) p->close_both();
        return result;
    }
    // For a private root the folder goes through root_cwd_env instead: a chdir in the child would
    // look it up in the real root.
    const std::string cwd = options.root.empty() ? options.cwd : std::string();

    const pid_t pid = ::fork();
    if (pid < 0) {
        result.setup_error = errno_text("fork", errno);
        for (Pipe* p : {&in, &out, &err, &exec_error, &report}) p->close_both();
        return result;
    }
    if (pid == 0) {
        reset_child_signals();
        int stdin_fd = in.read;
        if (options.input_devnull) stdin_fd = ::open("/dev/null", O_RDONLY);
        int error = 0;
        // dup2 leaves close-on-exec off on 0, 1 and 2, so these survive execve while the original
        // pipe ends close.
        if (stdin_fd < 0 || ::dup2(stdin_fd, 0) < 0 || ::dup2(out.write, 1) < 0 || ::dup2(options.merge_stderr ? out.write : err.write, 2) < 0) {
            error = errno;
        } else if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            error = errno;
        } else {
            ::execve(exe.c_str(), argv.pointers.data(), envp.pointers.data());
            error = errno;
        }
        if (::write(exec_error.write, &error, sizeof error) < 0) {
            // the parent sees the exit status alone
        }
        ::_exit(127);
    }

    // The parent must give up its copies of the child's ends. While it held a write end, the reads
    // of out, err, exec_error and report below would never see end of file.
    Pipe::close_fd(in.read);
    Pipe::close_fd(out.write);
    Pipe::close_fd(err.write);
    Pipe::close_fd(exec_error.write);
    Pipe::close_fd(report.write);
    // With nothing to write, closing at once gives the program end of file on its first read.
    if (options.input.empty() || options.input_devnull) Pipe::close_fd(in.write);
    // A blocking write of a long input could wait for a program that is itself waiting for its
    // output to be read.
    if (in.write >= 0) ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    std::size_t written = 0;
    const long long deadline = now_ms() + run_safety_limit_ms;
    bool timed_out = false;
    // The loop runs until both output streams end, not until the program exits. With merge_stderr
    // the err pipe ends as soon as execve closes its last write end, and all text arrives in out.
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {out.read, err.read}) {
            if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
        }
        if (in.write >= 0) fds[count++] = pollfd{in.write, POLLOUT, 0};
        const long long left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Waits at most a second at a time, so the deadline is looked at again even when nothing
        // happens.
        const int ready = ::poll(fds, count, static_cast<int>(left < 1000 ? left : 1000));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            // Any event counts, not just POLLIN: a closed stream may report only POLLHUP, and the
            // read then finds end of file.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out.read) {
                append_output(out.read, result.out);
            } else if (fds[i].fd == err.read) {
                append_output(err.read, result.err);
            } else {
                const ssize_t n = ::write(in.write, options.input.data() + written, options.input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // Closing after the last byte gives the program its end of input. If it has
                // stopped reading, write fails with EPIPE, since SIGPIPE is ignored, and the rest
                // of the input is dropped without an error.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                    Pipe::close_fd(in.write);
                }
            }
        }
    }
    for (Pipe* p : {&in, &out, &err}) p->close_both();

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(wait_status);

    int exec_errno = 0;
    // A whole int means the program was never started; zero bytes mean that execve succeeded.
    if (::read(exec_error.read, &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
        result.setup_error = errno_text("cannot start " + exe, exec_errno);
        result.status = -1;
    }
    exec_error.close_both();

    if (!options.root.empty() && result.setup_error.empty()) {
        char confirmed = 0;
        const bool entered = ::read(report.read, &confirmed, 1) == 1 && confirmed == 'R';
        // Status and message must both match, because a program may end with the same status for
        // reasons of its own.
        if (result.status == root_failed_status && result.err.rfind(root_failure_prefix, 0) == 0) {
            result.setup_error = "private root not entered: " + result.err.substr(std::strlen(root_failure_prefix));
            result.status = -1;
        } else if (!entered) {
            result.setup_error = "the program did not confirm that it ran in the private root";
            result.status = -1;
        }
    }
    report.close_both();
    // Comes last to replace what was concluded above: a killed program has status 137 and may not
    // have confirmed its root.
    if (timed_out) {
        result.setup_error = "safety limit reached: the program was killed";
        result.status = -1;
    }
    return result;
}

bool private_root_available(std::string* why) {
    // The probe runs once per process; later calls get the stored answer and reason.
    static int known = -1;  // -1 not yet asked, 0 no, 1 yes
    static std::string reason;
    if (known < 0) {
        char dir_template[] = "/tmp/cih-root-probe-XXXXXX";
        const char* dir = ::mkdtemp(dir_template);
        Pipe answer;
        if (dir == nullptr || !answer.open()) {
            reason = errno_text("probe directory", errno);
            known = 0;
        } else {
            // The attempt is made in a child, so that the test process itself stays in its own
            // root.
            const pid_t pid = ::fork();
            if (pid == 0) {
                char text[256] = "";
                const bool ok = enter_private_root(dir, "/", text, sizeof text);
                if (!ok && ::write(answer.write, text, std::strlen(text)) < 0) {
                    // the exit status says enough
                }
                ::_exit(ok ? 0 : 1);
            }
            // Without this the read below would hang after a success, when the child writes
            // nothing.
            Pipe::close_fd(answer.write);
            char text[256] = "";
            const ssize_t n = pid > 0 ? ::read(answer.read, text, sizeof text - 1) : -1;
            int wait_status = 0;
            if (pid > 0) ::waitpid(pid, &wait_status, 0);
            known = pid > 0 && decode_status(wait_status) == 0 ? 1 : 0;
            if (known == 0) reason = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "fork failed";
            answer.close_both();
            ::rmdir(dir);
        }
    }
    // Left empty when the private root works.
    if (why != nullptr) *why = reason;
    return known == 1;
}

std::string quarnel_exe() { return CIH_QUARNEL_EXE; }
std::string dervane_exe() { return CIH_DERVANE_EXE; }
std::string quarnel_seam_exe() { return CIH_QUARNEL_SEAM_EXE; }
std::string dervane_seam_exe() { return CIH_DERVANE_SEAM_EXE; }

}  // namespace testsupport
