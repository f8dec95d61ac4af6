// The path helpers of the platform layer: the DOS path split, the host form of
// a path, and the name patterns of a search.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dos/dos_files.h"

namespace {

// Three suites of the same shape: a struct holds one row of inputs and expected results, an empty
// fixture takes it as its parameter, and one test body runs once for each row. A new rule is
// pinned by adding a row to the table, without touching the body. The rows share no state, so they
// can run in any order or alone. The stream operator in each struct is what GoogleTest uses to
// print the parameter, so a failing row shows its path or pattern instead of raw bytes.
struct SplitCase {
    const char* path;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    friend std::ostream& operator<<(std::ostream& o, const SplitCase& c) { return o << '"' << c.path << '"'; }
};

class SplitPath : public ::testing::TestWithParam<SplitCase> {};

// In every row the four parts, joined as drive, dir, name and ext, give back the path character
// for character. Separators and dots therefore stay in the parts: the dir keeps its trailing slash
// and the ext its leading dot.
TEST_P(SplitPath, GivesTheDosParts) {
    const SplitCase& c = GetParam();
    dos::PathParts p = dos::split_path(c.path);
    EXPECT_EQ(p.drive, c.drive);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.ext, c.ext);
}

// The last dot of the last component starts the extension: "a.tar.gz" gives "a.tar" and ".gz",
// ".wine" is all extension, and "name." has the extension ".". Dots in front of a separator do not
// count, so "a.b/c" has none. A last component of "." or ".." belongs to the directory, with or
// without a drive before it.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitPath,
    ::testing::Values(SplitCase{.path = "", .drive = "", .dir = "", .name = "", .ext = ""},
                      SplitCase{.path = "C:", .drive = "C:", .dir = "", .name = "", .ext = ""},
                      SplitCase{.path = "C:\\", .drive = "C:", .dir = "\\", .name = "", .ext = ""},
                      SplitCase{.path = "c:\\WINDOWS\\notepad.exe", .drive = "c:", .dir = "\\WINDOWS\\",
                                .name = "notepad", .ext = ".exe"},
                      SplitCase{.path = "C:*.exe", .drive = "C:", .dir = "", .name = "*", .ext = ".exe"},
                      SplitCase{.path = "/usr/lib/a.tar.gz", .drive = "", .dir = "/usr/lib/", .name = "a.tar",
                                .ext = ".gz"},
                      SplitCase{.path = "dir/sub\\name", .drive = "", .dir = "dir/sub\\", .name = "name", .ext = ""},
                      SplitCase{.path = "GAMES\\.", .drive = "", .dir = "GAMES\\.", .name = "", .ext = ""},
                      SplitCase{.path = "GAMES\\DOOM\\..", .drive = "", .dir = "GAMES\\DOOM\\..", .name = "",
                                .ext = ""},
                      SplitCase{.path = ".", .drive = "", .dir = ".", .name = "", .ext = ""},
                      SplitCase{.path = "..", .drive = "", .dir = "..", .name = "", .ext = ""},
                      SplitCase{.path = "C:..", .drive = "C:", .dir = "..", .name = "", .ext = ""},
                      SplitCase{.path = "~/.wine", .drive = "", .dir = "~/", .name = "", .ext = ".wine"},
                      SplitCase{.path = "/opt/app-1.2/", .drive = "", .dir = "/opt/app-1.2/", .name = "", .ext = ""},
                      SplitCase{.path = "a.b/c", .drive = "", .dir = "a.b/", .name = "c", .ext = ""},
                      SplitCase{.path = "name.", .drive = "", .dir = "", .name = "name", .ext = "."},
                      // No DOS length cuts: long names, extensions and directories stay whole.
                      SplitCase{.path = "/a-very-long-directory-name/a-long-file-name.extension", .drive = "",
                                .dir = "/a-very-long-directory-name/", .name = "a-long-file-name", .ext = ".extension"},
                      SplitCase{.path = "X:\\A\\B.EXE", .drive = "X:", .dir = "\\A\\", .name = "B", .ext = ".EXE"}));

// A refused path has no host form, so host is "" in those rows and is not compared.
struct HostCase {
    const char* path;
    bool ok;
    const char* host;
    friend std::ostream& operator<<(std::ostream& o, const HostCase& c) { return o << '"' << c.path << '"'; }
};

class HostPath : public ::testing::TestWithParam<HostCase> {};

// Drive C is dropped in either letter case and backslashes become slashes. What follows the colon
// decides the rest: "C:\\WINDOWS" becomes the absolute "/WINDOWS", "C:X" the relative "X", and
// "C:" alone ".". Another drive letter makes the call return false.
TEST_P(HostPath, MapsTheOneDriveOntoPosix) {
    const HostCase& c = GetParam();
    // The starting text makes a success that forgot to write visible: for the empty path the call
    // must replace it with "", or the comparison below fails.
    std::string out = "untouched";
    EXPECT_EQ(dos::host_path(c.path, out), c.ok);
    if (c.ok) {
        EXPECT_EQ(out, c.host);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostPath,
    ::testing::Values(HostCase{.path = "C:\\WINDOWS", .ok = true, .host = "/WINDOWS"},
                      HostCase{.path = "c:\\", .ok = true, .host = "/"},
                      HostCase{.path = "C:/x/y", .ok = true, .host = "/x/y"},
                      HostCase{.path = "C:X", .ok = true, .host = "X"},
                      HostCase{.path = "c:sub\\a.exe", .ok = true, .host = "sub/a.exe"},
                      HostCase{.path = "C:", .ok = true, .host = "."},
                      HostCase{.path = "\\tmp\\a b\\c.exe", .ok = true, .host = "/tmp/a b/c.exe"},
                      HostCase{.path = "relative/name", .ok = true, .host = "relative/name"},
                      HostCase{.path = "", .ok = true, .host = ""},
                      HostCase{.path = "D:\\", .ok = false, .host = ""},
                      HostCase{.path = "a:x", .ok = false, .host = ""},
                      HostCase{.path = "Z:", .ok = false, .host = ""},
                      // Only a letter before the colon names a drive.
                      HostCase{.path = "1:x", .ok = true, .host = "1:x"},
                      HostCase{.path = "/:x", .ok = true, .host = "/:x"}));

// Both results stand in one row so that the effect of letter case can be read off directly. A name
// that matches exactly must match folded as well, and no row has exact true with folded false.
struct MatchCase {
    const char* pattern;
    const char* name;
    bool folded;  // without exact
    bool exact;
    friend std::ostream& operator<<(std::ostream& o, const MatchCase& c) { return o << '"' << c.pattern << "\" vs \"" << c.name << '"'; }
};

class NameMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NameMatches, FollowsTheSearchPatterns) {
    const MatchCase& c = GetParam();
    // The third argument is left out here, which also pins its default: a plain call ignores the
    // case of ASCII letters.
    EXPECT_EQ(dos::name_matches(c.pattern, c.name), c.folded) << c.pattern << " vs " << c.name;
    EXPECT_EQ(dos::name_matches(c.pattern, c.name, true), c.exact) << c.pattern << " vs " << c.name << " (exact)";
}

// A "*" takes any run, even an empty one, and "?" takes one character that must be there. "*.*"
// also accepts names without a dot, such as "README". The pattern has to reach the end of the
// name, so "*.exe" takes "a.tar.exe" but not "notepad.exe.bak". In the last two rows the bytes
// that differ are 0x20 apart, just like the two cases of a letter, so folding by that bit alone
// would wrongly match them.
INSTANTIATE_TEST_SUITE_P(
    Table, NameMatches,
    ::testing::Values(
        MatchCase{.pattern = "*.*", .name = "README", .folded = true, .exact = true},
        MatchCase{.pattern = "*.*", .name = ".", .folded = true, .exact = true},
        MatchCase{.pattern = "*.*", .name = ".hidden", .folded = true, .exact = true},
        MatchCase{.pattern = "*.exe", .name = "NOTEPAD.EXE", .folded = true, .exact = false},
        MatchCase{.pattern = "*.exe", .name = "notepad.exe", .folded = true, .exact = true},
        MatchCase{.pattern = "*.exe", .name = "a.tar.exe", .folded = true, .exact = true},
        MatchCase{.pattern = "*.exe", .name = "notepad.exe.bak", .folded = false, .exact = false},
        MatchCase{.pattern = "*.exe", .name = ".exe", .folded = true, .exact = true},
        MatchCase{.pattern = "*.exe", .name = "exe", .folded = false, .exact = false},
        MatchCase{.pattern = "NOTEPAD.EXE", .name = "notepad.exe", .folded = true, .exact = false},
        MatchCase{.pattern = "NOTEPAD.EXE", .name = "NOTEPAD.EXE", .folded = true, .exact = true},
        MatchCase{.pattern = "NOTEPAD.EXE", .name = "NOTEPAD.EX", .folded = false, .exact = false},
        MatchCase{.pattern = "N?TEPAD.*", .name = "notepad.exe", .folded = true, .exact = false},
        MatchCase{.pattern = "?", .name = "", .folded = false, .exact = false},
        MatchCase{.pattern = "?", .name = "a", .folded = true, .exact = true},
        MatchCase{.pattern = "??", .name = "a", .folded = false, .exact = false},
        MatchCase{.pattern = "*", .name = "", .folded = true, .exact = true},
        MatchCase{.pattern = "*", .name = "anything.at.all", .folded = true, .exact = true},
        MatchCase{.pattern = "a*b*c", .name = "aXbYbZc", .folded = true, .exact = true},
        MatchCase{.pattern = "a*b*c", .name = "aXbYbZ", .folded = false, .exact = false},
        MatchCase{.pattern = "**x", .name = "x", .folded = true, .exact = true},
        MatchCase{.pattern = "", .name = "", .folded = true, .exact = true},
        MatchCase{.pattern = "", .name = "a", .folded = false, .exact = false},
        // Only ASCII letters fold: other bytes must agree.
        MatchCase{.pattern = "\xc3\xa9.exe", .name = "\xc3\x89.exe", .folded = false, .exact = false},
        MatchCase{.pattern = "[.exe", .name = "{.exe", .folded = false, .exact = false}));

}  // namespace
