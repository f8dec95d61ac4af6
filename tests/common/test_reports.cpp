// The JSON Lines report's path fields and the reader of path lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "console/json_lines.h"
#include "dos/path_list.h"
#include "support/temp_files.h"

namespace {

// A path that is valid UTF-8 gives the path field alone. Otherwise every byte that does not decode
// shows as one U+FFFD, and path_b64 carries the whole path's bytes in base64: "a\x80" is the bytes
// 61 80, hence "YYA=".
TEST(JsonLines, APathIsTextAndItsExactBytesWhereTheyAreNotUtf8) {
    // The literal "\xDC" "ber.exe" is split because a hex escape takes all hex digits that follow,
    // and b and e are hex digits.
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {.path = "dir/GAME.EXE", .want = R"({"path":"dir/GAME.EXE"})"},
        {.path = "spiele/Über.exe", .want = R"({"path":"spiele/Über.exe"})"},
        {.path = "tab\there", .want = R"({"path":"tab\there"})"},
        {.path = "quote\"back\\slash", .want = R"({"path":"quote\"back\\slash"})"},
        // Latin-1 "Ü", a lone continuation byte, an overlong "/" and a surrogate.
        {.path = "\xDC" "ber.exe", .want = R"({"path":"�ber.exe","path_b64":"3GJlci5leGU="})"},
        {.path = "a\x80", .want = R"({"path":"a�","path_b64":"YYA="})"},
        {.path = "\xC0\xAF", .want = R"({"path":"��","path_b64":"wK8="})"},
        {.path = "\xED\xA0\x80", .want = R"({"path":"���","path_b64":"7aCA"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_lines::path_fields_for_test(c.path), c.want) << c.path;
}

// The begin record's start time and the totals' signal names.
TEST(JsonLines, StartTimesInUtcAndSignalNames) {
    EXPECT_EQ(json_lines::utc_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(json_lines::utc_time(951782400), "2000-02-29T00:00:00Z");  // a leap day
    EXPECT_EQ(json_lines::utc_time(4102444799), "2099-12-31T23:59:59Z");  // past 2038
    EXPECT_EQ(json_lines::signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(json_lines::signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(json_lines::signal_name(SIGHUP), "SIGHUP");
    EXPECT_EQ(json_lines::signal_name(SIGQUIT), "SIGQUIT");
    // A signal outside the named ones falls back to its number. The wanted text is built from the
    // macro because SIGUSR1's number differs between platforms.
    EXPECT_EQ(json_lines::signal_name(SIGUSR1), "SIG" + std::to_string(SIGUSR1));
}

void write_text(const std::string& path, const std::string& text) {
    testsupport::write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The checks are EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
// value. failed() is asked after the loop, because the false that ends it does not tell the list's
// end from a read error.
std::vector<std::string> read_list(const std::string& file, bool null_separated) {
    dos::PathList list;
    EXPECT_TRUE(list.open(file, null_separated));
    std::vector<std::string> out;
    std::string path;
    while (list.next(path)) out.push_back(path);
    EXPECT_FALSE(list.failed());
    return out;
}

TEST(PathList, LinesOrNulSeparatedEmptyEntriesPassedOverTheLastOneWithoutAnEnd) {
    testsupport::TempDir dir;
    const std::string lines = dir / "lines", nul = dir / "nul";
    write_text(lines, "a b.exe\n\ndir/\nlast");
    // The explicit length keeps the string from stopping at its first NUL. The literal spells 19
    // characters and the 20th is its own terminator, so the list ends in two NULs, one more empty
    // entry to pass over.
    write_text(nul, std::string("new\nline\0\0tab\tname\0", 20));
    EXPECT_EQ(read_list(lines, false), (std::vector<std::string>{"a b.exe", "dir/", "last"}));
    EXPECT_EQ(read_list(nul, true), (std::vector<std::string>{"new\nline", "tab\tname"}));
}

TEST(PathList, AListLongerThanOneReadAndAMissingOne) {
    testsupport::TempDir dir;
    std::string text;
    std::vector<std::string> want;
    // The lines are 25 to 29 bytes long, 568890 bytes in all, so the ends of reads can fall at
    // varying points within an entry.
    for (int i = 0; i < 20000; ++i) {
        want.push_back("some/directory/file" + std::to_string(i) + ".exe");
        text += want.back() + "\n";
    }
    write_text(dir / "big", text);
    EXPECT_EQ(read_list(dir / "big", false), want);
    dos::PathList missing;
    EXPECT_FALSE(missing.open(dir / "nothing", false));
    std::string path;
    // next must stay callable after a failed open and report no entry.
    EXPECT_FALSE(missing.next(path));
}

}  // namespace
