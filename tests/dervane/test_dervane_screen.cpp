// Dervane in a real pseudo-terminal: the colour of every kind of output, the
// file line that the next name overwrites and the line kept after a finding,
// type-ahead dropped before each question while a key typed early answers
// "Press any key", and the terminal put back at the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pe/pe_image.h"
#include "dervane_support.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/temp_files.h"

namespace {

using dervane_test::Bytes;

// The SGR codes of the palette numbers the program uses.
constexpr int cyan = 36, red = 31, light_grey = 37, light_cyan = 96, yellow = 93;

Bytes clean_image() { return dervane_test::synthetic(2); }
Bytes sick_image() { return dervane_test::infected(clean_image(), fixtures::InfectionShape{}); }

testsupport::RunOptions in_dir(const std::string& dir, std::vector<std::string> args) {
    testsupport::RunOptions o;
    o.cwd = dir;
    o.args = std::move(args);
    return o;
}

// The keys the test sends after a question must come after the program has
// dropped what was typed ahead, which it does right after showing the
// question; this pause only orders the two, nothing is timed.
void after_the_flush() { ::usleep(200 * 1000); }

struct ColourCase {
    const char* text;
    int colour;
};

void expect_colours(const std::string& transcript, const std::vector<ColourCase>& cases) {
    for (const ColourCase& c : cases) {
        EXPECT_EQ(dervane_test::colour_at(transcript, c.text), c.colour) << c.text;
    }
}

TEST(Screen, EachOutputHasItsColour) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    testsupport::write_bytes(t / "tree/a.exe", clean_image());
    testsupport::write_bytes(t / "tree/b.exe", sick_image());
    testsupport::PtySession s(testsupport::dervane_exe(), in_dir(t.path(), {"tree", "/prompt"}));
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("x");
    ASSERT_TRUE(s.wait_for("Disinfect ( Y/N )?"));
    s.send("y");
    EXPECT_EQ(s.wait_exit(), 1);
    const std::string& out = s.transcript();
    expect_colours(out, {
                            {"Dervane Ver 1.5", cyan},
                            {"This program is a part of Kelvaro", cyan},
                            {"This program will check your computer", cyan},
                            {"http://www.kelvaro.example/download/dervane.htm", yellow},
                            {"Also visit Win95.CIH FAQ at: ", cyan},
                            {"http://www.kelvaro.example/faqs/cihfaq.htm", yellow},
                            {"FREE of cost from ", cyan},
                            {"http://www.kelvaro.example/download/download.htm", yellow},
                            {"Press any key to continue... ", cyan},
                            {"tree/a.exe", light_cyan},
                            {"tree/b.exe", light_cyan},
                            {" Win95.CIH virus Found. ", red},
                            {"   Disinfect ( Y/N )?y", red},
                            {" Win95.CIH v1.x Virus Removed successfully ", red},
                            {"Total Files scanned  : 2", light_cyan},
                            {"Total Files Cleaned  : 1", light_cyan},
                        });
    // The key after "Press any key" and the end of the run are light grey.
    const std::size_t key_line = out.find("Press any key to continue... ");
    ASSERT_NE(key_line, std::string::npos);
    EXPECT_NE(out.find("\x1b[37m\r", key_line), std::string::npos);
    const std::size_t last_info = out.rfind("download/download.htm");
    EXPECT_NE(out.find("\x1b[37m", last_info), std::string::npos);
    // Colours only: the background is never set, and the end resets them.
    EXPECT_EQ(out.find("\x1b[4"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 4), "\x1b[0m");
    EXPECT_TRUE(s.terminal_is_canonical_with_echo());
}

TEST(Screen, QuestionsUsageAndPathMessagesHaveTheirColours) {
    testsupport::TempDir t;
    struct RunCase {
        std::vector<std::string> args;
        std::string keys;
        std::vector<ColourCase> colours;
        int status = 0;
    } cases[] = {
        {{}, "n", {{"Do you want to scan C:\\ for Win95.CIH virus (Y/N) : n", red}, {"Usage  :  Dervane", cyan},
                   {"/PROMPT to check and prompt before cleaning the entire C drive.", cyan}}},
        {{"tree", "/clean"}, "", {{" Invalid Options", light_grey}, {"Usage  :  Dervane", cyan}}},
        {{"nosuch"}, "", {{"Invalid Path or Filename ", light_cyan}, {"Usage  :  Dervane", cyan}}, 2},
    };
    for (const RunCase& c : cases) {
        testsupport::PtySession s(testsupport::dervane_exe(), in_dir(t.path(), c.args));
        ASSERT_TRUE(s.wait_for("Press any key to continue... "));
        s.send("x");
        if (!c.keys.empty()) {
            ASSERT_TRUE(s.wait_for("(Y/N) : "));
            after_the_flush();
            s.send(c.keys);
        }
        EXPECT_EQ(s.wait_exit(), c.status);
        expect_colours(s.transcript(), c.colours);
        // The usage ends in light grey.
        EXPECT_NE(s.transcript().find("\x1b[37m", s.transcript().rfind("entire C drive.")), std::string::npos);
    }
}

TEST(Screen, CleanFilesOverwriteOneLineAFindingKeepsItsLine) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    const std::string long_name(100, 'l');  // wider than the screen: its line wraps
    testsupport::write_bytes(t / "tree/a.exe", clean_image());
    testsupport::write_bytes(t / "tree/b.exe", sick_image());
    testsupport::write_bytes(t / "tree/c.exe", clean_image());
    testsupport::write_bytes(t / ("tree/" + long_name + ".exe"), clean_image());
    testsupport::write_bytes(t / "tree/m.exe", clean_image());
    testsupport::PtySession s(testsupport::dervane_exe(), in_dir(t.path(), {"tree"}));
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("x");
    EXPECT_EQ(s.wait_exit(), 1);
    testsupport::Screen screen(80, 25);
    screen.feed(s.transcript());
    std::vector<std::string> lines = screen.lines();
    const auto from = std::find(lines.begin(), lines.end(), "Press any key to continue...");
    ASSERT_NE(from, lines.end());
    const std::vector<std::string> walk(from + 1, from + 6);
    EXPECT_EQ(walk, (std::vector<std::string>{"", "tree/b.exe  Win95.CIH virus Found.", "tree/m.exe", "",
                                              "Total Files scanned  : 5"}));
}

// The three messages of a file or directory that could not be handled: each
// in red on the line of its name, and each line kept.
TEST(Screen, FailuresAreSaidInRedOnTheirOwnKeptLines) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree/sub");
    testsupport::write_bytes(t / "tree/a.exe", clean_image());
    fixtures::InfectionResult layout;
    Bytes piece0 = dervane_test::infected(clean_image(), fixtures::InfectionShape{}, &layout);
    ASSERT_FALSE(piece0.empty());
    // A header piece of length 0: the cleaning is refused.
    pe::put_u32(piece0.data() + layout.pe_offset + pe::section_table_offset + pe::sh_pointer_to_raw_data,
                layout.virus_entry);
    testsupport::write_bytes(t / "tree/b.exe", piece0);
    testsupport::write_bytes(t / "tree/sub/c.exe", clean_image());
    testsupport::RunOptions o = in_dir(t.path(), {"tree", "/AUTOCLEAN"});
    // a.exe's times cannot be set back (the first try and the second) nor
    // read again to show that they are still as they were (its second read of
    // the times), the listing of tree/sub (the second search) fails.
    o.env = {{"FAULT_PLAN", "set_time:1:fail,set_time:2:fail,get_time:2:fail,find_first:2:fail"}};
    testsupport::PtySession s(testsupport::dervane_seam_exe(), o);
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("x");
    EXPECT_EQ(s.wait_exit(), 1);
    const std::string& out = s.transcript();
    expect_colours(out, {
                            {"tree/a.exe", light_cyan},
                            {" Attributes or time could not be restored ", red},
                            {"tree/b.exe", light_cyan},
                            {" Win95.CIH virus could not be removed ", red},
                            {"tree/sub", light_cyan},
                            {" Cannot read directory ", red},
                        });
    testsupport::Screen screen(80, 25);
    screen.feed(out);
    const std::vector<std::string> lines = screen.lines();
    const auto from = std::find(lines.begin(), lines.end(), "Press any key to continue...");
    ASSERT_NE(from, lines.end());
    ASSERT_GE(lines.end() - from, 6);
    EXPECT_EQ(std::vector<std::string>(from + 1, from + 6),
              (std::vector<std::string>{"", "tree/a.exe  Attributes or time could not be restored",
                                        "tree/b.exe  Win95.CIH virus could not be removed",
                                        "tree/sub  Cannot read directory", ""}));
}

TEST(Screen, TypeAheadIsDroppedBeforeAQuestionButAnswersPressAnyKey) {
    testsupport::TempDir t;
    // A key typed before the program asks for it answers "Press any key".
    testsupport::RunOptions early = in_dir(t.path(), {"nosuch"});
    early.input = "x";
    testsupport::PtySession first(testsupport::dervane_exe(), early);
    EXPECT_EQ(first.wait_exit(), 2);
    EXPECT_NE(first.transcript().find("Invalid Path or Filename"), std::string::npos);

    // Keys typed together with the one for "Press any key" are dropped at the question.
    testsupport::PtySession s(testsupport::dervane_exe(), in_dir(t.path(), {}));
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("xyy");
    ASSERT_TRUE(s.wait_for("(Y/N) : "));
    after_the_flush();
    s.send("n");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_NE(dervane_test::without_sequences(s.transcript()).find("virus (Y/N) : n\r\r\n\r\r\n\r\r\nUsage"),
              std::string::npos);
}

TEST(Screen, TypeAheadIsDroppedBeforeEveryQuestion) {
    std::string why;
    if (!testsupport::private_root_available(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    testsupport::TempDir t;
    const Bytes clean = clean_image();
    testsupport::write_bytes(t / "b.exe", sick_image());
    testsupport::PtySession s(testsupport::dervane_exe(), dervane_test::rooted_pty_options(t.path(), "/"));
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("x");
    ASSERT_TRUE(s.wait_for("virus (Y/N) : "));
    after_the_flush();
    s.send("yyy");  // yes to the scan; the other two are typed ahead of the next question
    ASSERT_TRUE(s.wait_for("clean infected files (Y/N) : "));
    after_the_flush();
    s.send("yy");  // yes to cleaning; the other one is typed ahead of the last question
    ASSERT_TRUE(s.wait_for("before cleaning (Y/N) : "));
    after_the_flush();
    s.send("n");
    EXPECT_EQ(s.wait_exit(), 1);
    const std::string plain = dervane_test::without_sequences(s.transcript());
    EXPECT_NE(plain.find("virus (Y/N) : y\r\r\nDo you want to clean infected files (Y/N) : y\r\r\n"
                         "Do you want to ask your permission before cleaning (Y/N) : n\r\r\n"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("/b.exe  Win95.CIH v1.x Virus Removed successfully "), std::string::npos);
    EXPECT_TRUE(testsupport::read_bytes(t / "b.exe") == clean);
}

// ---- rows that never wrap ---------------------------------------------------------------

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}
const std::string wide = "\xe6\xbc\xa2";       // a CJK character, two columns (the clean files)
const std::string wide_kept = "\xe5\xad\x97";  // another one, in the name of an infected file
const std::string combined = "e\xcc\x81";      // e and a combining acute accent, one column

// The lines of the screen from the one after "Press any key to continue...".
std::vector<std::string> walk_lines(const testsupport::Screen& screen) {
    const std::vector<std::string> lines = screen.lines();
    const auto from = std::find(lines.begin(), lines.end(), "Press any key to continue...");
    if (from == lines.end()) return {};
    return {from + 1, lines.end()};
}

std::string without_blanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

struct TerminalCase {
    int width;
    std::vector<std::pair<std::string, std::string>> env;
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.width << " columns";
    for (const auto& [name, value] : c.env) *os << ", " << name << "=" << value;
}

class RowsNeverWrap : public ::testing::TestWithParam<TerminalCase> {};

// Names wider than the row, in display columns (wide characters, combining
// marks, plain letters), each overwritten by the next: none is left behind,
// with control sequences or without. The line of an infected file stays and
// shows its whole name.
TEST_P(RowsNeverWrap, NoNameIsLeftBehind) {
    const TerminalCase& c = GetParam();
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    for (int i = 10; i < 30; ++i)
        testsupport::write_bytes(t / ("tree/a" + std::to_string(i) + repeated(wide, 50) + ".exe"), clean_image());
    testsupport::write_bytes(t / "tree/b.exe", sick_image());
    const std::string kept_name = "c" + repeated(wide_kept, 30) + ".exe";
    testsupport::write_bytes(t / ("tree/" + kept_name), sick_image());
    testsupport::write_bytes(t / ("tree/d" + repeated(combined, 60) + ".exe"), clean_image());
    testsupport::write_bytes(t / ("tree/e" + std::string(100, 'l') + ".exe"), clean_image());
    testsupport::write_bytes(t / "tree/z.exe", clean_image());
    testsupport::RunOptions o = in_dir(t.path(), {"tree"});
    o.env = c.env;
    testsupport::PtySession s(testsupport::dervane_exe(), o, c.width, 25);
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("x");
    EXPECT_EQ(s.wait_exit(), 1);
    testsupport::Screen screen(c.width, 25);
    screen.feed(s.transcript());
    const std::vector<std::string> lines = walk_lines(screen);
    ASSERT_GE(lines.size(), 6u) << s.transcript();
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "tree/b.exe  Win95.CIH virus Found.");
    // The rows up to the last file's name hold the infected file's line alone.
    const auto last = std::find(lines.begin(), lines.end(), "tree/z.exe");
    ASSERT_NE(last, lines.end()) << s.transcript();
    std::string kept_rows;
    for (auto row = lines.begin() + 2; row != last; ++row) kept_rows += *row;
    EXPECT_EQ(without_blanks(kept_rows), without_blanks("tree/" + kept_name + "  Win95.CIH virus Found."));
    // In the colour of a name, as every name is.
    if (c.env.empty()) {
        EXPECT_EQ(dervane_test::colour_at(s.transcript(), "tree/" + kept_name), light_cyan);
    }
    ASSERT_GE(lines.end() - last, 4);
    EXPECT_EQ(std::vector<std::string>(last, last + 4),
              (std::vector<std::string>{"tree/z.exe", "", "Total Files scanned  : 25", "Total Files Infected : 2"}))
        << s.transcript();
}

INSTANTIATE_TEST_SUITE_P(Terminals, RowsNeverWrap,
                         ::testing::Values(TerminalCase{40, {}}, TerminalCase{80, {}},
                                           TerminalCase{80, {{"TERM", "dumb"}}},
                                           TerminalCase{40, {{"NO_COLOR", "1"}}}));

// A terminal made narrower while the run waits at a question: the names after
// it fit the new width.
TEST(Screen, ATerminalResizedMidRunIsFollowed) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "r");
    testsupport::write_bytes(t / "r/a.exe", sick_image());
    testsupport::write_bytes(t / ("r/b" + std::string(60, 'l') + ".exe"), clean_image());
    testsupport::write_bytes(t / ("r/c" + repeated(wide, 20) + ".exe"), clean_image());
    testsupport::write_bytes(t / "r/z.exe", clean_image());
    testsupport::PtySession s(testsupport::dervane_exe(), in_dir(t.path(), {"r", "/prompt"}), 80, 25);
    ASSERT_TRUE(s.wait_for("Press any key to continue... "));
    s.send("x");
    const std::string question = "Disinfect ( Y/N )?";
    ASSERT_TRUE(s.wait_for(question));
    s.resize(40, 25);
    s.send("n");
    EXPECT_EQ(s.wait_exit(), 1);
    const std::string& out = s.transcript();
    const std::size_t resized = out.find(question) + question.size();
    testsupport::Screen screen(80, 25);
    screen.feed(std::string_view(out).substr(0, resized));
    screen.resize(40, 25);
    screen.feed(std::string_view(out).substr(resized));
    const std::vector<std::string> lines = walk_lines(screen);
    const auto asked = std::find(lines.begin(), lines.end(), "   Disinfect ( Y/N )?n");
    ASSERT_NE(asked, lines.end()) << out;
    ASSERT_GE(lines.end() - asked, 5);
    EXPECT_EQ(std::vector<std::string>(asked + 1, asked + 5),
              (std::vector<std::string>{"r/z.exe", "", "Total Files scanned  : 4", "Total Files Infected : 1"}))
        << out;
}

}  // namespace
