// The text console on standard output and standard input.
//
// A coloured console with single keys: on a terminal the colours are ANSI
// foreground colours only and keys are read one at a time without Enter and
// without echo; when standard output is not a terminal, or TERM is "dumb", or
// NO_COLOR is set, no control sequence is written. When standard output is
// not a terminal the output is a log: only the lines that stay, each ended by
// "\n" alone (no carriage returns, no blanks over a row, no passing text that
// nothing followed). Keys come from standard input: from a pipe or file one
// byte is one key.
//
// Plain formatted streams: formatted text to standard output and standard
// error; standard output is flushed per call on a terminal and buffered
// otherwise.
//
// A failed write to standard output is recorded in the run control
// (run_control.h), which ends the run at its next checkpoint; a pending
// signal ends a key wait.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// ---- colours (16-colour palette numbers) ----------------------------------------
inline constexpr int cyan = 3;
inline constexpr int red = 4;
inline constexpr int light_grey = 7;
inline constexpr int light_cyan = 11;
inline constexpr int yellow = 14;

// Sets up the coloured console: terminal detection, key mode, restore at exit.
// The screen's width and height are the terminal's (80 x 25 when it does not
// say), asked again for each passing text; without a terminal a row has no
// edge and the screen no bottom.
void init_coloured();
// A silent console writes nothing at all, colours and cursor moves included:
// the run reports through the plain streams only (JSON lines for scripts).
void set_silent(bool silent);
void set_text_colour(int colour);
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A text that a terminal shows until the next text overwrites its row (a name
// that keeps no line). On a terminal it never wraps: wider than what is left
// of the row at the terminal's width of the moment (display columns), it is
// shown shortened in its middle ("start...end"), and written again whole
// when more text follows it on its row. Without a terminal it is held back
// and written only when more text follows it on its row; clear_to_end_of_line
// or forget_passing drops it, and a row that held nothing else is left out.
void console_print_passing(const char* format, ...) __attribute__((format(printf, 1, 2)));
void forget_passing();  // nothing on a terminal: the text stays on the screen
int cursor_row();  // counted from 1, tracked, never queried
// Column 1 of the current row is a carriage return.
void move_cursor(int column, int row);
// Blanks from the cursor to the end of its row; the cursor stays. At column 1
// of a line that wrapped, the rows it wrapped from are blanked too and the
// cursor goes up to the first of them, so the next text overwrites the line.
// Without a terminal nothing is written (see console_print_passing).
void clear_to_end_of_line();

// Keys. key_none is returned at end of input and when a signal ends the wait
// (also when a signal is already pending), and once standard output has
// failed (what asked for the key could not be written). On a terminal a key that sends an
// escape sequence is one key, 0x1B; from a pipe or file every byte is a key.
inline constexpr int key_none = -1;
int read_key();
int read_key_echo();  // echoes printable ASCII keys only
bool key_waiting();   // always false when standard input is not a terminal

// ---- plain formatted streams ----------------------------------------------------
void out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void flush_output();

// Text of the two streams held back, in the order it was written: while a
// hold is set, out_printf and err_printf add to it instead of writing, so that
// a walk that runs ahead of what it reports can put its own messages in their
// place later.
struct HeldOutput {
    std::string text;
    struct Piece {
        std::size_t end;  // where the piece ends in text
        bool to_error;    // standard error, else standard output
    };
    std::vector<Piece> pieces;

    bool empty() const { return pieces.empty(); }
    void clear() {
        text.clear();
        pieces.clear();
    }
};
// Holds what the streams are given in *hold from now on; nullptr writes again.
void hold_output(HeldOutput* hold);
// Writes what was held, each piece to its stream (the hold must be off).
void write_held(const HeldOutput& held);

bool output_is_terminal();
// The width of standard output's terminal in columns now (asked at each
// call, so that a resized terminal is followed), 80 when it does not say.
int terminal_width();

// ---- names ----------------------------------------------------------------------------
// A path or name with each control character shown as "?": the C0 controls
// and DEL (0x00-0x1F, 0x7F), the C1 controls written in UTF-8 (U+0080 to
// U+009F, one "?" for the two bytes), and a byte from 0x80 to 0x9F that is
// no part of a well-formed UTF-8 character (a C1 control to a terminal that
// reads bytes as Latin-1). Every other byte stays, also 0x80-0x9F inside the
// UTF-8 form of another character and bytes above 0x9F that form none.
std::string printable(std::string_view text);
// The same into out (no allocation once out has room).
void printable(std::string_view text, std::string& out);
// The text into out, shortened in its middle to "start...end" when it takes
// more than `columns` columns of a terminal; returns the columns it takes.
// Columns are counted as a UTF-8 terminal shows the text (give it the text
// as it is shown): a wide character takes two, a combining mark none, a byte
// that is no character one; no character is cut.
int shorten_to_columns(std::string_view text, int columns, std::string& out);
// The same, padded with blanks to take exactly `columns` columns.
void fit_to_columns(std::string_view text, int columns, std::string& out);

}  // namespace console
