// The console as the programs meet it: run as a real program (the console
// driver) in a pseudo-terminal and with its streams on pipes and files.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "console/console.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/screen.h"

namespace {

using testsupport::PtySession;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Screen;
using Script = std::vector<std::string>;

const std::string driver = CIH_CONSOLE_DRIVER;

RunResult run_piped(const Script& script, const std::string& input = "", bool devnull = false) {
    RunOptions options;
    options.args = script;
    options.input = input;
    options.input_devnull = devnull;
    RunResult r = testsupport::run_program(driver, options);
    EXPECT_EQ(r.setup_error, "");
    return r;
}

RunOptions pty_options(const Script& script, std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions options;
    options.args = script;
    options.env = std::move(env);
    return options;
}

// Runs a script that needs no keys in a terminal; its transcript.
std::string run_in_pty(const Script& script, std::vector<std::pair<std::string, std::string>> env = {}) {
    PtySession session(driver, pty_options(script, std::move(env)));
    EXPECT_EQ(session.wait_exit(), 0);
    return session.transcript();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- names -----------------------------------------------------------------------

TEST(ConsolePrintable, ControlCharactersShowAsQuestionMarks) {
    struct Case {
        std::string in, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"PLAIN.EXE", "PLAIN.EXE"},
        {std::string("a\0b", 3), "a?b"},
        {"\x01\x1f \x7f~", "?? ?~"},
        {"name\x1b[31mred\r\n", "name?[31mred??"},
        // The C1 controls: U+0080 to U+009F in UTF-8 (one "?" for the
        // character), and a raw byte 0x80-0x9F that begins no character.
        {"caf\xc3\xa9\x80\xff", "caf\xc3\xa9?\xff"},
        {"\xc2\x80\xc2\x9b" "1m\xc2\x9f", "??1m?"},
        {"\x9b" "31m\x85\x9f", "?31m??"},
        // Everything else above 0x7F stays: 0x80-0x9F inside another UTF-8
        // character, U+00A0 and up, bytes above 0x9F that form no character.
        {"\xc2\xa0\xc3\x80\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\x80\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xa0\xc2\xe2\x82", "\xa0\xc2\xe2?"},   // cut short: the lead bytes stay, the 0x82 after them does not
        {"\xc0\x80\xed\xa0\x80", "\xc0?\xed\xa0?"},  // an overlong form and a surrogate are no characters
    };
    for (const Case& c : cases) EXPECT_EQ(console::printable(c.in), c.shown) << c.in;
}

// Fitted to 10 columns of a UTF-8 terminal: padded, or shortened in the middle
// to four columns, "..." and three, never cutting a character.
TEST(ConsoleFit, PaddedOrShortenedByDisplayColumns) {
    struct Case {
        const char* what;
        std::string in, shown;
    };
    const std::string e_acute = "\xc3\xa9", wide = "\xe4\xb8\xad", mark = "\xcc\x81";  // U+00E9, U+4E2D, U+0301
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const Case cases[] = {
        {"short", "abc", "abc       "},
        {"as wide as the field", "abcdefghij", "abcdefghij"},
        {"one column wider", "abcdefghijk", "abcd...ijk"},
        {"two bytes a column", times(e_acute, 9), times(e_acute, 9) + " "},
        {"two bytes a column, too wide", times(e_acute, 12), times(e_acute, 4) + "..." + times(e_acute, 3)},
        {"two columns a character", times(wide, 6), times(wide, 2) + "..." + wide + " "},
        {"bytes that are no character", "\xff\xfe" "abcdefghi", "\xff\xfe" "ab...ghi"},
        {"combining marks", times("e" + mark, 11), times("e" + mark, 4) + "..." + times("e" + mark, 3)},
    };
    std::string out;
    for (const Case& c : cases) {
        console::fit_to_columns(c.in, 10, out);
        EXPECT_EQ(out, c.shown) << c.what;
    }
}

// ---- colours ---------------------------------------------------------------------

TEST(ConsoleColours, PaletteAsAnsiForegroundOnATerminal) {
    const std::string t = run_in_pty({"init", "colour:3", "print:a", "colour:4", "print:b", "colour:7", "print:c",
                                      "colour:11", "print:d", "colour:14", "print:e", "exit:0"});
    EXPECT_NE(t.find("\x1b[36ma\x1b[31mb\x1b[37mc\x1b[96md\x1b[93me"), std::string::npos) << t;
    EXPECT_TRUE(ends_with(t, "\x1b[0m")) << t;  // colours reset at exit
    for (const char* background : {"\x1b[4", "\x1b[10", ";4"}) EXPECT_EQ(t.find(background), std::string::npos);
}

TEST(ConsoleColours, NoControlSequenceWhenNotWanted) {
    const Script script = {"init", "colour:4", "print:\r\nlong line", "col1", "clear", "print:x", "exit:0"};
    // A log: no carriage return, no blanks over the row.
    EXPECT_EQ(run_piped(script).out, "\nlong linex");
    for (const auto& env : {std::pair<std::string, std::string>{"TERM", "dumb"}, {"NO_COLOR", "1"}}) {
        const std::string t = run_in_pty(script, {env});
        EXPECT_EQ(t.find('\x1b'), std::string::npos) << env.first << ": " << t;
        EXPECT_NE(t.find("long line"), std::string::npos);
    }
}

// ---- keys ------------------------------------------------------------------------

TEST(ConsoleKeys, KeyIsTakenWithoutEnterAndWithoutEcho) {
    PtySession s(driver, pty_options({"init", "print:ready>", "key", "exit:0"}));
    ASSERT_TRUE(s.wait_for("ready>"));
    EXPECT_FALSE(s.terminal_is_canonical_with_echo());
    s.send("y");
    ASSERT_TRUE(s.wait_for("[key 121]")) << s.transcript();
    EXPECT_NE(s.transcript().find("ready>[key 121]"), std::string::npos) << s.transcript();
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(ConsoleKeys, EchoShowsPrintableKeysOnly) {
    PtySession s(driver, pty_options({"init", "print:ready>", "echo", "echo", "echo", "exit:0"}));
    ASSERT_TRUE(s.wait_for("ready>"));
    for (const auto& [key, result] : {std::pair<std::string, std::string>{"q", "[echo 113]"},
                                      {"\x01", "[echo 1]"},
                                      {"\x1b[A", "[echo 27]"}}) {
        s.send(key);
        ASSERT_TRUE(s.wait_for(result)) << s.transcript();
    }
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_NE(s.transcript().find("ready>q[echo 113][echo 1][echo 27]"), std::string::npos) << s.transcript();
}

TEST(ConsoleKeys, EscapeSequenceIsOneKeyOnATerminal) {
    PtySession s(driver, pty_options({"init", "print:ready>", "key", "key", "key", "key", "exit:0"}));
    ASSERT_TRUE(s.wait_for("ready>"));
    s.send("\x1b[1;5Cn\x1bOPy");
    EXPECT_TRUE(s.wait_for("[key 27][key 110][key 27][key 121]")) << s.transcript();
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(ConsoleKeys, FromAPipeEachByteIsAKey) {
    EXPECT_EQ(run_piped({"init", "key", "key", "key", "key"}, "\x1b[An").out, "[key 27][key 91][key 65][key 110]");
}

TEST(ConsoleKeys, TypeAheadIsDroppedOnATerminal) {
    PtySession s(driver, pty_options({"init", "print:ready>", "key", "flushkeys", "key", "exit:0"}));
    ASSERT_TRUE(s.wait_for("ready>"));
    s.send("xabc");
    ASSERT_TRUE(s.wait_for("[key 120][flushed 3]")) << s.transcript();
    s.send("z");
    EXPECT_TRUE(s.wait_for("[key 122]")) << s.transcript();
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(ConsoleKeys, NothingIsDroppedFromAPipe) {
    EXPECT_EQ(run_piped({"init", "key", "waiting", "flushkeys", "key"}, "xabcz").out,
              "[key 120][waiting 0][flushed 0][key 97]");
}

TEST(ConsoleKeys, EndOfInputGivesKeyNone) {
    struct Case {
        std::string input;
        bool devnull;
        std::string out;
    };
    const Case cases[] = {
        {"", false, "[key -1][echo -1][waiting 0][key -1]"},
        {"", true, "[key -1][echo -1][waiting 0][key -1]"},
        {"a", false, "[key 97][echo -1][waiting 0][key -1]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_piped({"init", "key", "echo", "waiting", "key"}, c.input, c.devnull).out, c.out)
            << "input '" << c.input << "' devnull " << c.devnull;
    }
}

// ---- run control and the terminal mode -------------------------------------------

TEST(ConsoleRunControl, TerminalModeAndColoursArePutBack) {
    struct Case {
        const char* name;
        Script script;
        std::string action;  // keys to send, or empty for the signal
        int sig;
        int status;
        bool reaches_end;
    };
    const Script waiting_key = {"signals", "init", "colour:4", "print:ready>", "key", "checkpoint"};
    const Script holding = {"signals", "init", "colour:4", "print:ready>", "hold", "checkpoint"};
    const Case cases[] = {
        {"Ctrl-C in a key wait", waiting_key, "\x03", 0, 128 + SIGINT, false},
        {"Ctrl-\\ in a key wait", waiting_key, "\x1c", 0, 128 + SIGQUIT, false},
        {"SIGTERM in a key wait", waiting_key, "", SIGTERM, 128 + SIGTERM, false},
        {"SIGHUP while working", holding, "", SIGHUP, 128 + SIGHUP, false},
        {"exit_program", {"signals", "init", "colour:4", "print:ready>", "key", "exit:3"}, "k", 0, 3, false},
        {"return from main", {"signals", "init", "colour:4", "print:ready>", "key"}, "k", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = c.script;
        script.push_back("print:after");
        PtySession s(driver, pty_options(script));
        ASSERT_TRUE(s.wait_for("ready>"));
        EXPECT_FALSE(s.terminal_is_canonical_with_echo());
        if (c.sig != 0) {
            s.kill_signal(c.sig);
        } else {
            s.send(c.action);
        }
        EXPECT_EQ(s.wait_exit(), c.status) << s.transcript();
        EXPECT_TRUE(s.terminal_is_canonical_with_echo());
        EXPECT_TRUE(ends_with(s.transcript(), "\x1b[0m")) << s.transcript();
        EXPECT_EQ(s.transcript().find("after") != std::string::npos, c.reaches_end) << s.transcript();
        if (c.status >= 128 && c.script == waiting_key) {
            EXPECT_NE(s.transcript().find("[key -1]"), std::string::npos) << s.transcript();
        }
    }
}

// ---- lines, cursor rows and clearing ---------------------------------------------

// Into a pipe or a file the output is a log of the lines that stay: a
// passing text is written only when more text follows it on its row, a row
// that held only passing text is left out, and every line ends in "\n" alone.
TEST(ConsoleLines, ALogHoldsOnlyTheLinesThatStay) {
    struct Case {
        Script script;
        std::string out;
    } cases[] = {
        {{"print:\r\n", "passing:abcdef ", "col1", "clear", "passing:xy ", "print: found"}, "\nxy  found"},
        {{"print:k\r\n", "passing:a ", "col1", "clear", "print:\r\n\r\nT"}, "k\n\nT"},
        {{"print:k\r\n", "passing:a ", "forget", "print:\r\n\r\nT"}, "k\n\nT"},
        {{"passing:a ", "print:\r\n   Q?"}, "a \n   Q?"},
        {{"print:k\r\n", "passing:a ", "col1", "clear", "passing:b ", "print:\r\n   Q?"}, "k\nb \n   Q?"},
        {{"print:abc", "clear", "print:d\r\n"}, "abcd\n"},
    };
    for (const Case& c : cases) {
        Script script = c.script;
        script.insert(script.begin(), "init");
        EXPECT_EQ(run_piped(script).out, c.out) << c.script.back();
    }
}

// A walk shows each name over the last one; a name that wrapped onto a second
// row must leave nothing behind when the next one overwrites it. A log holds
// the same lines but for the names that nothing followed.
TEST(ConsoleLines, TerminalAndLogShowTheSameLines) {
    const auto walk = [](const std::string& long_name) {
        return Script{"init",
                      "print:\r\n", "passing:first/long/name/of/sixty/characters/for/the/test.exe", "col1", "clear",
                      "passing:b.exe",  // kept: the next name starts on a new line
                      "print:\r\n", "passing:" + long_name, "col1", "clear",
                      "passing:c.exe", "print: infected",
                      "print:\r\n", "passing:d.exe", "col1", "clear",
                      "passing:e.exe", "forget", "exit:0"};
    };
    Screen terminal;
    terminal.feed(run_in_pty(walk(std::string(100, 'W'))));
    EXPECT_EQ(terminal.lines(), (std::vector<std::string>{"", "b.exe", "c.exe infected", "e.exe"}));
    const std::string log = run_piped(walk("shorter")).out;
    EXPECT_EQ(log, "\nb.exe\nc.exe infected\n");
}

TEST(ConsoleLines, RowsAreTrackedAndStopAtTheBottomOfATerminal) {
    std::string thirty_lines;
    for (int i = 0; i < 30; ++i) thirty_lines += "\r\n";
    struct Case {
        std::string text;
        int pty_row, pipe_row;
    };
    const Case cases[] = {
        {"", 1, 1},
        {"\r\n\r\n", 3, 3},
        {thirty_lines, 25, 31},
        {std::string(85, 'x'), 2, 1},
        {std::string(80, 'x'), 1, 1},  // the cursor waits at the last column
        {std::string(81, 'x') + "\r", 2, 1},
    };
    for (const Case& c : cases) {
        const Script script = {"init", "print:" + c.text, "row", "exit:0"};
        EXPECT_NE(run_in_pty(script).find("[row " + std::to_string(c.pty_row) + "]"), std::string::npos)
            << c.text.size();
        std::string log = c.text;  // without a terminal no carriage return is written
        std::erase(log, '\r');
        EXPECT_EQ(run_piped(script).out, log + "[row " + std::to_string(c.pipe_row) + "]") << c.text.size();
    }
}

// ---- the scanner's streams -------------------------------------------------------

TEST(ConsoleStreams, StandardOutputAndErrorApartAndInOrder) {
    const RunResult r = run_piped({"out:a\n", "err:banner\n", "out:b\r", "lines:100000", "out:end\n"});
    EXPECT_EQ(r.err, "banner\n");
    std::string expected = "a\nb\r";
    for (int i = 0; i < 100000; ++i) expected += "line " + std::to_string(i) + " of the run\n";
    expected += "end\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

TEST(ConsoleStreams, EachCallIsOnATerminalAtOnce) {
    PtySession s(driver, pty_options({"signals", "out:progress\r", "hold", "checkpoint"}));
    EXPECT_TRUE(s.wait_for("progress"));
    s.kill_signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(), 128 + SIGTERM);
}

// Output that cannot be written ends the run at the next checkpoint: a reader
// that went away as SIGPIPE would have ended it, silently; any other failure
// (a full disk, also one first seen when the run ends) is said on standard
// error, with the system's reason, and ends the run with 2.
TEST(ConsoleStreams, FailedOutputEndsTheRun) {
    struct Case {
        const char* name;
        std::string shell;
        Script script;
        int status;
        std::string err;
    };
    const std::string full = "console_driver: write error: No space left on device\n";
    const Case cases[] = {
        {"full disk", R"(exec "$0" "$@" >/dev/full)", {"signals", "lines:100000", "checkpoint", "err:after"}, 2, full},
        {"full disk at the last flush", R"(exec "$0" "$@" >/dev/full)", {"signals", "out:x", "exit:0"}, 2, full},
        {"full disk, a signal's status kept", R"(exec "$0" "$@" >/dev/full)", {"signals", "out:x", "exit:130"}, 130,
         full},
        {"reader gone", R"(set -o pipefail; "$0" "$@" | head -c 10 >/dev/null)",
         {"signals", "lines:100000", "checkpoint", "err:after"}, 128 + SIGPIPE, ""},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.args = {"-c", c.shell, driver};
        options.args.insert(options.args.end(), c.script.begin(), c.script.end());
        const RunResult r = testsupport::run_program("/bin/bash", options);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace
