/*
 * Replays terminal output onto a grid of cells, each holding one character as a string. feed
 * splits the stream: escape sequences go to control_sequence, while printable characters are
 * measured by columns_of and placed by put, which calls line_feed when a row is full. A blank cell
 * holds a space; an empty string marks the second column of a wide character. pending_wrap_ means
 * the last column has been filled and the cursor still stands on it, so the wrap happens only when
 * the next character arrives. Rows pushed off the top are kept in scrolled_, which lines puts
 * before the grid.
 */
#include "screen.h"

#include <cstdlib>
#include <cwchar>

#include <locale.h>

namespace testsupport {

Screen::Screen(int width, int height)
    : width_(width), height_(height), cells_(static_cast<std::size_t>(height),
                                             std::vector<std::string>(static_cast<std::size_t>(width), " ")) {}

// The column stays as it is; only a carriage return or a wrap in put sets it to 0.
void Screen::line_feed() {
    if (row_ + 1 < height_) {
        ++row_;
        return;
    }
    scrolled_.push_back(trimmed(cells_.front()));
    cells_.erase(cells_.begin());
    cells_.emplace_back(static_cast<std::size_t>(width_), " ");
}

namespace {

// The columns a UTF-8 terminal gives the character that text begins with,
// and its length in bytes (1 and 1 for a byte that is no character).
int columns_of(std::string_view text, std::size_t& length) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    length = 1;
    if (utf8 == static_cast<locale_t>(nullptr)) return 1;
    // mbrtowc and wcwidth both follow the thread's locale, so it is switched for these calls and
    // put back afterwards.
    const locale_t previous = ::uselocale(utf8);
    std::mbstate_t state{};
    wchar_t wide = 0;
    const std::size_t size = std::mbrtowc(&wide, text.data(), text.size(), &state);
    int columns = 1;
    // For invalid or incomplete input mbrtowc returns (size_t)-1 or -2, both larger than any text,
    // so the byte keeps length 1 and one column.
    if (size != 0 && size <= text.size()) {
        length = size;
        const int width = ::wcwidth(wide);
        columns = width < 0 ? 1 : width;
    }
    ::uselocale(previous);
    return columns;
}

}  // namespace

void Screen::put(std::string_view cell, int columns) {
    auto& line = cells_[static_cast<std::size_t>(row_)];
    // With a wrap pending the cursor is still on the character just written, otherwise one past
    // it. At column 0 with no wrap pending there is nothing to join, and the mark is dropped.
    if (columns == 0) {
        // A combining mark: part of the character left of the cursor.
        const int at = pending_wrap_ ? col_ : col_ - 1;
        if (at >= 0) {
            int c = at;
            while (c > 0 && line[static_cast<std::size_t>(c)].empty()) --c;  // the wide one's first cell
            line[static_cast<std::size_t>(c)] += std::string(cell);
        }
        return;
    }
    // A wide character at col_ 79 of 80 gives 79 + 2 > 80 and moves whole to the next row.
    if (pending_wrap_ || col_ + columns > width_) {
        pending_wrap_ = false;
        col_ = 0;
        line_feed();
    }
    // Looked up again, because line_feed may have moved row_ or shifted the rows.
    auto& row = cells_[static_cast<std::size_t>(row_)];
    const auto at = [&row](int c) -> std::string& { return row[static_cast<std::size_t>(c)]; };
    // A wide character written over in part is blanked whole, as a terminal does.
    if (at(col_).empty() && col_ > 0) at(col_ - 1) = " ";
    // The cell just past the new character may be the second half of a wide one: with a wide
    // character in cells 4 and 5, writing "x" at 4 makes end 5, and that empty cell becomes a
    // space.
    const int end = col_ + columns;
    if (end < width_ && at(end).empty()) at(end) = " ";
    at(col_) = std::string(cell);
    for (int k = 1; k < columns && col_ + k < width_; ++k) at(col_ + k) = "";
    if (col_ + columns < width_) {
        col_ += columns;
    } else {
        col_ = width_ - 1;
        pending_wrap_ = true;  // the cursor waits at the last column
    }
}

void Screen::resize(int width, int height) {
    for (auto& line : cells_) line.resize(static_cast<std::size_t>(width), " ");
    // Going from 25 rows to 20 with row_ at 24 scrolls five rows off and leaves row_ at 19. With
    // row_ at 2, two rows scroll off and three are dropped from the bottom.
    while (static_cast<int>(cells_.size()) > height) {
        // The rows above the cursor go first, as the terminal scrolls them off.
        if (row_ > 0) {
            scrolled_.push_back(trimmed(cells_.front()));
            cells_.erase(cells_.begin());
            --row_;
        } else {
            cells_.pop_back();
        }
    }
    while (static_cast<int>(cells_.size()) < height) cells_.emplace_back(static_cast<std::size_t>(width), " ");
    width_ = width;
    height_ = height;
    if (col_ >= width_) col_ = width_ - 1;
    pending_wrap_ = false;
}

void Screen::control_sequence(std::string_view params, char final) {
    // atoi stops at the first ';', so n is the first parameter. A missing or zero one moves the
    // cursor by 1.
    const int n = params.empty() ? 0 : std::atoi(std::string(params).c_str());
    const int count = n > 0 ? n : 1;
    auto& line = cells_[static_cast<std::size_t>(row_)];
    pending_wrap_ = false;
    switch (final) {
        case 'A': row_ = row_ - count < 0 ? 0 : row_ - count; break;
        case 'B': row_ = row_ + count >= height_ ? height_ - 1 : row_ + count; break;
        case 'C': col_ = col_ + count >= width_ ? width_ - 1 : col_ + count; break;
        case 'D': col_ = col_ - count < 0 ? 0 : col_ - count; break;
        case 'H': {
            const std::size_t semi = params.find(';');
            // Positions count from 1 and are clamped to the screen: "5;10" gives row_ 4 and col_
            // 9, and ";7" gives row_ 0 and col_ 6.
            const int r = params.empty() ? 1 : std::atoi(std::string(params.substr(0, semi)).c_str());
            const int c = semi == std::string_view::npos ? 1 : std::atoi(std::string(params.substr(semi + 1)).c_str());
            row_ = (r < 1 ? 1 : r > height_ ? height_ : r) - 1;
            col_ = (c < 1 ? 1 : c > width_ ? width_ : c) - 1;
            break;
        }
        case 'K': {
            // 0 erases from the cursor to the end of the row, 1 from the start through the cursor,
            // 2 the whole row.
            const int from = n == 0 ? col_ : 0;
            const int to = n == 1 ? col_ + 1 : width_;
            for (int c = from; c < to; ++c) line[static_cast<std::size_t>(c)] = " ";
            break;
        }
        case 'J':
            for (int r = n == 0 ? row_ : 0; r < height_; ++r) {
                for (int c = (n == 0 && r == row_) ? col_ : 0; c < width_; ++c) {
                    cells_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = " ";
                }
            }
            break;
        default: break;  // colours and the rest change nothing that shows as text
    }
}

void Screen::feed(std::string_view output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        const auto c = static_cast<unsigned char>(output[i]);
        if (c == 0x1B && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < output.size() && static_cast<unsigned char>(output[j]) >= 0x20 &&
                   static_cast<unsigned char>(output[j]) <= 0x3F) {
                ++j;
            }
            // Nothing is carried over to the next call, so a caller must not split a sequence or a
            // character between two calls.
            if (j >= output.size()) return;
            control_sequence(output.substr(i + 2, j - i - 2), output[j]);
            i = j;
        } else if (c == '\r') {
            col_ = 0;
            pending_wrap_ = false;
        } else if (c == '\n') {
            pending_wrap_ = false;
            line_feed();
        } else if (c == '\b') {
            pending_wrap_ = false;
            if (col_ > 0) --col_;
        } else if (c == '\t') {
            // Tab stops lie at every eighth column: 3 goes to 8, 8 goes to 16, and 75 on an
            // 80-column screen stops at 79.
            col_ = (col_ / 8 + 1) * 8;
            if (col_ >= width_) col_ = width_ - 1;
        } else if (c >= 0x20 && c != 0x7F) {
            std::size_t len = 1;
            const int columns = columns_of(output.substr(i), len);
            put(output.substr(i, len), columns);
            // The loop itself adds the last 1.
            i += len - 1;
        }
    }
}

std::string Screen::trimmed(const std::vector<std::string>& cells) {
    std::string text;
    // The empty second cell of a wide character adds nothing, so the text comes out as it was
    // written.
    for (const std::string& cell : cells) text += cell;
    const std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string Screen::row(int r) const {
    if (r < 1 || r > height_) return {};
    return trimmed(cells_[static_cast<std::size_t>(r - 1)]);
}

std::vector<std::string> Screen::lines() const {
    std::vector<std::string> all = scrolled_;
    for (const auto& line : cells_) all.push_back(trimmed(line));
    while (!all.empty() && all.back().empty()) all.pop_back();
    return all;
}

}  // namespace testsupport
