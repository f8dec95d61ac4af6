// The text console on a POSIX terminal, and the plain streams.
//
// Standard output goes through one buffer. On a terminal the buffer is written
// out after every call, so what a call prints is on the screen when it
// returns; otherwise it is written when full, before each key wait and at
// exit, which keeps long runs into a pipe or a file cheap.
//
// The cursor is tracked, never asked for: "\r" goes to column 1, "\n" one row
// down in the same column, and on a terminal a character printed past the
// right edge wraps to the next row (the terminal's own rule: the cursor waits
// at the last column until the next character comes). Characters move it by
// the columns they take (console_names.cpp: two for a wide one, none for a
// combining mark), and a wide one that no longer fits goes to the next row. Rows stop at the bottom
// of the screen, where the terminal scrolls. Without a terminal there is no
// edge and no bottom.
//
// Palette numbers map onto ANSI foreground colours (the usual order of the
// 16-colour text palette):
//   0 black 30, 1 blue 34, 2 green 32, 3 cyan 36, 4 red 31, 5 magenta 35,
//   6 brown 33, 7 light grey 37, 8 dark grey 90, 9 light blue 94,
//   10 light green 92, 11 light cyan 96, 12 light red 91, 13 light magenta 95,
//   14 yellow 93, 15 white 97.
// The background is never set; "\x1b[0m" at exit puts the terminal's own
// colours back.
#include "console/console.h"
#include "console/console_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "run/run_control.h"

namespace console {
namespace detail {

// ---- state ----------------------------------------------------------------
// Plain values only, so that nothing here has a constructor or destructor
// that could run in the wrong order against the exit handler.
bool g_ready = false;            // streams set up, exit handler registered
bool g_out_tty = false;          // standard output is a terminal
char g_out_buf[out_capacity];
std::size_t g_out_used = 0;

bool g_ansi = false;             // control sequences and colours may be written
int g_colour = -1;               // the colour last set, -1 none yet
bool g_colour_used = false;      // a colour sequence was written

bool g_in_tty = false;           // standard input is a terminal
bool g_termios_saved = false;    // the key mode was changed and must be put back
termios g_saved_termios{};

// Cursor tracking. Columns and rows count from 1; the column is width + 1
// while the terminal waits to wrap. Width and height 0 mean no edge.
int g_width = 0;
int g_height = 0;
int g_col = 1;
int g_row = 1;
int g_wrapped = 0;               // rows the current line has wrapped onto
int g_extent = 1;                // one past the last column written on this row
bool g_silent = false;           // the coloured console writes nothing

int colour_code(int colour) {
    static const int codes[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
    return codes[colour & 15];
}

// ---- low-level output -----------------------------------------------------

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n == 0) errno = EIO;  // nothing written, and nothing said why
        return false;
    }
    return true;
}

void out_flush() {
    if (g_out_used == 0) return;
    if (!run_control::output_failed() && !write_all(out_fd, g_out_buf, g_out_used))
        run_control::record_output_failure(errno);
    g_out_used = 0;
}

void out_append(const char* data, std::size_t size) {
    if (run_control::output_failed()) return;  // output failed: nothing more is written there
    if (size > out_capacity - g_out_used) out_flush();
    if (size >= out_capacity) {
        if (!write_all(out_fd, data, size)) run_control::record_output_failure(errno);
        return;
    }
    std::memcpy(g_out_buf + g_out_used, data, size);
    g_out_used += size;
}

void out_append(const char* text) { out_append(text, std::strlen(text)); }

void out_call_done() {
    if (g_out_tty) out_flush();
}

// ---- terminal restore -----------------------------------------------------

void restore_console() {
    if (g_colour_used) {
        out_append("\x1b[0m");
        g_colour_used = false;
        g_colour = -1;
    }
    out_flush();
    if (g_termios_saved) {
        ::tcsetattr(in_fd, TCSANOW, &g_saved_termios);
        g_termios_saved = false;
    }
}

void at_exit_handler() { restore_console(); }

void ensure_ready() {
    if (g_ready) return;
    g_ready = true;
    g_out_tty = ::isatty(out_fd) == 1;
    g_in_tty = ::isatty(in_fd) == 1;
    std::atexit(at_exit_handler);
    run_control::set_finish(restore_console);
}


// ---- cursor tracking ------------------------------------------------------

void next_row() {
    if (g_height == 0 || g_row < g_height) ++g_row;
    g_extent = 1;
}

// The cursor moves on over a character that takes `columns` columns; one
// that no longer fits on the row goes to the next, as the terminal puts it.
void advance(int columns) {
    if (columns == 0) return;
    if (g_width > 0 && g_col + columns - 1 > g_width) {
        g_col = 1;
        next_row();
        ++g_wrapped;
    }
    g_col += columns;
    if (g_col > g_extent) g_extent = g_col;
}

void track(const char* text, std::size_t size) {
    static std::vector<Glyph> glyphs;  // kept for the run: tracking a text costs no allocation
    split_glyphs(std::string_view(text, size), glyphs);
    for (const Glyph& g : glyphs) {
        const auto c = static_cast<unsigned char>(text[g.begin]);
        if (c >= 0x80) {
            advance(g.columns);
        } else if (c == '\r') {
            g_col = 1;
        } else if (c == '\n') {
            next_row();
            g_wrapped = 0;
        } else if (c == '\b') {
            if (g_col > 1) --g_col;
        } else if (c == '\t') {
            const int next = (g_col - 1) / 8 * 8 + 9;
            g_col = g_width > 0 && next > g_width ? g_width : next;
        } else if (c >= 0x20 && c != 0x7F) {
            advance(1);
        }
        // other control characters take no column
    }
}

// ---- the log form (standard output is no terminal) ---------------------------
// A log holds only the lines that stay, each ended by "\n" alone: carriage
// returns are not written, nor blanks over a row, and a passing text (a name
// that the next one overwrites on a terminal) is held back until more text
// follows it on its row; a row that held only passing text is left out whole.
char* g_passing = nullptr;       // held back; never freed, so nothing runs at exit
std::size_t g_passing_used = 0;
std::size_t g_passing_capacity = 0;
bool g_row_has_text = false;     // something was written since the last line end
bool g_drop_line_end = false;    // the row held only passing text that was dropped

void write_passing() {
    if (g_passing_used == 0) return;
    out_append(g_passing, g_passing_used);
    g_passing_used = 0;
    g_row_has_text = true;
}

void drop_passing() {
    if (g_passing_used == 0) return;
    g_passing_used = 0;
    if (!g_row_has_text) g_drop_line_end = true;
}

// Adds text to what is held; false, with nothing added, when there is no room.
bool add_to_passing(const char* text, std::size_t size) {
    if (size > g_passing_capacity - g_passing_used) {
        const std::size_t capacity = (g_passing_used + size) * 2;
        char* grown = static_cast<char*>(std::realloc(g_passing, capacity));
        if (grown == nullptr) return false;
        g_passing = grown;
        g_passing_capacity = capacity;
    }
    std::memcpy(g_passing + g_passing_used, text, size);
    g_passing_used += size;
    return true;
}

void hold_passing(const char* text, std::size_t size) {
    g_drop_line_end = false;  // the row holds text again, for as long as it is held
    if (add_to_passing(text, size)) return;
    // No room to hold it back: the name is simply written.
    write_passing();
    out_append(text, size);
    g_row_has_text = true;
}

void print_log(const char* text, std::size_t size) {
    std::size_t from = 0;  // the start of the text not yet written
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '\r' || (c == '\n' && g_drop_line_end)) {
            out_append(text + from, i - from);
            from = i + 1;
            if (c == '\n') g_drop_line_end = false;
            continue;
        }
        if (g_passing_used > 0) {
            out_append(text + from, i - from);
            from = i;
            write_passing();
        }
        g_drop_line_end = false;
        g_row_has_text = c != '\n';
    }
    out_append(text + from, size - from);
}

// ---- the passing text on a terminal -----------------------------------------
// There a passing text never wraps: when it is wider than what is left of
// its row at the terminal's width of the moment, it is shown shortened in its
// middle, and its whole text is held (in the buffer of the log form, which a
// terminal does not use). When more text follows it on its row (something is
// said of it, and the line stays), the whole text is first written again over
// the shortened one, in its own colour.
int g_passing_colour = -1;

void write_colour(int colour) {
    char sequence[16];
    std::snprintf(sequence, sizeof sequence, "\x1b[%dm", colour_code(colour));
    out_append(sequence);
    g_colour = colour;
    g_colour_used = true;
}

void write_tracked(const char* text, std::size_t size) {
    track(text, size);
    out_append(text, size);
}

void write_whole_passing() {
    const std::size_t used = g_passing_used;
    g_passing_used = 0;
    const bool at_row_start = g_col == 1;  // a carriage return came after the passing text
    const int colour = g_colour;
    if (g_ansi && g_passing_colour >= 0 && g_passing_colour != colour) write_colour(g_passing_colour);
    write_tracked("\r", 1);
    write_tracked(g_passing, used);
    if (g_ansi && colour >= 0 && g_colour != colour) write_colour(colour);
    if (at_row_start) write_tracked("\r", 1);
}

void print_passing_on_terminal(const char* text, std::size_t size) {
    read_terminal_size(g_width, g_height);  // the width of the moment
    if (g_row > g_height) g_row = g_height;
    g_passing_used = 0;
    static std::string shortened;  // kept for the run: a passing text costs no allocation
    const std::string_view whole(text, size);
    const int room = g_width - g_col + 1;
    if (room > 0) shorten_to_columns(whole, room, shortened);
    if (room <= 0 || shortened == whole) {
        write_tracked(text, size);
        return;
    }
    write_tracked(shortened.data(), shortened.size());
    // Without room to hold the whole text, the shortened one stays as it is.
    add_to_passing(text, size);
    g_passing_colour = g_colour;
}

void print_tracked(const char* text, std::size_t size) {
    if (!g_out_tty) {
        track(text, size);
        print_log(text, size);
        return;
    }
    if (g_passing_used > 0) {
        // Carriage returns alone leave the row to be overwritten; anything
        // else keeps it, and so the whole passing text.
        std::size_t returns = 0;
        while (returns < size && text[returns] == '\r') ++returns;
        if (returns < size) {
            write_tracked(text, returns);
            write_whole_passing();
            text += returns;
            size -= returns;
        }
    }
    write_tracked(text, size);
}

// The size of standard output's terminal; 80 x 25 for what it does not say.
void read_terminal_size(int& width, int& height) {
    winsize size{};
    const bool known = ::ioctl(out_fd, TIOCGWINSZ, &size) == 0;
    width = known && size.ws_col > 0 ? size.ws_col : 80;
    height = known && size.ws_row > 0 ? size.ws_row : 25;
}

}  // namespace detail

using namespace detail;

// ---- the coloured console with single keys ----------------------------------

void init_coloured() {
    ensure_ready();
    const char* term = std::getenv("TERM");
    const char* no_color = std::getenv("NO_COLOR");
    g_ansi = g_out_tty && !(term != nullptr && std::strcmp(term, "dumb") == 0) &&
             !(no_color != nullptr && no_color[0] != '\0');
    if (g_out_tty) {
        read_terminal_size(g_width, g_height);
    } else {
        g_width = 0;
        g_height = 0;
    }
    if (g_in_tty && !g_termios_saved && ::tcgetattr(in_fd, &g_saved_termios) == 0) {
        termios keys = g_saved_termios;
        keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        keys.c_lflag |= ISIG;
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        if (::tcsetattr(in_fd, TCSANOW, &keys) == 0) g_termios_saved = true;
    }
}

void set_silent(bool silent) { g_silent = silent; }

void set_text_colour(int colour) {
    if (g_silent || !g_ansi || colour == g_colour) return;
    write_colour(colour);
}

void console_print(const char* format, ...) {
    if (g_silent) return;
    ensure_ready();
    va_list args;
    va_start(args, format);
    const Formatted text(format, args);
    va_end(args);
    print_tracked(text.data(), text.size());
    out_call_done();
}

void console_print_passing(const char* format, ...) {
    if (g_silent) return;
    ensure_ready();
    va_list args;
    va_start(args, format);
    const Formatted text(format, args);
    va_end(args);
    if (g_out_tty) {
        print_passing_on_terminal(text.data(), text.size());
        out_call_done();
        return;
    }
    track(text.data(), text.size());
    hold_passing(text.data(), text.size());
}

void forget_passing() {
    if (g_silent) return;
    ensure_ready();
    if (g_out_tty) g_passing_used = 0;  // the text stays on the screen as it is shown
    else drop_passing();
}

int cursor_row() { return g_row; }

void move_cursor(int column, int row) {
    if (g_silent) return;
    ensure_ready();
    if (column < 1) column = 1;
    if (row < 1) row = 1;
    char sequence[32];
    if (row < g_row) {
        if (g_ansi) {
            std::snprintf(sequence, sizeof sequence, "\x1b[%dA", g_row - row);
            out_append(sequence);
        }
        g_row = row;
        g_wrapped = 0;
        g_extent = 1;
    }
    while (row > g_row) print_tracked("\n", 1);
    print_tracked("\r", 1);
    if (column > 1) {
        if (g_ansi) {
            std::snprintf(sequence, sizeof sequence, "\x1b[%dC", column - 1);
            out_append(sequence);
            g_col = column;
        } else {
            // Without control sequences the only way right is over the text.
            for (int i = 1; i < column; ++i) print_tracked(" ", 1);
        }
    }
    out_call_done();
}

// On a terminal: erase to the end of the row; at column 1 of a line that has
// wrapped, the rows it wrapped from are erased too and the cursor goes up to
// the first of them, so the next text overwrites the whole line. Without
// control sequences: blanks over the rest of what this row holds, then back
// to where the cursor was. Without a terminal: the passing text of the row,
// if any, is dropped, and nothing is written.
void clear_to_end_of_line() {
    if (g_silent) return;
    ensure_ready();
    if (!g_out_tty) {
        drop_passing();
        return;
    }
    g_passing_used = 0;  // its row is blanked: the passing text is gone
    if (g_ansi) {
        out_append("\x1b[K");
        if (g_col == 1) {
            const int up = g_wrapped < g_row - 1 ? g_wrapped : g_row - 1;
            for (int i = 0; i < up; ++i) out_append("\x1b[A\x1b[K");
            g_row -= up;
            g_wrapped = 0;
        }
        g_extent = g_col;
    } else if (g_extent > g_col) {
        const int blanks = g_extent - g_col;
        for (int i = 0; i < blanks; ++i) out_append(" ", 1);
        if (g_col == 1) {
            out_append("\r", 1);
        } else {
            for (int i = 0; i < blanks; ++i) out_append("\b", 1);
        }
        g_extent = g_col;
    }
    out_call_done();
}

}  // namespace console
