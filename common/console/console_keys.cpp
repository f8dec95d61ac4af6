// The keys: single bytes from standard input, a key that sends an escape
// sequence or a UTF-8 character taken whole on a terminal.
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "console/console.h"
#include "console/console_internal.h"
#include "run/run_control.h"

namespace console {
namespace detail {
namespace {

int g_pushback = -1;             // a byte read past the end of a key
bool g_input_ended = false;      // end of input (or an input error) was seen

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

}  // namespace
}  // namespace detail

using namespace detail;

int read_key() {
    ensure_ready();
    out_flush();
    // A question that could not be written out is not asked: no key answers it.
    if (run_control::pending_signal() != 0 || run_control::output_failed()) return key_none;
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

}  // namespace console
