// Copies into the folder of copies: where a file's copy goes (its reported
// path made relative), the folder itself, and the writer, on real files:
// whole bytes, mode and times, a temporary file renamed into place, never
// over a file that is there, never through a link on the way, and nothing
// left under the folder when any call of the way fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos/dos_copies.h"
#include "dos/dos_files.h"
#include "seam/fault_injector.h"
#include "support/temp_files.h"

namespace {

using testsupport::read_bytes;
using testsupport::TempDir;
using testsupport::write_bytes;

// Checks the copying code from the name upwards: copy_relative_path on a table of names, then
// open_copy_folder, then the whole way from start_copy through a write to finish_copy. The fixture
// prepares a source file with known bytes, mode and times but only names the out folder, so a test
// can first put something in the way there. copy_through_stream packs the whole sequence into one
// call, which the last test repeats with one injected failure per run. The injector is state
// shared by the process, so the fixture resets it before and after each of its tests.
struct NameCase {
    const char* reported;
    const char* relative;
};

TEST(CopyNames, ReportedPathsBecomePathsBelowTheFolder) {
    // A ".." part is dropped, not resolved: "a/../../F.EXE" gives "a/F.EXE", with the "a" still
    // there. So no reported path can climb out of the folder. A drive prefix and "." parts go too,
    // and "!" ends a container's name before a separator, or before "p2" after an image, but stays
    // in "dir!x".
    const NameCase cases[] = {
        {"disk.img!/WINDOWS/CALC.EXE", "disk.img/WINDOWS/CALC.EXE"},
        {"a.iso!/B.ZIP!/C.EXE", "a.iso/B.ZIP/C.EXE"},
        {"/srv/disk.img!p2/X.EXE", "srv/disk.img/p2/X.EXE"},
        {"/abs/path/F.EXE", "abs/path/F.EXE"},
        {"./a/./b/F.EXE", "a/b/F.EXE"},
        {"../../etc/passwd", "etc/passwd"},
        {"a/../../F.EXE", "a/F.EXE"},
        {"disk.img!/../../../F.EXE", "disk.img/F.EXE"},
        {"C:\\WINDOWS\\CALC.EXE", "WINDOWS/CALC.EXE"},
        {"c:rel//F.EXE", "rel/F.EXE"},
        {"wow!.EXE", "wow!.EXE"},            // a "!" that is no container's stays
        {"dir!x/F.EXE", "dir!x/F.EXE"},
        {"name\xff\x01!/F\xfe.EXE", "name\xff\x01/F\xfe.EXE"},  // bytes kept as they are
        {"/", ""},
        {"..", ""},
        {"a.zip!/", "a.zip"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(dos::copy_relative_path(c.reported), c.relative) << c.reported;
}

// lstat looks at the name itself, so a link that leads nowhere still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> tree(const std::string& dir) { return testsupport::names_below(dir); }

class Copies : public ::testing::Test {
protected:
    void SetUp() override {
        injector::reset();
        source = dir / "source.bin";
        // The length, 204807 bytes, is no multiple of a round block size, so the copy has to
        // handle a short last piece.
        bytes.resize(200 * 1024 + 7);
        // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256
        // is 1. Bytes 65536 apart differ by 5 or 6, so a 64 KiB piece written at the wrong place
        // shows.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        write_bytes(source, bytes, 0640);
        // utimensat takes the access time first, then the modification time.
        const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        // Only a name so far; nothing is created there until a test or open_copy_folder does it.
        out = dir / "out";
    }
    void TearDown() override { injector::reset(); }

    TempDir dir;
    std::string source;
    std::string out;
    std::vector<std::uint8_t> bytes;
};

TEST_F(Copies, TheFolderIsMadeWhereMissingAndMustBeOne) {
    dos::CopyFolder folder;
    std::string problem;
    ASSERT_TRUE(dos::open_copy_folder(out + "/", folder, problem)) << problem;
    // The trailing slash passed in is gone from the shown name, so paths built from it have no
    // double slash.
    EXPECT_EQ(folder.shown, out);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The question carries only device and inode, not the CopyFolder, so the answer rests on what
    // the earlier open recorded.
    EXPECT_TRUE(dos::is_copy_folder({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}));

    dos::CopyFolder on_a_file;
    EXPECT_FALSE(dos::open_copy_folder(source, on_a_file, problem));
    EXPECT_EQ(problem, source + ": not a folder");
    dos::CopyFolder no_parent;
    // Only the last part of the path may be created. With its parent missing the open fails, and
    // the parent is not made either.
    EXPECT_FALSE(dos::open_copy_folder(dir / "none/out", no_parent, problem));
    EXPECT_FALSE(exists(dir / "none"));
}

// A stream's copy, written to through the stream, then finished.
bool copy_through_stream(const std::string& source, const std::string& out, const char* reported, std::string& reason,
                         std::string* shown = nullptr) {
    dos::CopyFolder folder;
    if (!dos::open_copy_folder(out, folder, reason)) return false;
    dos::Stream* s = dos::stream_open(source, "rb");
    if (s == nullptr) {
        reason = "source";
        return false;
    }
    dos::CopyFile copy;
    bool done = dos::start_copy(folder, reported, s, copy);
    // The source is closed before anything is patched, so from here on the copy must stand on its
    // own.
    dos::stream_close(s);
    const unsigned char cleaned[4] = {'C', 'L', 'N', '!'};
    if (done && !dos::stream_write_at(copy.stream, 16, cleaned, sizeof cleaned)) {
        // A copy that was started but will not be finished has to be abandoned, so that its
        // temporary file goes away. When start_copy itself fails, neither call is made here.
        dos::abandon_copy(copy);
        reason = "write";
        return false;
    }
    done = done && dos::finish_copy(copy);
    reason = copy.reason;
    if (shown != nullptr) *shown = copy.shown;
    return done;
}

TEST_F(Copies, AStreamIsCopiedWholeWithItsModeAndTimesAndCleanedThere) {
    std::string reason, shown;
    ASSERT_TRUE(copy_through_stream(source, out, "img.raw!/WIN/F.EXE", reason, &shown)) << reason;
    EXPECT_EQ(shown, out + "/img.raw/WIN/F.EXE");
    std::vector<std::uint8_t> expected = bytes;
    // The same four bytes that the helper writes at offset 16, so positions 16 to 19 differ from
    // the source.
    std::copy_n("CLN!", 4, expected.begin() + 16);
    struct stat st {};
    // The status is taken before read_bytes opens the copy, because that read could move the
    // access time checked below.
    ASSERT_EQ(::stat(shown.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(read_bytes(shown), expected);
    EXPECT_EQ(read_bytes(source), bytes);
    EXPECT_EQ(tree(out), (std::vector<std::string>{"img.raw", "img.raw/WIN", "img.raw/WIN/F.EXE"}));
}

TEST_F(Copies, AHandleIsCopiedAndWrittenThroughItsHandle) {
    dos::CopyFolder folder;
    std::string problem;
    ASSERT_TRUE(dos::open_copy_folder(out, folder, problem)) << problem;
    const int handle = dos::open_file(source, dos::OpenMode::read_only);
    ASSERT_GE(handle, 0);
    dos::CopyFile copy;
    ASSERT_TRUE(dos::start_copy(folder, source, handle, copy)) << copy.reason;
    dos::close_file(handle);
    ASSERT_TRUE(dos::write_exact_at(copy.handle, 0, "ZZ", 2));
    ASSERT_TRUE(dos::finish_copy(copy)) << copy.reason;
    std::vector<std::uint8_t> expected = bytes;
    expected[0] = expected[1] = 'Z';
    EXPECT_EQ(read_bytes(copy.shown), expected);
    // The source path is absolute and is used as the reported name, so its copy lands below out
    // with just the leading slash removed.
    EXPECT_EQ(copy.shown, out + "/" + source.substr(1));
}

TEST_F(Copies, AFileAtTheNameIsNeverOverwritten) {
    testsupport::make_dirs(out + "/a");
    write_bytes(out + "/a/F.EXE", {'k', 'e', 'e', 'p'});
    std::string reason;
    EXPECT_FALSE(copy_through_stream(source, out, "a/F.EXE", reason));
    EXPECT_EQ(reason, "a file is already at " + out + "/a/F.EXE; nothing was written");
    EXPECT_EQ(read_bytes(out + "/a/F.EXE"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // The refused attempt leaves no temporary file beside the one that was there.
    EXPECT_EQ(tree(out), (std::vector<std::string>{"a", "a/F.EXE"}));
    // A link at the name (even one that leads nowhere) is a name taken.
    ASSERT_EQ(::symlink("/nonexistent", (out + "/a/G.EXE").c_str()), 0);
    EXPECT_FALSE(copy_through_stream(source, out, "a/G.EXE", reason));
    EXPECT_EQ(reason, "a file is already at " + out + "/a/G.EXE; nothing was written");
}

TEST_F(Copies, ALinkOrAFileOnTheWayIsNeverFollowed) {
    const std::string elsewhere = dir / "elsewhere";
    testsupport::make_dirs(elsewhere);
    testsupport::make_dirs(out);
    // The reported name becomes disk.img/W/F.EXE, whose first folder is this link. Following it
    // would create W inside elsewhere, which must stay empty.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (out + "/disk.img").c_str()), 0);
    std::string reason;
    EXPECT_FALSE(copy_through_stream(source, out, "disk.img!/W/F.EXE", reason));
    EXPECT_EQ(reason, out + "/disk.img is a symbolic link; nothing was written");
    EXPECT_TRUE(tree(elsewhere).empty());
    write_bytes(out + "/plain", {'x'});
    EXPECT_FALSE(copy_through_stream(source, out, "plain/F.EXE", reason));
    EXPECT_EQ(reason, out + "/plain is not a folder; nothing was written");
    EXPECT_EQ(tree(out), (std::vector<std::string>{"disk.img", "plain"}));
}

// Every call of a copy's way that fails, one at a time: the copy is either
// whole at its name (a call whose failure cannot reach it) or not there at
// all, and no temporary file stays; the source never changes.
TEST_F(Copies, AFailingCallAnywhereLeavesNothingOrTheWholeCopy) {
    using injector::Op;
    std::vector<std::uint8_t> expected = bytes;
    std::copy_n("CLN!", 4, expected.begin() + 16);
    int failures_said = 0;
    // Eleven operations, eight positions and the plain failure make 88 runs; short transfers of
    // reads and writes add 16, so 104 in all.
    for (const Op op : {Op::open, Op::read, Op::write, Op::tell, Op::get_attributes, Op::get_time, Op::set_attributes,
                        Op::set_time, Op::sync, Op::rename, Op::close}) {
        // Where the sequence makes fewer than nth calls of this kind, the failure never strikes
        // and the copy must simply succeed.
        for (std::uint64_t nth = 1; nth <= 8; ++nth) {
            for (const injector::Mode mode : {injector::Mode::fail, injector::Mode::short_transfer}) {
                if (mode == injector::Mode::short_transfer && op != Op::read && op != Op::write) continue;
                // A run that succeeded leaves its copy here, and the next would be refused because
                // the name is taken, so the target is removed before each run.
                const std::string target = out + "/d/F.EXE";
                ::unlink(target.c_str());
                injector::reset();
                injector::arm(op, nth, mode);
                std::string reason;
                const bool done = copy_through_stream(source, out, "d/F.EXE", reason);
                // Disarmed before the checks, so a failure that has not struck yet cannot hit a
                // later call.
                injector::reset();
                const std::string what = std::string(injector::op_name(op)) + " " + std::to_string(nth);
                if (done) {
                    EXPECT_EQ(read_bytes(target), expected) << what;
                } else {
                    ++failures_said;
                    EXPECT_FALSE(reason.empty()) << what;
                    EXPECT_FALSE(exists(target)) << what;
                }
                const std::vector<std::string> left = tree(out);
                // The folder "d" may remain from a failed copy; anything else, such as a temporary
                // file, may not.
                for (const std::string& name : left)
                    EXPECT_TRUE(name == "d" || name == "d/F.EXE") << what << ": " << name << " left";
                EXPECT_EQ(read_bytes(source), bytes) << what;
            }
        }
    }
    // Guards against a hollow pass: if the injector never struck, each copy would succeed and the
    // checks for failed copies would not run.
    EXPECT_GT(failures_said, 10);
}

}  // namespace
