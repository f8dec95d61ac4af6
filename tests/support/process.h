// Running the real programs as a user runs them: with arguments, a working
// directory, standard input from a text, /dev/null or a closed pipe, and the
// output streams captured apart; or in a real pseudo-terminal.
#pragma once

#include <cstddef>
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

// A program in a pseudo-terminal of 80 x 25. TERM is "xterm" and NO_COLOR is
// unset unless the options say otherwise; options.input is sent as keys at start.
class PtySession {
public:
    PtySession(const std::string& exe, const RunOptions& options);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(const std::string& keys);
    // Reads until text appears in the transcript after the end of the previous
    // match (true), or the program ends or a generous safety limit passes
    // (false). Each match moves past the text, so the same prompt can be
    // awaited once per appearance. Never used to judge speed.
    bool wait_for(const std::string& text);
    void kill_signal(int sig);
    int wait_exit();  // exit status, or 128 + signal number
    const std::string& transcript() const { return transcript_; }
    // Terminal settings of the pty as the program left them (for restore tests).
    bool terminal_is_canonical_with_echo() const;

private:
    void pump(int timeout_ms);
    void reap(bool block);
    int master_ = -1;
    int slave_ = -1;  // kept open, so output and settings outlive the program
    std::size_t matched_ = 0;
    int pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::string transcript_;
};

// Paths of the built programs and of the seam builds (set by CMake).
std::string quarnel_exe();
std::string dervane_exe();
std::string quarnel_seam_exe();
std::string dervane_seam_exe();

// A fresh temporary directory, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Small file helpers.
std::vector<unsigned char> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
void make_dirs(const std::string& path);

}  // namespace testsupport
