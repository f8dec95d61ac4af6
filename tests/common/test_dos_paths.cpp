// The path helpers of the platform layer: the DOS path split, the host form of
// a path, and the name patterns of a search.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/dos_files.h"

namespace {

struct SplitCase {
    const char* path;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    friend std::ostream& operator<<(std::ostream& o, const SplitCase& c) { return o << '"' << c.path << '"'; }
};

class SplitPath : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPath, GivesTheDosParts) {
    const SplitCase& c = GetParam();
    dos::PathParts p = dos::split_path(c.path);
    EXPECT_EQ(p.drive, c.drive);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.ext, c.ext);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitPath,
    ::testing::Values(SplitCase{"", "", "", "", ""}, SplitCase{"C:", "C:", "", "", ""},
                      SplitCase{"C:\\", "C:", "\\", "", ""}, SplitCase{"c:\\WINDOWS\\notepad.exe", "c:", "\\WINDOWS\\", "notepad", ".exe"},
                      SplitCase{"C:*.exe", "C:", "", "*", ".exe"}, SplitCase{"/usr/lib/a.tar.gz", "", "/usr/lib/", "a.tar", ".gz"},
                      SplitCase{"dir/sub\\name", "", "dir/sub\\", "name", ""}, SplitCase{"GAMES\\.", "", "GAMES\\.", "", ""},
                      SplitCase{"GAMES\\DOOM\\..", "", "GAMES\\DOOM\\..", "", ""}, SplitCase{".", "", ".", "", ""},
                      SplitCase{"..", "", "..", "", ""}, SplitCase{"C:..", "C:", "..", "", ""},
                      SplitCase{"~/.wine", "", "~/", "", ".wine"}, SplitCase{"/opt/app-1.2/", "", "/opt/app-1.2/", "", ""},
                      SplitCase{"a.b/c", "", "a.b/", "c", ""}, SplitCase{"name.", "", "", "name", "."},
                      // No DOS length cuts: long names, extensions and directories stay whole.
                      SplitCase{"/a-very-long-directory-name/a-long-file-name.extension", "", "/a-very-long-directory-name/",
                                "a-long-file-name", ".extension"},
                      SplitCase{"X:\\A\\B.EXE", "X:", "\\A\\", "B", ".EXE"}));

struct HostCase {
    const char* path;
    bool ok;
    const char* host;
    friend std::ostream& operator<<(std::ostream& o, const HostCase& c) { return o << '"' << c.path << '"'; }
};

class HostPath : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostPath, MapsTheOneDriveOntoPosix) {
    const HostCase& c = GetParam();
    std::string out = "untouched";
    EXPECT_EQ(dos::host_path(c.path, out), c.ok);
    if (c.ok) {
        EXPECT_EQ(out, c.host);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostPath,
    ::testing::Values(HostCase{"C:\\WINDOWS", true, "/WINDOWS"}, HostCase{"c:\\", true, "/"}, HostCase{"C:/x/y", true, "/x/y"},
                      HostCase{"C:X", true, "X"}, HostCase{"c:sub\\a.exe", true, "sub/a.exe"}, HostCase{"C:", true, "."},
                      HostCase{"\\tmp\\a b\\c.exe", true, "/tmp/a b/c.exe"}, HostCase{"relative/name", true, "relative/name"},
                      HostCase{"", true, ""}, HostCase{"D:\\", false, ""}, HostCase{"a:x", false, ""}, HostCase{"Z:", false, ""},
                      // Only a letter before the colon names a drive.
                      HostCase{"1:x", true, "1:x"}, HostCase{"/:x", true, "/:x"}));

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
    EXPECT_EQ(dos::name_matches(c.pattern, c.name), c.folded) << c.pattern << " vs " << c.name;
    EXPECT_EQ(dos::name_matches(c.pattern, c.name, true), c.exact) << c.pattern << " vs " << c.name << " (exact)";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameMatches,
    ::testing::Values(
        MatchCase{"*.*", "README", true, true}, MatchCase{"*.*", ".", true, true}, MatchCase{"*.*", ".hidden", true, true},
        MatchCase{"*.exe", "NOTEPAD.EXE", true, false}, MatchCase{"*.exe", "notepad.exe", true, true},
        MatchCase{"*.exe", "a.tar.exe", true, true}, MatchCase{"*.exe", "notepad.exe.bak", false, false},
        MatchCase{"*.exe", ".exe", true, true}, MatchCase{"*.exe", "exe", false, false},
        MatchCase{"NOTEPAD.EXE", "notepad.exe", true, false}, MatchCase{"NOTEPAD.EXE", "NOTEPAD.EXE", true, true},
        MatchCase{"NOTEPAD.EXE", "NOTEPAD.EX", false, false}, MatchCase{"N?TEPAD.*", "notepad.exe", true, false},
        MatchCase{"?", "", false, false}, MatchCase{"?", "a", true, true}, MatchCase{"??", "a", false, false},
        MatchCase{"*", "", true, true}, MatchCase{"*", "anything.at.all", true, true}, MatchCase{"a*b*c", "aXbYbZc", true, true},
        MatchCase{"a*b*c", "aXbYbZ", false, false}, MatchCase{"**x", "x", true, true}, MatchCase{"", "", true, true},
        MatchCase{"", "a", false, false},
        // Only ASCII letters fold: other bytes must agree.
        MatchCase{"\xc3\xa9.exe", "\xc3\x89.exe", false, false}, MatchCase{"[.exe", "{.exe", false, false}));

}  // namespace
