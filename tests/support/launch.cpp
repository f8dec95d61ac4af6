/*
 * Prepares what execve needs, resets signals in the child and reads the outcome of a wait.
 * make_argv and make_env gather strings in an ExecVector and finish with build(), which must come
 * after the last string is added. The caller makes both before fork, calls reset_child_signals in
 * the child and hands the status from waitpid to decode_status.
 */
#include "launch.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/wait.h>

extern char** environ;

namespace testsupport::detail {

// The pointers lead into strings, so changing strings calls for another build(), and a copied
// ExecVector would still point into the original. The null at the end is where execve stops.
void ExecVector::build() {
    pointers.clear();
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
}

ExecVector make_argv(const std::string& exe, const std::vector<std::string>& args) {
    ExecVector v;
    v.strings.push_back(exe);
    v.strings.insert(v.strings.end(), args.begin(), args.end());
    v.build();
    return v;
}

namespace {
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

ExecVector make_env(const std::vector<std::string>& unset,
                    const std::vector<std::pair<std::string, std::string>>& set) {
    ExecVector v;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = name_of(entry);
        bool drop = false;
        for (const std::string& u : unset) drop = drop || u == name;
        // A replaced name is dropped here and added below, so a name both unset and set ends up
        // set.
        for (const auto& [key, value] : set) drop = drop || key == name;
        if (!drop) v.strings.push_back(entry);
    }
    for (const auto& [key, value] : set) v.strings.push_back(key + "=" + value);
    v.build();
    return v;
}

void reset_child_signals() {
    // An ignored signal stays ignored across execve, and run_program ignores SIGPIPE in the
    // parent.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
        std::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int decode_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // A program killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool try_reap(int pid, bool block, int* wait_status) {
    pid_t r;
    do {
        r = ::waitpid(pid, wait_status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Without block, waitpid gives 0 while the child still runs, which is false here, as is an
    // error.
    return r == pid;
}

}  // namespace testsupport::detail
