// What running a program in a test needs before and after the fork: the
// argument and environment vectors, the child's signal state, the status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport::detail {

// Strings and the pointer vector that execve takes, built before the fork so
// that the child allocates nothing.
struct ExecVector {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    void build();
};

ExecVector make_argv(const std::string& exe, const std::vector<std::string>& args);

// The test's own environment with the given names removed, then the given
// pairs added or replacing.
ExecVector make_env(const std::vector<std::string>& unset,
                    const std::vector<std::pair<std::string, std::string>>& set);

// In the child: default dispositions for the signals a shell leaves at their
// defaults, and nothing blocked.
void reset_child_signals();

// waitpid status as a shell reports it: the exit code, or 128 + signal.
int decode_status(int wait_status);

// Waits for the child (or only looks, without block); true and the raw waitpid
// status in *wait_status once it has ended. Retries when a signal interrupts.
bool try_reap(int pid, bool block, int* wait_status);

// Milliseconds on a clock that never jumps.
long long now_ms();

}  // namespace testsupport::detail
