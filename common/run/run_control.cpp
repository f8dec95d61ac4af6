// Run control on POSIX: the signal handlers, the wait that a signal ends, the
// standard descriptors, and the exit.
#include "run/run_control.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include "base/seam.h"

namespace run_control {
namespace {

// ---- state ----------------------------------------------------------------
// Plain values only, so that nothing here has a constructor or destructor
// that could run in the wrong order against an exit handler.
volatile std::sig_atomic_t g_signal = 0;  // the first handled signal that came, 0 none
bool g_output_failed = false;             // a write to standard output failed
int g_output_error = 0;                   // the errno of that failure
const char* g_program = "";               // the name errors are said with
void (*g_finish)() = nullptr;             // puts the console back before the run ends
void (*g_stop_threads)() = nullptr;       // stops the worker threads before the run ends
void (*g_last_words)(int) = nullptr;      // what a run ended by a signal says last

const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void record_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
}

// "PROGRAM: write error: REASON" on standard error, written once, whether or
// not it can be.
void say_write_error() {
    const char* parts[] = {g_program, ": write error: ", std::strerror(g_output_error), "\n"};
    for (const char* part : parts) {
        for (std::size_t left = std::strlen(part); left > 0;) {
            const ssize_t n = ::write(2, part, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            part += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

extern "C" void run_control_signal_handler(int sig) { record_signal(sig); }

void settle_time_zone() {
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

bool open_closed_standard_descriptors() {
    for (int fd : {0, 1, 2}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fault::check(fault::Op::open) == fault::Verdict::fail) return false;
        // The lowest free number is the one closed: those below it are open now.
        const int null_fd = ::open("/dev/null", O_RDONLY | O_NOCTTY);
        if (null_fd < 0) return false;
        if (null_fd != fd) {
            const bool moved = ::dup2(null_fd, fd) == fd;
            ::close(null_fd);
            if (!moved) return false;
        }
    }
    return true;
}

void install_signal_handling() {
    struct sigaction action {};
    action.sa_handler = run_control_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a key wait ends when a signal comes
    for (int sig : handled_signals) ::sigaction(sig, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // A write past the file size limit then fails (EFBIG) as any failed write.
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

int pending_signal() { return g_signal; }

// The signals are held back between the check of the flag and the wait, so
// that one arriving just before the wait still ends it.
bool wait_until_readable(int fd) {
    sigset_t hold;
    sigset_t previous;
    sigemptyset(&hold);
    for (int sig : handled_signals) sigaddset(&hold, sig);
    ::pthread_sigmask(SIG_BLOCK, &hold, &previous);
    bool ready = false;
    if (g_signal == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        ready = ::pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &previous) > 0;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ready && g_signal == 0;
}

void set_program_name(const char* name) { g_program = name; }

void record_output_failure(int error) {
    if (g_output_failed) return;
    g_output_failed = true;
    g_output_error = error != 0 ? error : EIO;
}

bool output_failed() { return g_output_failed; }

void set_finish(void (*finish)()) { g_finish = finish; }

void set_stop_threads(void (*stop)()) { g_stop_threads = stop; }

void set_last_words(void (*last_words)(int signal)) { g_last_words = last_words; }

void checkpoint() {
    if (g_signal != 0) exit_program(128 + g_signal);
    if (g_output_failed) exit_program(2);
}

void exit_program(int status) {
    if (g_stop_threads != nullptr) g_stop_threads();
    if (g_last_words != nullptr && g_signal != 0 && status == 128 + g_signal) {
        void (*last_words)(int) = g_last_words;
        g_last_words = nullptr;
        last_words(g_signal);
    }
    if (g_finish != nullptr) g_finish();  // writes out what is buffered: the last chance to fail
    if (g_output_failed) {
        // A reader that went away ends the run as SIGPIPE would have; any
        // other failure is an error, said where it can still be read.
        if (g_output_error == EPIPE) {
            if (status < 128) status = 128 + SIGPIPE;
        } else {
            say_write_error();
            if (status < 128) status = 2;
        }
    }
    std::exit(status);
}

}  // namespace run_control
