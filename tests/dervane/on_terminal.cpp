// on_terminal [-e NAME=VALUE]... PROGRAM ARGS...: runs the program with its standard output on a
// pseudo-terminal (raw, so that its bytes pass unchanged, and wide and tall
// enough that no line wraps), standard input and standard error as they are.
// Copies what the program writes to this program's standard output and ends
// with the program's status (128 + the signal that ended it). This is how a
// test reads what a screen shows while it still types the keys from a pipe.
// Each -e sets a variable for the program only (a private root is entered by
// the program, after this one has opened the terminal).
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    int first = 1;
    while (first + 1 < argc && std::strcmp(argv[first], "-e") == 0) first += 2;
    if (first >= argc) return 125;
    winsize size{};
    size.ws_row = 60000;
    size.ws_col = 60000;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return 125;
    termios raw{};
    if (::tcgetattr(slave, &raw) != 0) return 125;
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave, TCSANOW, &raw) != 0) return 125;
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        ::close(master);
        if (::dup2(slave, 1) < 0) ::_exit(125);
        ::close(slave);
        for (int i = 1; i < first; i += 2) ::putenv(argv[i + 1]);
        ::execv(argv[first], argv + first);
        ::_exit(127);
    }
    ::close(slave);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the program and every copy of the terminal are gone
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(1, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return 125;
            done += w;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
