// The find service on real directory trees: attribute masks, patterns and
// letter case, the order of the entries, and the error codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos_files.h"
#include "support/temp_files.h"

namespace {

using Entries = std::vector<std::pair<std::string, int>>;  // name, attribute byte

void touch(const std::string& path, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every entry a search gives, in the order it gives them; the code that ended it in *end.
Entries search(const std::string& pattern, std::uint8_t mask, int* end = nullptr, dos::FindOptions options = {}) {
    Entries found;
    dos::FindRecord rec;
    int rc = dos::find_first(pattern, mask, rec, options);
    while (rc == dos::ok) {
        found.emplace_back(rec.name, rec.attributes);
        rc = dos::find_next(rec);
    }
    if (end != nullptr) *end = rc;
    return found;
}

// A directory holding ordinary, hidden and read-only files, names that differ
// only in letter case, a name that sorts before "." in byte order, subdirectories, links to a file and to a directory, a
// FIFO, and a name with a backslash in it.
class FindTree : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"NOTEPAD.EXE", "notepad.exe", "Readme.txt", "noext", ".hidden.exe", "back\\slash.exe", "-dash.exe"})
            touch(dir / name);
        touch(dir / "ro.exe", 0444);
        for (const char* name : {"Sub", ".hiddendir", "App.EXE"}) ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
        ASSERT_EQ(::symlink("NOTEPAD.EXE", (dir / "link_file.exe").c_str()), 0);
        ASSERT_EQ(::symlink("Sub", (dir / "link_dir").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir / "fifo.exe").c_str(), 0644), 0);
    }
    std::string pattern(const std::string& p) const { return dir.path() + "/" + p; }
    testsupport::TempDir dir;
};

struct MaskCase {
    const char* pattern;
    std::uint8_t mask;
    Entries expected;
    friend std::ostream& operator<<(std::ostream& o, const MaskCase& c) {
        return o << '"' << c.pattern << "\" mask " << static_cast<int>(c.mask);
    }
};

class FindMasks : public FindTree, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(FindMasks, ReturnsExactlyTheEntriesTheMaskAllowsInByteOrder) {
    const MaskCase& c = GetParam();
    int end = -1;
    EXPECT_EQ(search(pattern(c.pattern), c.mask, &end), c.expected);
    EXPECT_EQ(end, dos::err_no_more_files);
}

constexpr int F = dos::attr_archive;
constexpr int H = dos::attr_archive | dos::attr_hidden;
constexpr int D = dos::attr_directory;

INSTANTIATE_TEST_SUITE_P(
    Table, FindMasks,
    ::testing::Values(
        // The cleaner's file search: hidden files too, never a directory.
        MaskCase{.pattern = "*.*", .mask = 0x27,
                 .expected = {{"-dash.exe", F}, {".hidden.exe", H}, {"NOTEPAD.EXE", F}, {"Readme.txt", F}, {"noext", F}, {"notepad.exe", F}, {"ro.exe", F}}},
        MaskCase{.pattern = "*.exe", .mask = 0x27,
                 .expected = {{"-dash.exe", F}, {".hidden.exe", H}, {"NOTEPAD.EXE", F}, {"notepad.exe", F}, {"ro.exe", F}}},
        // Directories and files, no hidden entry; "." and ".." first.
        MaskCase{.pattern = "*.*", .mask = 0x10,
                 .expected = {{".", D}, {"..", D}, {"-dash.exe", F}, {"App.EXE", D}, {"NOTEPAD.EXE", F}, {"Readme.txt", F}, {"Sub", D}, {"noext", F},
                  {"notepad.exe", F}, {"ro.exe", F}}},
        MaskCase{.pattern = "*.*", .mask = 0x31,
                 .expected = {{".", D}, {"..", D}, {"-dash.exe", F}, {"App.EXE", D}, {"NOTEPAD.EXE", F}, {"Readme.txt", F}, {"Sub", D}, {"noext", F},
                  {"notepad.exe", F}, {"ro.exe", F}}},
        MaskCase{.pattern = "*.exe", .mask = 0x31,
                 .expected = {{"-dash.exe", F}, {"App.EXE", D}, {"NOTEPAD.EXE", F}, {"notepad.exe", F}, {"ro.exe", F}}},
        // Hidden directories need both bits.
        MaskCase{.pattern = "*", .mask = 0x12,
                 .expected = {{".", D}, {"..", D}, {"-dash.exe", F}, {".hidden.exe", H}, {".hiddendir", D | dos::attr_hidden}, {"App.EXE", D},
                             {"NOTEPAD.EXE", F}, {"Readme.txt", F}, {"Sub", D}, {"noext", F}, {"notepad.exe", F}, {"ro.exe", F}}},
        // A name without wildcards still matches without regard to case.
        MaskCase{.pattern = "NOTEPAD.EXE", .mask = 0x27, .expected = {{"NOTEPAD.EXE", F}, {"notepad.exe", F}}},
        MaskCase{.pattern = "n?tepad.EXE", .mask = 0x31, .expected = {{"NOTEPAD.EXE", F}, {"notepad.exe", F}}},
        MaskCase{.pattern = "*.txt", .mask = 0x00, .expected = {{"Readme.txt", F}}},
        MaskCase{.pattern = "..", .mask = 0x10, .expected = {{"..", D}}}));

TEST_F(FindTree, NoMatchInAnExistingDirectoryGives18) {
    int end = -1;
    EXPECT_TRUE(search(pattern("*.zzz"), 0x37, &end).empty());
    EXPECT_EQ(end, dos::err_no_more_files);
    EXPECT_TRUE(search(pattern("fifo.exe"), 0x37, &end).empty());
    EXPECT_EQ(end, dos::err_no_more_files);
    EXPECT_TRUE(search(pattern("Sub/"), 0x37, &end).empty());  // an empty name matches nothing
    EXPECT_EQ(end, dos::err_no_more_files);
}

TEST_F(FindTree, AMissingOrWildDirectoryPartGives3) {
    for (const std::string& p : {pattern("missing/*.exe"), pattern("NOTEPAD.EXE/*.*"), pattern("S*b/*.*"), pattern("S?b/x"),
                                 pattern("link_file.exe/*.*"), std::string("D:\\*.*"), std::string("d:*.exe")}) {
        dos::FindRecord rec;
        EXPECT_EQ(dos::find_first(p, 0x37, rec), dos::err_path_not_found) << p;
    }
}

TEST_F(FindTree, ADirectoryOtherThanTheOneNamedByItsIdentityIsNotRead) {
    dos::DirectoryId sub, other;
    ASSERT_EQ(dos::directory_identity(pattern("Sub"), sub), dos::DirectoryKind::normal);
    ASSERT_EQ(dos::directory_identity(pattern("App.EXE"), other), dos::DirectoryKind::normal);
    dos::FindOptions options;
    options.directory_id = &sub;
    int end = -1;
    EXPECT_EQ(search(pattern("Sub/*.*"), 0x10, &end, options).size(), 2u);  // "." and ".."
    options.directory_id = &other;
    EXPECT_TRUE(search(pattern("Sub/*.*"), 0x10, &end, options).empty());
    EXPECT_EQ(end, dos::err_path_not_found);
}

TEST_F(FindTree, TheDirectoryPartIsResolvedAsTheHostResolvesIt) {
    // Through a link to a directory, "." and "..", and with DOS separators and drive.
    Entries sub = {{".", D}, {"..", D}};
    EXPECT_EQ(search(pattern("link_dir/*.*"), 0x10), sub);
    EXPECT_EQ(search(pattern("Sub/../Sub/./*.*"), 0x10), sub);
    std::string dos_form = "C:" + dir.path() + "\\Sub\\*.*";
    std::replace(dos_form.begin(), dos_form.end(), '/', '\\');
    EXPECT_EQ(search(dos_form, 0x10), sub);
    EXPECT_EQ(search("c:" + pattern("*.TXT"), 0x27), (Entries{{"Readme.txt", F}}));
}

TEST_F(FindTree, RelativePatternsSearchTheCurrentDirectory) {
    std::string before = dos::current_directory();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Entries plain = search("*.txt", 0x27);
    Entries drive = search("C:*.txt", 0x27);
    Entries sub = search("C:Sub\\*.*", 0x10);
    ASSERT_EQ(::chdir(before.c_str()), 0);
    EXPECT_EQ(plain, (Entries{{"Readme.txt", F}}));
    EXPECT_EQ(drive, plain);
    EXPECT_EQ(sub, (Entries{{".", D}, {"..", D}}));
}

// The lookup of a path the user typed resolves it as the host does: a link
// there is found as what it leads to, under the name typed.
TEST_F(FindTree, ExactLookupMatchesCaseFindsHiddenAndResolvesALink) {
    dos::FindOptions exact;
    exact.exact = true;
    int end = -1;
    EXPECT_EQ(search(pattern("NOTEPAD.EXE"), 0x31, &end, exact), (Entries{{"NOTEPAD.EXE", F}}));
    EXPECT_EQ(end, dos::err_no_more_files);
    EXPECT_EQ(search(pattern(".hidden.exe"), 0x31, nullptr, exact), (Entries{{".hidden.exe", H}}));
    EXPECT_EQ(search(pattern(".hiddendir"), 0x31, nullptr, exact), (Entries{{".hiddendir", D | dos::attr_hidden}}));
    EXPECT_EQ(search(pattern("Sub"), 0x31, nullptr, exact), (Entries{{"Sub", D}}));
    EXPECT_EQ(search(pattern("link_file.exe"), 0x31, nullptr, exact), (Entries{{"link_file.exe", F}}));
    EXPECT_EQ(search(pattern("link_dir"), 0x31, nullptr, exact), (Entries{{"link_dir", D}}));
    for (const char* name : {"Notepad.exe", "fifo.exe", "nothing"}) {
        EXPECT_TRUE(search(pattern(name), 0x31, &end, exact).empty()) << name;
        EXPECT_EQ(end, dos::err_no_more_files) << name;
    }
    EXPECT_TRUE(search(pattern("missing/NOTEPAD.EXE"), 0x31, &end, exact).empty());
    EXPECT_EQ(end, dos::err_path_not_found);
    EXPECT_TRUE(search(pattern("NOTEPAD.EXE/x"), 0x31, &end, exact).empty());
    EXPECT_EQ(end, dos::err_path_not_found);
}

TEST_F(FindTree, AFailedFindFirstLeavesTheRecordAndItsSearchAsTheyWere) {
    dos::FindRecord rec;
    ASSERT_EQ(dos::find_first(pattern("*.exe"), 0x27, rec), dos::ok);
    ASSERT_EQ(rec.name, "-dash.exe");
    auto state = rec.state;
    for (const std::string& p : {pattern("*.zzz"), pattern("missing/*.*"), std::string("D:\\*.*")}) {
        ASSERT_NE(dos::find_first(p, 0x27, rec), dos::ok) << p;
        EXPECT_EQ(rec.name, "-dash.exe");
        EXPECT_EQ(rec.attributes, F);
        EXPECT_EQ(rec.state, state);
    }
    // The first search goes on where it was.
    ASSERT_EQ(dos::find_next(rec), dos::ok);
    EXPECT_EQ(rec.name, ".hidden.exe");
}

TEST_F(FindTree, FindNextAfterTheEndKeepsGiving18) {
    dos::FindRecord rec;
    ASSERT_EQ(dos::find_first(pattern("Readme.txt"), 0x27, rec), dos::ok);
    EXPECT_EQ(dos::find_next(rec), dos::err_no_more_files);
    EXPECT_EQ(dos::find_next(rec), dos::err_no_more_files);
    EXPECT_EQ(rec.name, "Readme.txt");
    dos::FindRecord never_started;
    EXPECT_EQ(dos::find_next(never_started), dos::err_no_more_files);
}

TEST_F(FindTree, SearchesOfTwoDirectoriesInterleaveIndependently) {
    touch(dir / "Sub/inner.exe");
    dos::FindRecord outer, inner;
    ASSERT_EQ(dos::find_first(pattern("*.exe"), 0x27, outer), dos::ok);
    ASSERT_EQ(dos::find_first(pattern("Sub/*.*"), 0x27, inner), dos::ok);
    EXPECT_EQ(inner.name, "inner.exe");
    ASSERT_EQ(dos::find_next(outer), dos::ok);
    EXPECT_EQ(outer.name, ".hidden.exe");
    EXPECT_EQ(dos::find_next(inner), dos::err_no_more_files);
}

// A walk lists a directory, takes the identity of a subdirectory there, and
// later searches that subdirectory by the name it found: one swapped for a
// link or for another directory since is not read, the one found still is.
TEST_F(FindTree, ASubdirectorySwappedAfterItsDirectoryWasListedIsNotRead) {
    struct Swap {
        const char* what;
        void (*apply)(const std::string& sub);
        bool still_read;
    };
    const Swap swaps[] = {
        {"left as it was", [](const std::string&) {}, true},
        {"a link to it in its place",
         [](const std::string& sub) {
             ASSERT_EQ(::rename(sub.c_str(), (sub + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink((sub + ".moved").c_str(), sub.c_str()), 0);
         },
         false},
        {"another directory in its place",
         [](const std::string& sub) {
             ASSERT_EQ(::rename(sub.c_str(), (sub + ".moved").c_str()), 0);
             ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
             touch(sub + "/other.exe");
         },
         false},
    };
    int n = 0;
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        const std::string sub = dir / ("Found" + std::to_string(n++));
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        touch(sub + "/inside.exe");
        ASSERT_FALSE(search(pattern("*.*"), 0x10).empty());
        dos::DirectoryId id;
        ASSERT_EQ(dos::directory_identity(sub, id), dos::DirectoryKind::normal);
        swap.apply(sub);
        dos::FindOptions walk;
        walk.directory_not_a_link = true;
        walk.directory_id = &id;
        int end = -1;
        const Entries found = search(sub + "/*.*", 0x27, &end, walk);
        if (swap.still_read) {
            EXPECT_EQ(found, (Entries{{"inside.exe", dos::attr_archive}}));
        } else {
            EXPECT_TRUE(found.empty());
            EXPECT_EQ(end, dos::err_path_not_found);
        }
    }
}

// The kind of a file system is read once per device it is on: a second
// directory on a kernel file system met before is still one, and a directory
// on an ordinary one met between them is still ordinary.
TEST(DirectoryKinds, EveryDirectoryOnAKernelFileSystemMetAgainIsPseudo) {
    dos::DirectoryId id;
    if (dos::directory_identity("/proc", id) != dos::DirectoryKind::pseudo) GTEST_SKIP() << "no proc at /proc";
    testsupport::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    for (const std::string& p : {dir.path(), dir / "sub"}) EXPECT_EQ(dos::directory_identity(p, id), dos::DirectoryKind::normal) << p;
    for (const char* p : {"/proc", "/proc/sys", "/proc/sys/kernel"}) {
        struct stat st {};
        if (::lstat(p, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        EXPECT_EQ(dos::directory_identity(p, id), dos::DirectoryKind::pseudo) << p;
        EXPECT_EQ(id.inode, st.st_ino) << p;
    }
    EXPECT_EQ(dos::directory_identity(dir / "sub", id), dos::DirectoryKind::normal);
}

TEST(FindOrder, AWideDirectoryComesOutInByteOrder) {
    testsupport::TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        unsigned v = static_cast<unsigned>(i) * 2654435761u;
        std::string name = std::to_string(v % 977) + (v & 1 ? "A" : "a") + std::to_string(i) + (v & 2 ? ".EXE" : ".exe");
        names.push_back(name);
        touch(dir / name);
    }
    std::sort(names.begin(), names.end());
    Entries found = search(dir.path() + "/*.exe", 0x27);
    ASSERT_EQ(found.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(found[i].first, names[i]) << i;
}

}  // namespace

namespace {

// A folder listed ahead of the walk (as a worker lists it) serves the walk's
// search of that folder only while the folder there is the one listed: a
// folder put in its place (renamed over, or a link) is read as it is now.
class ListedAhead : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = t_.path() + "/p";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/x").c_str(), 0755), 0);
        touch(root_ + "/x/a.exe");
        touch(root_ + "/x/b.exe");
        // A folder changed a moment ago is not listed ahead.
        dos::ListedAhead fresh;
        const dos::FolderRef now = (search(root_ + "/*.*", mask), dos::folder_of(root_ + "/x"));
        dos::list_folder_ahead(now, "x", mask, fresh);
        EXPECT_FALSE(fresh.listed);
        ::usleep(50000);
        // The walk holds p: it has listed it.
        ASSERT_FALSE(search(root_ + "/*.*", mask).empty());
        const dos::FolderRef parent = dos::folder_of(root_ + "/x");
        ASSERT_NE(parent, nullptr);
        dos::list_folder_ahead(parent, "x", mask, listed_);
        ASSERT_TRUE(listed_.listed);
    }
    // The walk's search of p/x in its turn, given what was listed ahead.
    Entries in_turn() {
        dos::FindOptions options;
        options.directory_not_a_link = true;
        options.listed_ahead = &listed_;
        return search(root_ + "/x/*.*", mask, nullptr, options);
    }
    static constexpr std::uint8_t mask = dos::attr_read_only | dos::attr_directory | dos::attr_archive;
    testsupport::TempDir t_;
    std::string root_;
    dos::ListedAhead listed_;
};

const Entries listed_names = {{".", dos::attr_directory}, {"..", dos::attr_directory},
                              {"a.exe", dos::attr_archive}, {"b.exe", dos::attr_archive}};

TEST_F(ListedAhead, TheSameFolderIsNotReadAgain) {
    // A file made in another folder changes nothing here.
    touch(root_ + "/elsewhere.exe");
    EXPECT_EQ(in_turn(), listed_names);
    EXPECT_FALSE(listed_.listed) << "the listing is taken once";
}

TEST_F(ListedAhead, AFolderWhoseEntriesChangedIsReadAgain) {
    touch(root_ + "/x/c.exe");
    EXPECT_EQ(in_turn().size(), 5u);
    EXPECT_TRUE(listed_.listed) << "the listing made before the change was taken";
}

TEST_F(ListedAhead, AFolderWhosePermissionsChangedIsReadAgain) {
    // Read again (root still reads it), or said as unreadable: not taken.
    ASSERT_EQ(::chmod((root_ + "/x").c_str(), 0), 0);
    const Entries now = in_turn();
    ::chmod((root_ + "/x").c_str(), 0755);
    EXPECT_TRUE(listed_.listed) << "the listing made before the change was taken";
    if (::geteuid() == 0) EXPECT_EQ(now, listed_names);
    else EXPECT_TRUE(now.empty());
}

TEST_F(ListedAhead, AFolderRenamedIntoItsPlaceIsReadAsItIsNow) {
    ASSERT_EQ(::rename((root_ + "/x").c_str(), (root_ + "/old").c_str()), 0);
    ASSERT_EQ(::mkdir((root_ + "/x").c_str(), 0755), 0);
    touch(root_ + "/x/new.exe");
    const Entries now = {{".", dos::attr_directory}, {"..", dos::attr_directory}, {"new.exe", dos::attr_archive}};
    EXPECT_EQ(in_turn(), now);
}

TEST_F(ListedAhead, ALinkPutInItsPlaceIsNotEntered) {
    ASSERT_EQ(::rename((root_ + "/x").c_str(), (root_ + "/old").c_str()), 0);
    ASSERT_EQ(::symlink("old", (root_ + "/x").c_str()), 0);
    int end = 0;
    dos::FindOptions options;
    options.directory_not_a_link = true;
    options.listed_ahead = &listed_;
    EXPECT_TRUE(search(root_ + "/x/*.*", mask, &end, options).empty());
    EXPECT_EQ(end, dos::err_path_not_found);
}

TEST_F(ListedAhead, AnotherMaskOrPatternReadsTheFolder) {
    touch(root_ + "/x/c.exe");
    dos::FindOptions options;
    options.directory_not_a_link = true;
    options.listed_ahead = &listed_;
    EXPECT_EQ(search(root_ + "/x/*.*", mask | dos::attr_hidden, nullptr, options).size(), 5u);
    EXPECT_EQ(search(root_ + "/x/c*.*", mask, nullptr, options).size(), 1u);
}

}  // namespace

namespace {

// A listing kept from one search serves the next search of the same folder
// while the folder does not change, and is read again once it does.
TEST(KeptListing, ServesTheSameFolderUntilItChanges) {
    testsupport::TempDir t;
    const std::string dir = t.path() + "/d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    touch(dir + "/a.exe");
    constexpr std::uint8_t mask = dos::attr_read_only | dos::attr_directory | dos::attr_archive;
    dos::ListedAhead kept;
    dos::FindOptions options;
    options.listed_ahead = &kept;
    options.keep_listing = &kept;
    // Changed a moment ago: nothing is kept.
    EXPECT_EQ(search(dir + "/*.*", mask, nullptr, options).size(), 3u);
    EXPECT_FALSE(kept.listed);
    ::usleep(50000);
    EXPECT_EQ(search(dir + "/*.*", mask, nullptr, options).size(), 3u);
    ASSERT_TRUE(kept.listed);
    // Taken and kept again: still the three entries.
    EXPECT_EQ(search(dir + "/*.*", mask, nullptr, options).size(), 3u);
    EXPECT_TRUE(kept.listed);
    touch(dir + "/b.exe");
    EXPECT_EQ(search(dir + "/*.*", mask, nullptr, options).size(), 4u) << "a changed folder is read again";
    // Another folder is read, never given the kept entries.
    const std::string other = t.path() + "/o";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ::usleep(50000);
    EXPECT_EQ(search(dir + "/*.*", mask, nullptr, options).size(), 4u);
    EXPECT_EQ(search(other + "/*.*", mask, nullptr, options).size(), 2u);
}

}  // namespace
