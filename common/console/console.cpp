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
// at the last column until the next character comes). Rows stop at the bottom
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
namespace {

constexpr int out_fd = 1;
constexpr int err_fd = 2;
constexpr int in_fd = 0;
constexpr std::size_t out_capacity = 64 * 1024;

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
int g_pushback = -1;             // a byte read past the end of a key
bool g_input_ended = false;      // end of input (or an input error) was seen

// Cursor tracking. Columns and rows count from 1; the column is width + 1
// while the terminal waits to wrap. Width and height 0 mean no edge.
int g_width = 0;
int g_height = 0;
int g_col = 1;
int g_row = 1;
int g_wrapped = 0;               // rows the current line has wrapped onto
int g_extent = 1;                // one past the last column written on this row
bool g_silent = false;           // the coloured console writes nothing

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
        return false;
    }
    return true;
}

void out_flush() {
    if (g_out_used == 0) return;
    if (!run_control::output_failed() && !write_all(out_fd, g_out_buf, g_out_used))
        run_control::record_output_failure();
    g_out_used = 0;
}

void out_append(const char* data, std::size_t size) {
    if (run_control::output_failed()) return;  // the reader is gone: nothing more can reach it
    if (size > out_capacity - g_out_used) out_flush();
    if (size >= out_capacity) {
        if (!write_all(out_fd, data, size)) run_control::record_output_failure();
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

// ---- formatting -----------------------------------------------------------

// The formatted text of one call: in a small buffer when it fits, else on the heap.
class Formatted {
public:
    Formatted(const char* format, va_list args) {
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(small_, sizeof small_, format, args);
        if (n < 0) {
            size_ = 0;
        } else if (static_cast<std::size_t>(n) < sizeof small_) {
            size_ = static_cast<std::size_t>(n);
        } else {
            size_ = static_cast<std::size_t>(n);
            large_ = std::make_unique<char[]>(size_ + 1);
            std::vsnprintf(large_.get(), size_ + 1, format, again);
        }
        va_end(again);
    }
    const char* data() const { return large_ ? large_.get() : small_; }
    std::size_t size() const { return size_; }

private:
    char small_[512];
    std::unique_ptr<char[]> large_;
    std::size_t size_ = 0;
};

// ---- cursor tracking ------------------------------------------------------

void next_row() {
    if (g_height == 0 || g_row < g_height) ++g_row;
    g_extent = 1;
}

void track(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            g_col = 1;
        } else if (c == '\n') {
            next_row();
            g_wrapped = 0;
        } else if (c == '\b') {
            if (g_col > 1) --g_col;
        } else if (c == '\t') {
            const int next = (g_col - 1) / 8 * 8 + 9;
            g_col = g_width > 0 && next > g_width ? g_width : next;
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xC0)) {
            // control characters and UTF-8 continuation bytes take no column
        } else {
            if (g_width > 0 && g_col > g_width) {
                g_col = 1;
                next_row();
                ++g_wrapped;
            }
            ++g_col;
            if (g_col > g_extent) g_extent = g_col;
        }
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

void hold_passing(const char* text, std::size_t size) {
    g_drop_line_end = false;  // the row holds text again, for as long as it is held
    if (size > g_passing_capacity - g_passing_used) {
        const std::size_t capacity = (g_passing_used + size) * 2;
        char* grown = static_cast<char*>(std::realloc(g_passing, capacity));
        if (grown == nullptr) {  // no room to hold it back: the name is simply written
            write_passing();
            out_append(text, size);
            g_row_has_text = true;
            return;
        }
        g_passing = grown;
        g_passing_capacity = capacity;
    }
    std::memcpy(g_passing + g_passing_used, text, size);
    g_passing_used += size;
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

void print_tracked(const char* text, std::size_t size) {
    track(text, size);
    if (g_out_tty) out_append(text, size);
    else print_log(text, size);
}

// ---- keys -----------------------------------------------------------------

// One byte that is already waiting on the terminal, or -1.
int next_waiting_byte() {
    pollfd p{in_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return -1;
    unsigned char c = 0;
    if (::read(in_fd, &c, 1) != 1) return -1;
    return c;
}

// The rest of an escape sequence (cursor and function keys, Alt with a key),
// as far as it has arrived, is part of the same key.
void consume_escape_sequence() {
    const int first = next_waiting_byte();
    if (first == '[') {
        for (;;) {
            const int c = next_waiting_byte();
            if (c < 0 || (c >= 0x40 && c <= 0x7E)) return;  // the final byte
            if (c >= 0x20 && c <= 0x3F) continue;            // parameters, intermediates
            g_pushback = c;                                  // not part of the sequence
            return;
        }
    }
    if (first == 'O') next_waiting_byte();
}

// The continuation bytes of a UTF-8 character belong to its first byte.
void consume_utf8_tail(int lead) {
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    while (more-- > 0) {
        const int c = next_waiting_byte();
        if (c < 0) return;
        if (c < 0x80 || c >= 0xC0) {
            g_pushback = c;
            return;
        }
    }
}

int read_byte() {
    for (;;) {
        if (!run_control::wait_until_readable(in_fd)) return key_none;
        unsigned char c = 0;
        const ssize_t n = ::read(in_fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) return key_none;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        g_input_ended = true;
        return key_none;
    }
}

// The size of standard output's terminal; 80 x 25 for what it does not say.
void read_terminal_size(int& width, int& height) {
    winsize size{};
    const bool known = ::ioctl(out_fd, TIOCGWINSZ, &size) == 0;
    width = known && size.ws_col > 0 ? size.ws_col : 80;
    height = known && size.ws_row > 0 ? size.ws_row : 25;
}

// ---- display columns ------------------------------------------------------

// One character of a text as a terminal shows it: where it lies in the text
// and how many columns it takes.
struct Glyph {
    std::size_t begin = 0;
    std::size_t size = 0;
    int columns = 0;
};

// The program never sets its locale, and a name is only bytes: they are read
// as UTF-8, which is what the terminals of today show them as.
locale_t utf8_locale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8;
}

// Splits text into its characters. A byte that begins no character takes one
// column, as the terminal shows a replacement for it; so does a character
// that has no width of its own (never less than the terminal may take).
void split_glyphs(std::string_view text, std::vector<Glyph>& out) {
    out.clear();
    const locale_t none = static_cast<locale_t>(nullptr);
    const locale_t utf8 = utf8_locale();
    const locale_t previous = utf8 != none ? ::uselocale(utf8) : none;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t wide = 0;
        std::size_t size = utf8 != none ? std::mbrtowc(&wide, text.data() + at, text.size() - at, &state)
                                        : static_cast<std::size_t>(-1);
        int columns = 1;
        if (size == 0 || size > text.size() - at) {
            size = 1;  // not a character (or cut short at the end): one byte, one column
            state = std::mbstate_t{};
        } else {
            const int width = ::wcwidth(wide);
            columns = width < 0 ? 1 : width;
        }
        out.push_back({at, size, columns});
        at += size;
    }
    if (previous != none) ::uselocale(previous);
}

int colour_code(int colour) {
    static const int codes[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
    return codes[colour & 15];
}

}  // namespace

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
    char sequence[16];
    std::snprintf(sequence, sizeof sequence, "\x1b[%dm", colour_code(colour));
    out_append(sequence);
    g_colour = colour;
    g_colour_used = true;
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
        print_tracked(text.data(), text.size());
        out_call_done();
        return;
    }
    track(text.data(), text.size());
    hold_passing(text.data(), text.size());
}

void forget_passing() {
    if (g_silent) return;
    ensure_ready();
    if (!g_out_tty) drop_passing();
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

int read_key() {
    ensure_ready();
    out_flush();
    if (run_control::pending_signal() != 0) return key_none;
    if (g_pushback >= 0) {
        const int c = g_pushback;
        g_pushback = -1;
        return c;
    }
    if (g_input_ended) return key_none;
    const int c = read_byte();
    if (c != key_none && g_in_tty) {
        if (c == 0x1B) consume_escape_sequence();
        else if (c >= 0xC0) consume_utf8_tail(c);
    }
    return c;
}

int read_key_echo() {
    const int c = read_key();
    if (c >= 0x20 && c < 0x7F) console_print("%c", c);
    return c;
}

bool key_waiting() {
    ensure_ready();
    out_flush();
    if (!g_in_tty || g_input_ended || run_control::pending_signal() != 0) return false;
    if (g_pushback >= 0) return true;
    pollfd p{in_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// ---- plain formatted streams --------------------------------------------------

namespace {

HeldOutput* g_hold = nullptr;  // where the streams' text goes while it is held back

void hold_piece(const char* data, std::size_t size, bool to_error) {
    g_hold->text.append(data, size);
    g_hold->pieces.push_back({g_hold->text.size(), to_error});
}

void write_out(const char* data, std::size_t size) {
    out_append(data, size);
    out_call_done();
}

void write_err(const char* data, std::size_t size) {
    out_flush();  // keeps the order when both streams go to the same place
    write_all(err_fd, data, size);
}

}  // namespace

void out_printf(const char* format, ...) {
    ensure_ready();
    va_list args;
    va_start(args, format);
    const Formatted text(format, args);
    va_end(args);
    if (g_hold != nullptr) hold_piece(text.data(), text.size(), false);
    else write_out(text.data(), text.size());
}

void err_printf(const char* format, ...) {
    ensure_ready();
    va_list args;
    va_start(args, format);
    const Formatted text(format, args);
    va_end(args);
    if (g_hold != nullptr) hold_piece(text.data(), text.size(), true);
    else write_err(text.data(), text.size());
}

void hold_output(HeldOutput* hold) { g_hold = hold; }

void write_held(const HeldOutput& held) {
    ensure_ready();
    std::size_t begin = 0;
    for (const HeldOutput::Piece& piece : held.pieces) {
        if (piece.to_error) write_err(held.text.data() + begin, piece.end - begin);
        else write_out(held.text.data() + begin, piece.end - begin);
        begin = piece.end;
    }
}

void flush_output() {
    ensure_ready();
    out_flush();
}

bool output_is_terminal() {
    ensure_ready();
    return g_out_tty;
}

int terminal_width() {
    ensure_ready();
    static int width = 0;
    if (width == 0) {
        int height = 0;
        read_terminal_size(width, height);
    }
    return width;
}

// ---- names ----------------------------------------------------------------------

void fit_to_columns(std::string_view text, int columns, std::string& out) {
    static std::vector<Glyph> glyphs;  // kept for the run: fitting a line costs no allocation
    split_glyphs(text, glyphs);
    int total = 0;
    for (const Glyph& g : glyphs) total += g.columns;
    out.clear();
    if (total <= columns) {
        out.append(text);
    } else {
        // The start and the end of a path say most about it: the middle goes.
        constexpr std::string_view cut = "...";
        const int room = columns > 3 ? columns - 3 : 0;
        int head = 0, tail = 0;
        std::size_t first = 0, last = glyphs.size();
        while (first < last && head + glyphs[first].columns <= room - room / 2) head += glyphs[first++].columns;
        while (last > first && tail + glyphs[last - 1].columns <= room / 2) tail += glyphs[--last].columns;
        while (last < glyphs.size() && glyphs[last].columns == 0) ++last;  // no mark without its letter
        out.append(text.substr(0, first < glyphs.size() ? glyphs[first].begin : text.size()));
        out.append(cut);
        if (last < glyphs.size()) out.append(text.substr(glyphs[last].begin));
        total = head + static_cast<int>(cut.size()) + tail;
    }
    if (total < columns) out.append(static_cast<std::size_t>(columns - total), ' ');
}


std::string printable(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return shown;
}

}  // namespace console
