// A program in a real pseudo-terminal, for tests where the screen matters.
#pragma once

#include <cstddef>
#include <string>

#include <termios.h>

#include "process.h"

namespace testsupport {

// A program in a pseudo-terminal of 80 x 25 (or the size given). TERM is
// "xterm" and NO_COLOR is unset unless the options say otherwise;
// options.input is sent as keys at start.
class PtySession {
public:
    PtySession(const std::string& exe, const RunOptions& options, int columns = 80, int rows = 25);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(const std::string& keys);
    // The terminal resized, as a user drags its window: the program's
    // process group gets SIGWINCH from the system.
    void resize(int columns, int rows);
    // What is sent from now on is not echoed into the transcript (a list of
    // paths typed to a program that reads it from its standard input).
    void stop_echo();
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
    // Whether every setting of the pty (flags and control characters) is
    // what it was before the program started.
    bool terminal_mode_as_at_start() const;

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
    termios mode_at_start_{};
};

}  // namespace testsupport
