// What the files of the console (console.cpp, console_streams.cpp,
// console_keys.cpp, console_names.cpp) share:
// the standard descriptors, the one output buffer, and the formatting of a call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace console::detail {

constexpr int out_fd = 1;
constexpr int err_fd = 2;
constexpr int in_fd = 0;
constexpr std::size_t out_capacity = 64 * 1024;

extern bool g_out_tty;  // standard output is a terminal
extern bool g_in_tty;   // standard input is a terminal

bool write_all(int fd, const char* data, std::size_t size);
void out_flush();
void out_append(const char* data, std::size_t size);
void out_call_done();
void ensure_ready();
void read_terminal_size(int& width, int& height);

// One character of a text as a UTF-8 terminal shows it: where it lies in the
// text and how many columns it takes (wcwidth; a wide character two, a
// combining mark none, a byte that begins no character one, as does a
// character that has no width of its own). The one measure of the console:
// the cursor's tracking and the fitting of text to a row both use it, on
// the text as it is shown.
struct Glyph {
    std::size_t begin = 0;
    std::size_t size = 0;
    int columns = 0;
};
void split_glyphs(std::string_view text, std::vector<Glyph>& out);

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

}  // namespace console::detail
