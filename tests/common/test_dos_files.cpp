// Files through the platform layer: attributes and time stamps through a pin,
// what an open refuses, the handle and stream forms, and the directory queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "support/temp_files.h"

namespace {

using testsupport::read_bytes;
using testsupport::write_bytes;

// Sets up real files, links, FIFOs and directories in a temporary directory and compares what the
// dos layer says and does with what lstat reports. A pin names a file without opening its content;
// attributes go through it, and open_pinned turns it into a handle. Handles and streams then carry
// their own positions until closed. Tests that expect no write compare change times, and call
// let_change_clock_pass first because a write within the same clock tick would go unseen. Some
// lookups are repeated after find_first, since the directory listed last can affect how later
// paths are resolved.
std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Looks at a link itself, not its target. If the name is missing, the test is marked as failed but
// goes on with an all-zero status.
struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Exact to the nanosecond, with no tolerance for rounding.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Waits until the clock that stamps a change has moved past the file's change
// time, so that any later change would show in it.
void let_change_clock_pass(const std::string& path) {
    // The kernel stamps changes from a coarse clock that moves in ticks of some milliseconds. Two
    // changes within one tick can carry the same change time, and the second would be invisible.
    timespec ctime = status_of(path).st_ctim;
    // Bounded at 10000 sleeps of a millisecond, about ten seconds. If the clock has still not
    // passed by then, the function returns without reporting it.
    for (int i = 0; i < 10000; ++i) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // Strictly later, because an equal time could still be given to the next change.
        if (now.tv_sec > ctime.tv_sec || (now.tv_sec == ctime.tv_sec && now.tv_nsec > ctime.tv_nsec)) return;
        ::usleep(1000);
    }
}

class Files : public ::testing::Test {
protected:
    // The name may contain a directory, as in "a/x.exe", but that directory has to exist already.
    std::string make(const std::string& name, const std::string& content = "content", mode_t mode = 0644) {
        std::string path = dir / name;
        write_bytes(path, bytes_of(content), mode);
        return path;
    }
    testsupport::TempDir dir;
};

// ---- attributes ------------------------------------------------------------------------------

class AttributeRoundTrip : public Files, public ::testing::WithParamInterface<mode_t> {};

TEST_P(AttributeRoundTrip, ClearingReadOnlyAndRestoringPutsBackTheExactMode) {
    const mode_t mode = GetParam();
    std::string path = make("file.exe", "x", mode);
    // The modes tried include 0000, so taking a pin must not depend on permission to read the
    // file.
    int pin = dos::pin_file(path);
    ASSERT_GE(pin, 0);
    dos::FileAttributes saved;
    ASSERT_TRUE(dos::get_attributes(pin, saved));
    EXPECT_TRUE(saved.valid);
    // The full host mode is saved beside the DOS bits because those cannot bring it back: 0444 and
    // 0400 both show as archive plus read-only.
    EXPECT_EQ(saved.host_mode, mode);
    // Read-only follows the owner's write bit alone; the bits of group and others have no say.
    EXPECT_EQ(saved.dos, dos::attr_archive | ((mode & S_IWUSR) ? 0 : dos::attr_read_only));

    ASSERT_TRUE(dos::set_attributes(pin, 0));
    // Clearing read-only adds the owner's write bit and touches nothing else: 0444 becomes 0644,
    // and 0000 becomes 0200.
    EXPECT_EQ(status_of(path).st_mode & 07777, mode | S_IWUSR);
    ASSERT_TRUE(dos::set_attributes(pin, dos::attr_read_only | dos::attr_archive));
    // Setting it takes away just that bit: 0755 becomes 0555, and 04755 keeps its set-user-ID bit
    // as 04555.
    EXPECT_EQ(status_of(path).st_mode & 07777, mode & ~S_IWUSR);
    dos::FileAttributes now;
    ASSERT_TRUE(dos::get_attributes(pin, now));
    EXPECT_EQ(now.dos, dos::attr_archive | dos::attr_read_only);

    // The file now lacks its owner's write bit whatever it started with, so a restore that did
    // nothing would fail for 0644, 0600, 0755, 04755 and 02644.
    ASSERT_TRUE(dos::restore_attributes(pin, saved));
    EXPECT_EQ(status_of(path).st_mode & 07777, mode);
    dos::unpin_file(pin);
}

// 04755, 02644 and 01444 carry the set-user-ID, set-group-ID and sticky bits, which a restore
// limited to the lower nine bits would lose.
INSTANTIATE_TEST_SUITE_P(Modes, AttributeRoundTrip, ::testing::Values(0644, 0444, 0600, 0400, 0000, 0755, 04755, 02644, 01444));

TEST_F(Files, AttributesShowHiddenAndDirectory) {
    std::string hidden = make(".dotfile");
    std::string sub = dir / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    struct Case {
        std::string path;
        std::uint16_t dos;
    };
    // Hidden comes from the leading dot. A directory shows only its own attribute, without
    // archive, and a "C:" in front of a host path changes nothing.
    for (const Case& c : {Case{hidden, dos::attr_archive | dos::attr_hidden}, Case{sub, dos::attr_directory},
                          Case{"C:" + hidden, dos::attr_archive | dos::attr_hidden}}) {
        int pin = dos::pin_file(c.path);
        ASSERT_GE(pin, 0) << c.path;
        dos::FileAttributes a;
        ASSERT_TRUE(dos::get_attributes(pin, a));
        EXPECT_EQ(a.dos, c.dos) << c.path;
        dos::unpin_file(pin);
    }
}

TEST_F(Files, APinIsNeverTakenThroughALinkOrAMissingDrive) {
    std::string target = make("target.exe", "x", 0444);
    std::string link = dir / "link.exe";
    ASSERT_EQ(::symlink("target.exe", link.c_str()), 0);
    int pin = dos::pin_file(link);
    // Both outcomes are accepted: no pin at all, or a pin of the link through which no attribute
    // can be read or set.
    if (pin >= 0) {
        // The pin is of the link itself: it must neither report nor change the target.
        dos::FileAttributes a;
        EXPECT_FALSE(dos::get_attributes(pin, a));
        EXPECT_FALSE(dos::set_attributes(pin, 0));
        dos::unpin_file(pin);
    }
    // Had the set above gone through the link, the target would now be 0644.
    EXPECT_EQ(status_of(target).st_mode & 07777, 0444u);
    // C is the only drive, so a path on D fails even though a file of that name exists in the test
    // directory.
    EXPECT_LT(dos::pin_file("D:\\target.exe"), 0);
    EXPECT_LT(dos::pin_file(dir / "missing.exe"), 0);
}

TEST_F(Files, ASetThatChangesNothingWritesNothing) {
    std::string rw = make("rw.exe", "x", 0644);
    std::string ro = make("ro.exe", "x", 0444);
    // ro.exe was made last, so once the clock has passed its change time it has passed that of
    // rw.exe too.
    let_change_clock_pass(ro);
    timespec rw_before = status_of(rw).st_ctim, ro_before = status_of(ro).st_ctim;
    int rw_pin = dos::pin_file(rw), ro_pin = dos::pin_file(ro);
    ASSERT_GE(rw_pin, 0);
    ASSERT_GE(ro_pin, 0);
    dos::FileAttributes rw_saved, ro_saved;
    ASSERT_TRUE(dos::get_attributes(rw_pin, rw_saved));
    ASSERT_TRUE(dos::get_attributes(ro_pin, ro_saved));
    // This call and the four after it ask for a state the file already has. A chmod to the same
    // mode would still move the change time, so the layer has to compare first and skip the call.
    EXPECT_TRUE(dos::set_attributes(rw_pin, 0));
    EXPECT_TRUE(dos::set_attributes(rw_pin, dos::attr_archive | dos::attr_hidden));  // only read-only counts
    EXPECT_TRUE(dos::set_attributes(ro_pin, dos::attr_read_only));
    EXPECT_TRUE(dos::restore_attributes(rw_pin, rw_saved));
    EXPECT_TRUE(dos::restore_attributes(ro_pin, ro_saved));
    EXPECT_TRUE(same_time(status_of(rw).st_ctim, rw_before));
    EXPECT_TRUE(same_time(status_of(ro).st_ctim, ro_before));
    // A set that does change something shows in the change time: the check above can see one.
    EXPECT_TRUE(dos::set_attributes(ro_pin, 0));
    EXPECT_FALSE(same_time(status_of(ro).st_ctim, ro_before));
    dos::unpin_file(rw_pin);
    dos::unpin_file(ro_pin);
}

// ---- time stamps -----------------------------------------------------------------------------

TEST_F(Files, TimesAreRestoredToTheNanosecond) {
    std::string path = make("file.exe");
    // The nanoseconds are not round, so a restore that went through seconds or microseconds would
    // lose digits and fail.
    const timespec old_times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    int h = dos::open_file(path, dos::OpenMode::read_write);
    ASSERT_GE(h, 0);
    dos::FileTime saved;
    ASSERT_TRUE(dos::get_file_time(h, saved));
    EXPECT_EQ(saved.atime_sec, 1000000000);
    EXPECT_EQ(saved.atime_nsec, 123456789);
    EXPECT_EQ(saved.mtime_sec, 1200000000);
    EXPECT_EQ(saved.mtime_nsec, 987654321);
    ASSERT_EQ(dos::write_file(h, "X", 1), 1);  // moves the modification time
    char c = 0;
    // Back to the start so that the read gets a byte; reading may move the access time, as the
    // write moved the other one.
    ASSERT_EQ(dos::seek_file(h, 0), 0);
    ASSERT_EQ(dos::read_file(h, &c, 1), 1);
    // Restored after the last read and write, since either could move a time again, and before the
    // close, because it needs the handle.
    ASSERT_TRUE(dos::set_file_time(h, saved));
    ASSERT_TRUE(dos::close_file(h));
    struct stat st = status_of(path);
    EXPECT_TRUE(same_time(st.st_atim, old_times[0]));
    EXPECT_TRUE(same_time(st.st_mtim, old_times[1]));
}

TEST_F(Files, SettingUnchangedTimesWritesNothing) {
    std::string path = make("file.exe");
    int h = dos::open_file(path, dos::OpenMode::read_only);
    ASSERT_GE(h, 0);
    dos::FileTime saved;
    ASSERT_TRUE(dos::get_file_time(h, saved));
    // Waits for the clock after the file was made, so that a needless write of the times would get
    // a new change time.
    let_change_clock_pass(path);
    timespec before = status_of(path).st_ctim;
    EXPECT_TRUE(dos::set_file_time(h, saved));
    EXPECT_TRUE(same_time(status_of(path).st_ctim, before));
    // The remainder keeps the value in the valid range: 999999999 wraps to 0 and does not become
    // an invalid 1000000000.
    saved.mtime_nsec = (saved.mtime_nsec + 1) % 1000000000;  // a real change shows
    // A handle opened only for reading is enough here; setting times needs ownership of the file,
    // not write access to it.
    EXPECT_TRUE(dos::set_file_time(h, saved));
    EXPECT_FALSE(same_time(status_of(path).st_ctim, before));
    EXPECT_TRUE(dos::close_file(h));
}

TEST_F(Files, AReadOnlyOpenAndReadLeavesEveryTimeStampAlone) {
    std::string path = make("file.exe", "some bytes to read");
    const timespec old_times[2] = {{1000000000, 5}, {1100000000, 7}};  // access before modification: relatime would update it
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    let_change_clock_pass(path);
    timespec ctime = status_of(path).st_ctim;
    int pin = dos::pin_file(path);
    ASSERT_GE(pin, 0);
    dos::FileAttributes a;
    ASSERT_TRUE(dos::get_attributes(pin, a));
    // An ordinary open and read would move the access time set above, so the read-only open has to
    // prevent that by itself.
    int h = dos::open_file(path, dos::OpenMode::read_only);
    ASSERT_GE(h, 0);
    char buffer[64];
    EXPECT_EQ(dos::read_file(h, buffer, sizeof buffer), 18);
    dos::FileTime t;
    ASSERT_TRUE(dos::get_file_time(h, t));
    // Writes back the times just read. It must notice that they are unchanged, or the change time
    // compared below would move.
    ASSERT_TRUE(dos::set_file_time(h, t));
    ASSERT_TRUE(dos::close_file(h));
    dos::unpin_file(pin);
    struct stat st = status_of(path);
    EXPECT_TRUE(same_time(st.st_atim, old_times[0]));
    EXPECT_TRUE(same_time(st.st_mtim, old_times[1]));
    EXPECT_TRUE(same_time(st.st_ctim, ctime));
}

// ---- opening ---------------------------------------------------------------------------------

TEST_F(Files, OpenRefusesWhatIsNotARegularFileWithoutBlocking) {
    make("target.exe");
    ASSERT_EQ(::symlink("target.exe", (dir / "link.exe").c_str()), 0);
    ASSERT_EQ(::symlink("missing.exe", (dir / "dangling.exe").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.exe").c_str(), 0666), 0);  // no writer: a blocking open would hang
    ASSERT_EQ(::mkdir((dir / "dir.exe").c_str(), 0755), 0);
    for (const char* name : {"link.exe", "dangling.exe", "fifo.exe", "dir.exe"}) {
        // The system call cannot be left to refuse these: a directory opens for reading, and on
        // Linux a FIFO opens for reading and writing at once even with no other end. The kind of
        // file has to be checked.
        for (dos::OpenMode mode : {dos::OpenMode::read_only, dos::OpenMode::read_write}) {
            // Cleared first, so that a nonzero value afterwards was set by this open and is not
            // left from an earlier call.
            errno = 0;
            EXPECT_EQ(dos::open_file(dir / name, mode), dos::invalid_handle) << name;
            EXPECT_NE(errno, 0) << name;
        }
        for (const char* m : {"rb", "r+b"}) EXPECT_EQ(dos::stream_open(dir / name, m), nullptr) << name << " " << m;
    }
    EXPECT_FALSE(exists(dir / "missing.exe")) << "a dangling link is not followed into a new file";
    // A character device is no regular file either, though it opens and reads without trouble.
    EXPECT_EQ(dos::open_file("/dev/null", dos::OpenMode::read_only), dos::invalid_handle);
}

TEST_F(Files, OpenNeverCreates) {
    for (dos::OpenMode mode : {dos::OpenMode::read_only, dos::OpenMode::read_write})
        EXPECT_EQ(dos::open_file(dir / "new.exe", mode), dos::invalid_handle);
    // With fopen the last three modes would create the file; here a missing file makes them fail
    // like the others.
    for (const char* m : {"rb", "r+b", "wb", "w+b", "ab"}) EXPECT_EQ(dos::stream_open(dir / "new.exe", m), nullptr) << m;
    EXPECT_FALSE(exists(dir / "new.exe"));
}

TEST_F(Files, ReadWriteIsRefusedForAReadOnlyFileEvenForRoot) {
    std::string path = make("ro.exe", "original", 0444);
    let_change_clock_pass(path);
    struct stat before = status_of(path);
    errno = 0;
    // Root passes the kernel's permission check even on mode 0444, so the refusal and its EACCES
    // have to come from the mode itself.
    EXPECT_EQ(dos::open_file(path, dos::OpenMode::read_write), dos::invalid_handle);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(dos::stream_open(path, "r+b"), nullptr);
    int pin = dos::pin_file(path);
    ASSERT_GE(pin, 0);
    // The pin gives no way round the rule: writing is refused through it, while reading still
    // works.
    EXPECT_EQ(dos::open_pinned(pin, dos::OpenMode::read_write), dos::invalid_handle);
    int h = dos::open_pinned(pin, dos::OpenMode::read_only);
    EXPECT_GE(h, 0);
    EXPECT_TRUE(dos::close_file(h));
    dos::unpin_file(pin);
    EXPECT_EQ(read_bytes(path), bytes_of("original"));
    // Neither the refused opens nor the read-only one changed the file, not even by lifting its
    // mode for a moment.
    EXPECT_TRUE(same_time(status_of(path).st_ctim, before.st_ctim));
    // Cleared of read-only, the same file opens for writing.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    h = dos::open_file(path, dos::OpenMode::read_write);
    EXPECT_GE(h, 0);
    EXPECT_TRUE(dos::close_file(h));
}

TEST_F(Files, OpenPinnedOpensThePinnedFileOnlyWhileItsNameLeadsToIt) {
    std::string path = make("a.exe", "first");
    int pin = dos::pin_file(path);
    ASSERT_GE(pin, 0);
    int h = dos::open_pinned(pin, dos::OpenMode::read_write);
    ASSERT_GE(h, 0);
    // Zero-filled and longer than the five bytes read, so it can be used as a C string below.
    char buffer[8] = {};
    EXPECT_EQ(dos::read_file(h, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "first");
    EXPECT_TRUE(dos::close_file(h));

    // Renamed over by another file, a link or a FIFO, or removed: the pinned
    // file is no longer the user's, and neither it nor what took its name opens.
    make("other.exe", "other");
    // Each step is a function returning nothing because ASSERT_EQ returns from the function it
    // stands in. A failed assertion therefore leaves the step, not the whole test.
    struct Swap {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Swap> swaps = {
        {"another file", [&] { ASSERT_EQ(::rename((dir / "other.exe").c_str(), path.c_str()), 0); }},
        {"a link", [&] {
             // By the time this runs, first.exe has been renamed to a.exe, so the link that takes
             // over the name leads nowhere.
             ASSERT_EQ(::symlink("first.exe", (dir / "link").c_str()), 0);
             ASSERT_EQ(::rename((dir / "link").c_str(), path.c_str()), 0);
         }},
        {"a FIFO", [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
             ASSERT_EQ(::rename((dir / "fifo").c_str(), path.c_str()), 0);
         }},
        {"nothing", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
    };
    for (const Swap& swap : swaps) {
        // Each round begins by moving a fresh file over a.exe, because the round before left
        // another file, a link, a FIFO or nothing at that name.
        make("first.exe", "first");
        ASSERT_EQ(::rename((dir / "first.exe").c_str(), path.c_str()), 0);
        // The new pin is taken before the swap, so it refers to the file that is about to lose its
        // name.
        int p = dos::pin_file(path);
        ASSERT_GE(p, 0);
        swap.apply();
        for (dos::OpenMode mode : {dos::OpenMode::read_only, dos::OpenMode::read_write}) {
            errno = 0;
            EXPECT_EQ(dos::open_pinned(p, mode), dos::invalid_handle) << swap.what;
            // ESTALE in all four cases, also when the name is gone, so a caller can tell a
            // replaced or removed file from one it may not open.
            EXPECT_EQ(errno, ESTALE) << swap.what;
        }
        dos::unpin_file(p);
    }
    dos::unpin_file(pin);

    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    int dir_pin = dos::pin_file(dir / "sub");
    ASSERT_GE(dir_pin, 0);
    // A directory can be pinned, for its attributes, but it never becomes a file handle.
    EXPECT_EQ(dos::open_pinned(dir_pin, dos::OpenMode::read_only), dos::invalid_handle);
    dos::unpin_file(dir_pin);
}

TEST_F(Files, FilesInTheDirectoryListedLastOpenThereAndNowhereElse) {
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
    make("a/x.exe", "in a");
    make("b/x.exe", "in b");
    make("x.exe", "in top");
    dos::FindRecord rec;
    // Makes "a" the directory listed last. The three files share one name and differ in content,
    // so a lookup in the wrong directory shows in the text read.
    ASSERT_EQ(dos::find_first(dir / "a/*.exe", 0x27, rec), dos::ok);
    auto content = [](const std::string& path) {
        int h = dos::open_file(path, dos::OpenMode::read_only);
        // A failed open becomes a text that none of the files holds, so it fails the comparison
        // and is readable in the message.
        if (h < 0) return std::string("(no open)");
        char buffer[16] = {};
        long n = dos::read_file(h, buffer, sizeof buffer);
        dos::close_file(h);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    EXPECT_EQ(content(dir / "a/x.exe"), "in a");
    EXPECT_EQ(content(dir / "b/x.exe"), "in b");
    EXPECT_EQ(content(dir / "x.exe"), "in top");
    // This path begins with the listed directory but leaves it again. Matching on the beginning
    // alone would open a/x.exe.
    EXPECT_EQ(content(dir / "a/../x.exe"), "in top");
    // The slash operator binds before the plus, so "C:" goes in front of the joined path. The
    // backslash must work as a separator and still lead to the listed directory.
    EXPECT_EQ(content("C:" + dir / "a\\x.exe"), "in a");
}

// ---- the handle and stream forms ------------------------------------------------------------

TEST_F(Files, HandleFormSeeksReadsWritesAndSyncs) {
    std::string path = make("file.exe", "0123456789");
    int h = dos::open_file(path, dos::OpenMode::read_write);
    ASSERT_GE(h, 0);
    EXPECT_EQ(::fcntl(h, F_GETFL) & O_NONBLOCK, 0) << "opened without blocking, then made an ordinary handle";
    EXPECT_EQ(dos::file_length(h), 10);
    EXPECT_EQ(dos::seek_file(h, 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(dos::read_file(h, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(dos::seek_file(h, 8), 8);
    // Position 8 of 10 bytes leaves two to read, so the count returned is 2, although 16 were
    // asked for.
    EXPECT_EQ(dos::read_file(h, buffer, 16), 2) << "a read at the end moves what is there";
    // At the end the result is 0, which keeps it apart from the -1 of an error.
    EXPECT_EQ(dos::read_file(h, buffer, 16), 0);
    EXPECT_EQ(dos::seek_file(h, 2), 2);
    // Replaces the "23" at positions 2 and 3 and leaves the length at 10.
    EXPECT_EQ(dos::write_file(h, "ab", 2), 2);
    EXPECT_TRUE(dos::sync_and_verify(h));
    EXPECT_TRUE(dos::close_file(h));
    EXPECT_EQ(read_bytes(path), bytes_of("01ab456789"));
    // Handles are plain descriptors, so this holds only while no later open has been given the
    // same number.
    EXPECT_EQ(dos::read_file(h, buffer, 1), -1) << "the handle is gone";
}

TEST_F(Files, StreamFormMovesWholeItemsAndKeepsItsPosition) {
    std::string path = make("file.exe", "0123456789");
    dos::Stream* s = dos::stream_open(path, "r+b");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::stream_seek(s, 0, dos::seek_end), 0);
    EXPECT_EQ(dos::stream_tell(s), 10);
    EXPECT_EQ(dos::stream_seek(s, 0, dos::seek_set), 0);
    char buffer[16] = {};
    EXPECT_EQ(dos::stream_read(buffer, 4, 3, s), 2u) << "two whole items of four in ten bytes";
    // Only eight bytes make whole items, but the two left over are consumed as well, so the
    // position is 10 and not 8.
    EXPECT_EQ(dos::stream_tell(s), 10);
    // Three before the end of ten is position 7; the two bytes written there replace "78" and
    // leave the position at 9.
    EXPECT_EQ(dos::stream_seek(s, -3, dos::seek_end), 0);
    EXPECT_EQ(dos::stream_write("XY", 1, 2, s), 2u);
    EXPECT_EQ(dos::stream_tell(s), 9);
    EXPECT_EQ(dos::stream_seek(s, 1, dos::seek_set), 0);
    EXPECT_EQ(dos::stream_read(buffer, 2, 1, s), 1u);
    EXPECT_EQ(std::string(buffer, 2), "12");
    // The read above went from 1 to 3. A seek to before the start must fail and leave that 3 in
    // place.
    EXPECT_NE(dos::stream_seek(s, -1, dos::seek_set), 0);
    EXPECT_EQ(dos::stream_tell(s), 3) << "a refused seek leaves the position";
    EXPECT_EQ(dos::stream_flush(s), 0);
    EXPECT_EQ(dos::stream_sync_and_verify(s), 0);
    EXPECT_EQ(dos::stream_close(s), 0);
    EXPECT_EQ(read_bytes(path), bytes_of("0123456XY9"));

    dos::Stream* r = dos::stream_open("C:" + path, "rb");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(dos::stream_write("Z", 1, 1, r), 0u) << "a read-only stream writes nothing";
    // The refused write did not move the position, so the read still gets all ten bytes from the
    // start.
    EXPECT_EQ(dos::stream_read(buffer, 1, 16, r), 10u);
    EXPECT_EQ(dos::stream_close(r), 0);
    EXPECT_EQ(read_bytes(path), bytes_of("0123456XY9"));
}

TEST_F(Files, TwoStreamsAndTwoHandlesAtOnceKeepTheirOwnPositions) {
    std::string a = make("a.exe", "AAAAabcd");
    std::string b = make("b.exe", "BBBBwxyz");
    dos::Stream* sa = dos::stream_open(a, "rb");
    dos::Stream* sb = dos::stream_open(b, "r+b");
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    char buffer[4] = {};
    // The two streams are moved to different places before either reads. A position shared between
    // them would give the wrong letters below.
    EXPECT_EQ(dos::stream_seek(sa, 4, dos::seek_set), 0);
    EXPECT_EQ(dos::stream_seek(sb, 2, dos::seek_set), 0);
    EXPECT_EQ(dos::stream_read(buffer, 2, 1, sa), 1u);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(dos::stream_read(buffer, 2, 1, sb), 1u);
    EXPECT_EQ(std::string(buffer, 2), "BB");
    EXPECT_EQ(dos::stream_close(sa), 0);
    // Opened after the first was closed, so it may take over whatever that one gave back. It must
    // begin at 0, and sb must stay at 4, where "wxyz" starts.
    dos::Stream* sc = dos::stream_open(a, "rb");  // while the second is still open
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(dos::stream_read(buffer, 1, 4, sc), 4u);
    EXPECT_EQ(std::string(buffer, 4), "AAAA");
    EXPECT_EQ(dos::stream_read(buffer, 1, 4, sb), 4u);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
    EXPECT_EQ(dos::stream_close(sb), 0);
    EXPECT_EQ(dos::stream_close(sc), 0);

    int ha = dos::open_file(a, dos::OpenMode::read_only);
    int hb = dos::open_file(b, dos::OpenMode::read_write);
    ASSERT_GE(ha, 0);
    ASSERT_GE(hb, 0);
    // The same check for handles: ha waits at 6 while hb reads three bytes, then gets the last two
    // of its eight.
    EXPECT_EQ(dos::seek_file(ha, 6), 6);
    EXPECT_EQ(dos::read_file(hb, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "BBB");
    EXPECT_EQ(dos::read_file(ha, buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "cd");
    // hb stands at 3 after its read, so "Q" replaces the fourth B.
    EXPECT_EQ(dos::write_file(hb, "Q", 1), 1) << "writes where the last read ended";
    EXPECT_TRUE(dos::close_file(ha));
    EXPECT_TRUE(dos::close_file(hb));
    EXPECT_EQ(read_bytes(b), bytes_of("BBBQwxyz"));
}

TEST_F(Files, AStreamForCleaningSeesTheLengthTheFileHasNow) {
    std::string path = make("grows.exe", "0123");
    dos::Stream* s = dos::stream_open(path, "r+b");
    ASSERT_NE(s, nullptr);
    // The file grows from 4 to 10 bytes behind the open stream. A length remembered from the open
    // would put the end at 4.
    write_bytes(path, bytes_of("0123456789"));
    EXPECT_EQ(dos::stream_seek(s, 0, dos::seek_end), 0);
    EXPECT_EQ(dos::stream_tell(s), 10);
    EXPECT_EQ(dos::stream_close(s), 0);
}

// ---- directories and drives -------------------------------------------------------------------

TEST_F(Files, DirectoryIdentityIsTheDirectoryItselfNeverALink) {
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
    make("file");
    dos::DirectoryId id;
    ASSERT_EQ(dos::directory_identity(dir / "sub", id), dos::DirectoryKind::normal);
    struct stat st = status_of(dir / "sub");
    EXPECT_EQ(id.device, st.st_dev);
    EXPECT_EQ(id.inode, st.st_ino);
    dos::DirectoryId again;
    // Backslashes and the ".." are resolved on the way, so this longer spelling ends at the same
    // inode.
    ASSERT_EQ(dos::directory_identity("C:" + dir / "sub\\..\\sub", again), dos::DirectoryKind::normal);
    EXPECT_EQ(again.inode, id.inode);
    // A link to a directory gives the same answer as a plain file, a missing name or a drive that
    // does not exist.
    for (const std::string& p : {dir / "link", dir / "file", dir / "missing", std::string("D:\\")})
        EXPECT_EQ(dos::directory_identity(p, id), dos::DirectoryKind::missing) << p;
    // The same answers for names in the directory listed last.
    dos::FindRecord rec;
    // Lists the parent so that the names below are in the directory listed last; that route must
    // refuse links just as the full path does.
    ASSERT_EQ(dos::find_first(dir / "*.*", 0x10, rec), dos::ok);
    ASSERT_EQ(dos::directory_identity(dir / "sub", again), dos::DirectoryKind::normal);
    EXPECT_EQ(again.inode, id.inode);
    for (const std::string& p : {dir / "link", dir / "file", dir / "missing"})
        EXPECT_EQ(dos::directory_identity(p, again), dos::DirectoryKind::missing) << p;
}

// The kernel file systems that are mounted here (read from mountinfo) must show as pseudo.
TEST(DirectoryKinds, KernelFileSystemsArePseudo) {
    std::ifstream mounts("/proc/self/mountinfo");
    if (!mounts) GTEST_SKIP() << "no mountinfo";
    const std::vector<std::string> pseudo = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs",
                                             "tracefs", "securityfs", "pstore", "bpf", "configfs", "efivarfs",
                                             "hugetlbfs", "mqueue", "fusectl", "binfmt_misc"};
    int seen = 0;
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent dev root mount-point ... " - " fstype ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // The number of optional fields before the separator varies, so the type is found by the
        // separator and not by counting fields.
        std::size_t dash = line.find(" - ");
        // mountinfo writes spaces and the like in a mount point as octal escapes such as \040.
        // Those mounts are passed over, not decoded.
        if (dash == std::string::npos || point.find('\\') != std::string::npos) continue;
        // The type runs from three past the separator to the next space. With the separator at 40
        // and that space at 47, the length is 47 - 40 - 3 = 4, enough for "proc".
        std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
        bool want_pseudo = std::find(pseudo.begin(), pseudo.end(), type) != pseudo.end();
        // Types in neither group are left out, because the test has no expected answer for them.
        if (!want_pseudo && type != "tmpfs" && type != "ext4" && type != "overlay") continue;
        dos::DirectoryId did;
        dos::DirectoryKind kind = dos::directory_identity(point, did);
        if (kind == dos::DirectoryKind::missing) continue;  // hidden below another mount, or not a directory
        EXPECT_EQ(kind, want_pseudo ? dos::DirectoryKind::pseudo : dos::DirectoryKind::normal) << point << " " << type;
        // Adds one for a kernel file system and nothing for an ordinary one, so a machine showing
        // only ordinary ones ends in the skip below.
        seen += want_pseudo;
    }
    if (seen == 0) GTEST_SKIP() << "no kernel file system mounted here";
}

TEST_F(Files, SearchableDirectoriesAndTheOneDrive) {
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
    make("file.exe");
    EXPECT_TRUE(dos::is_searchable_directory(dir / "sub"));
    // Unlike directory_identity, which reports a link as missing, this query follows it.
    EXPECT_TRUE(dos::is_searchable_directory(dir / "link")) << "a typed path is resolved as the host resolves it";
    EXPECT_TRUE(dos::is_searchable_directory("C:\\"));
    EXPECT_TRUE(dos::is_searchable_directory("c:" + dir / "sub"));
    EXPECT_FALSE(dos::is_searchable_directory(dir / "file.exe"));
    EXPECT_FALSE(dos::is_searchable_directory(dir / "missing"));
    EXPECT_FALSE(dos::is_searchable_directory("D:\\"));

    EXPECT_EQ(dos::current_drive(), dos::drive_c);
    EXPECT_TRUE(dos::select_drive(dos::drive_c));
    EXPECT_FALSE(dos::select_drive(0));
    EXPECT_FALSE(dos::select_drive(3));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The current directory comes back in the host's form, the same text as getcwd, with no drive
    // in front.
    EXPECT_EQ(dos::current_directory(), cwd);
}

}  // namespace
