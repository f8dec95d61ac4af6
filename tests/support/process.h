// Running the real programs as a user runs them: with arguments, a working
// directory, standard input from a text, /dev/null or a closed pipe, and the
// output streams captured apart (pty.h runs them in a pseudo-terminal).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunOptions {
    std::vector<std::string> args;  // after the program name
    std::string cwd;                // empty: the test's own
    std::string input;              // written to standard input, which is then closed
    bool input_devnull = false;     // standard input from /dev/null instead
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    // Standard error into the pipe of standard output (RunResult::out), in the
    // order the program wrote them, as a terminal shows both.
    bool merge_stderr = false;
    // Run in a private mount namespace whose "/" is this directory, for tests
    // that walk the root; cwd is then a path inside it (empty: "/"). Empty: no
    // namespace. Where namespaces are not permitted the run does not start and
    // RunResult::setup_error says why (see private_root_available).
    std::string root;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    // Non-empty when the program could not be started as asked (no such
    // program, namespaces not permitted, safety limit reached); status is then -1.
    std::string setup_error;
};

// Runs the program to its end. A generous safety limit (minutes) only guards
// against a hang: the program is then killed and setup_error says so.
RunResult run_program(const std::string& exe, const RunOptions& options);

// Whether runs with RunOptions::root can work here; `why` gets the reason when
// not. Tests that need a private root skip when this is false.
bool private_root_available(std::string* why = nullptr);

// Paths of the built programs and of the seam builds (set by CMake).
std::string quarnel_exe();
std::string dervane_exe();
std::string quarnel_seam_exe();
std::string dervane_seam_exe();

}  // namespace testsupport
