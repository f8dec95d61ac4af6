// What a terminal shows after a stream of output: a small emulator of the
// parts of an ANSI terminal that the programs use (text with the terminal's
// wrap at the right edge, carriage return, line feed, backspace, tab, cursor
// moves, erasing within a line and to the end of the screen, colours ignored),
// for tests that judge a transcript by what the user would see. Characters
// take the columns a UTF-8 terminal gives them (wcwidth: a wide one two, one
// that no longer fits on the row goes to the next; a combining mark joins the
// character before it), a byte that is no character one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class Screen {
public:
    explicit Screen(int width = 80, int height = 25);
    void feed(std::string_view output);
    // The terminal made narrower or wider: each row keeps its first columns
    // (no reflow), the cursor stays within the new edge.
    void resize(int width, int height);

    // One row of the screen (counted from 1), without trailing blanks.
    std::string row(int r) const;
    // Every row that scrolled off the top, then the screen's rows, each
    // without trailing blanks, and without the blank rows at the bottom.
    std::vector<std::string> lines() const;
    int cursor_row() const { return row_ + 1; }
    int cursor_column() const { return col_ + 1; }

private:
    void put(std::string_view cell, int columns);
    void line_feed();
    void control_sequence(std::string_view params, char final);
    static std::string trimmed(const std::vector<std::string>& cells);

    int width_;
    int height_;
    int row_ = 0;
    int col_ = 0;
    bool pending_wrap_ = false;
    std::vector<std::vector<std::string>> cells_;  // one UTF-8 character per cell
    std::vector<std::string> scrolled_;
};

}  // namespace testsupport
