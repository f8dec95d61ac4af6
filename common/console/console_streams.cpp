// The plain formatted streams: standard output through the one buffer,
// standard error written at once, both held back while a caller holds them.
#include <cstdarg>
#include <cstddef>

#include "console/console.h"
#include "console/console_internal.h"

namespace console {

using namespace detail;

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
    int width = 0, height = 0;
    read_terminal_size(width, height);
    return width;
}

}  // namespace console
