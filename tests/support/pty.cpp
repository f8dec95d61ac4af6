// A program in a real pseudo-terminal.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "launch.h"
#include "pty.h"

namespace testsupport {
namespace {

using namespace detail;

// Bounds a wait for text in wait_for and the writing of keys in send.
constexpr long long wait_for_limit_ms = 20 * 1000;
constexpr long long wait_exit_limit_ms = 120 * 1000;

// A name counts as mentioned whether the options set it or unset it, so the constructor's defaults
// give way to either wish.
bool mentions(const RunOptions& options, const std::string& name) {
    for (const auto& [key, value] : options.env) {
        if (key == name) return true;
    }
    for (const std::string& u : options.unset_env) {
        if (u == name) return true;
    }
    return false;
}

}  // namespace

PtySession::PtySession(const std::string& exe, const RunOptions& options, int columns, int rows) {
    std::vector<std::pair<std::string, std::string>> set = options.env;
    std::vector<std::string> unset = options.unset_env;
    if (!mentions(options, "TERM")) set.emplace_back("TERM", "xterm");
    if (!mentions(options, "NO_COLOR")) unset.emplace_back("NO_COLOR");
    // Both vectors are built before the fork, so the child has only to hand over ready pointers:
    // allocating memory between fork and exec can deadlock when another thread held the
    // allocator's lock.
    ExecVector argv = make_argv(exe, options.args);
    ExecVector envp = make_env(unset, set);

    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &mode_at_start_);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // The child leaves only through execve or _exit, so it never runs the destructors or flushes
    // the stdio buffers it copied from the test process.
    if (pid == 0) {
        reset_child_signals();
        ::setsid();
        // TIOCSCTTY needs a session leader without a controlling terminal, hence the setsid before
        // it. The copies that dup2 makes do not inherit close-on-exec, so descriptors 0, 1 and 2
        // survive execve while master_ and slave_ close.
        if (::ioctl(slave_, TIOCSCTTY, 0) != 0 || ::dup2(slave_, 0) < 0 || ::dup2(slave_, 1) < 0 ||
            ::dup2(slave_, 2) < 0) {
            ::_exit(127);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        ::execve(exe.c_str(), argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    // Set before send is called, because send may pump, and reap does nothing while pid_ is not
    // positive.
    pid_ = pid;
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    // The master is non-blocking by now: a full input queue then gives EAGAIN instead of blocking
    // send, and the read loop in pump can end.
    if (!options.input.empty()) send(options.input);
}

PtySession::~PtySession() {
    // A process already reaped is left alone, since its pid may belong to another process by now.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtySession::reap(bool block) {
    if (exited_ || pid_ <= 0) return;
    int wait_status = 0;
    // exited_ and status_ change together, once; later calls return early and keep the status.
    if (detail::try_reap(pid_, block, &wait_status)) {
        exited_ = true;
        status_ = decode_status(wait_status);
    }
}

// Reads what the program has written, waiting up to timeout_ms for the first
// bytes; notes when the program has ended.
void PtySession::pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            // An empty terminal gives -1 with EAGAIN here. As slave_ stays open in this process,
            // the program's end brings no end of file; reap is what notices it.
            if (n <= 0) break;
            transcript_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reaping comes after reading, so output written in between can remain unread when exited_
    // turns true; wait_for and wait_exit therefore pump again.
    reap(false);
}

void PtySession::resize(int columns, int rows) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0)
        throw std::runtime_error(std::string("TIOCSWINSZ: ") + std::strerror(errno));
}

void PtySession::stop_echo() {
    termios mode{};
    if (::tcgetattr(slave_, &mode) != 0) throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
    // Only ECHO is cleared, so line editing and signal keys work as before. mode_at_start_ keeps
    // the old flags, so terminal_mode_as_at_start reports the difference.
    mode.c_lflag &= static_cast<tcflag_t>(~ECHO);
    if (::tcsetattr(slave_, TCSANOW, &mode) != 0)
        throw std::runtime_error(std::string("tcsetattr: ") + std::strerror(errno));
}

void PtySession::send(const std::string& keys) {
    std::size_t done = 0;
    const long long deadline = now_ms() + wait_for_limit_ms;
    while (done < keys.size() && now_ms() < deadline) {
        const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
        // A write may take only part of the keys: if 4 of 10 bytes go in, the next write starts at
        // byte 4.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Any other error ends the sending without an exception, as the deadline does.
            break;
        } else {
            pump(10);  // the terminal's input is full: let the program go on
        }
    }
}

bool PtySession::wait_for(const std::string& text) {
    const long long deadline = now_ms() + wait_for_limit_ms;
    for (;;) {
        // The search starts again at matched_ after each pump, so text split over two reads is
        // still found. Waiting twice for "> " in "> ls> " matches at 0 and then at 4, leaving
        // matched_ at 2 and then 6.
        const std::size_t at = transcript_.find(text, matched_);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        if (exited_) {
            // What the program wrote before it ended may still be in the terminal.
            const std::size_t before = transcript_.size();
            pump(0);
            if (transcript_.size() == before) return false;
            continue;
        }
        if (now_ms() >= deadline) return false;
        pump(50);
    }
}

void PtySession::kill_signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Pumping while waiting keeps the terminal's output buffer from filling up, which would block the
// program before it could end.
int PtySession::wait_exit() {
    const long long deadline = now_ms() + wait_exit_limit_ms;
    while (!exited_ && now_ms() < deadline) pump(50);
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    // The largest size_t as the first value makes the loop run at least once; it stops when a pass
    // adds nothing.
    for (std::size_t before = ~std::size_t{0}; before != transcript_.size();) {
        before = transcript_.size();
        pump(0);
    }
    return status_;
}

bool PtySession::terminal_is_canonical_with_echo() const {
    termios mode{};
    if (::tcgetattr(slave_, &mode) != 0) return false;
    return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

bool PtySession::terminal_mode_as_at_start() const {
    termios mode{};
    if (::tcgetattr(slave_, &mode) != 0) return false;
    return mode.c_iflag == mode_at_start_.c_iflag && mode.c_oflag == mode_at_start_.c_oflag &&
           mode.c_cflag == mode_at_start_.c_cflag && mode.c_lflag == mode_at_start_.c_lflag &&
           std::memcmp(mode.c_cc, mode_at_start_.c_cc, sizeof mode.c_cc) == 0;
}

}  // namespace testsupport
