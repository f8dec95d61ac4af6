// The fault seam: counting and arming, the plan text, and every platform call
// failing or moving fewer bytes when told to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "seam/fault_injector.h"
#include "run/file_batches.h"
#include "run/work_ahead.h"
#include "support/temp_files.h"

namespace {

using fault::Op;
using fault::Verdict;

// The tests arm a fault on the nth call of an operation, run code that reaches that call, and
// check what it reports, what it leaves behind and how many calls were counted. Counts and armed
// faults belong to no object, so the fixtures that arm them reset them before and after each test.
// Calls are numbered from the last reset, not from the arming, so the number passed to arm must
// include calls the test has already made. The suites build up from bare verdicts through plan
// text and single platform calls to worker threads and batches of files, which ask the same seam.
class Seam : public ::testing::Test {
protected:
    void SetUp() override { injector::reset(); }
    // The Ahead and Descriptors tests have no fixture that resets, so a thread start fault left
    // armed here could reach the workers they start.
    void TearDown() override { injector::reset(); }
};

// Each check counts as a call, so asking for verdicts uses up numbers: a second run of verdicts
// for the same operation goes on where the first one stopped.
std::vector<Verdict> verdicts(Op op, int n) {
    std::vector<Verdict> out;
    for (int i = 0; i < n; ++i) out.push_back(fault::check(op));
    return out;
}

constexpr Verdict P = Verdict::proceed;
constexpr Verdict X = Verdict::fail;
constexpr Verdict S = Verdict::shorten;

TEST_F(Seam, TheNthCallGetsTheFaultAndRepeatKeepsIt) {
    EXPECT_EQ(verdicts(Op::read, 3), (std::vector<Verdict>{P, P, P}));
    // Three reads have been counted by now. Without this reset the five reads below would be calls
    // 4 to 8, and the total checked further down would be 8 instead of 5.
    injector::reset();
    injector::arm(Op::write, 2);
    // The last argument keeps the fault on from the third call onward, which gives P, P, S, S, S.
    // The write fault above has no such argument and hits its second call alone.
    injector::arm(Op::read, 3, injector::Mode::short_transfer, true);
    EXPECT_EQ(verdicts(Op::write, 4), (std::vector<Verdict>{P, X, P, P}));
    EXPECT_EQ(verdicts(Op::read, 5), (std::vector<Verdict>{P, P, S, S, S}));
    EXPECT_EQ(verdicts(Op::seek, 2), (std::vector<Verdict>{P, P})) << "other operations are not touched";
    EXPECT_EQ(injector::calls(Op::write), 4u);
    EXPECT_EQ(injector::calls(Op::read), 5u);
    EXPECT_EQ(injector::calls(Op::close), 0u);
    // Operations without calls are left out, and the order is not that of the calls: the writes
    // were made first, yet read is listed before them.
    EXPECT_EQ(injector::format_counts(), "read=5 write=4 seek=2");
    injector::reset();
    EXPECT_EQ(injector::calls(Op::write), 0u);
    EXPECT_EQ(injector::format_counts(), "");
    EXPECT_EQ(verdicts(Op::write, 3), (std::vector<Verdict>{P, P, P})) << "reset disarms";
}

// Two faults can sit on the same call, and then fail wins over a short transfer. A delay has no
// verdict of its own: the check answers proceed, so the code that asks needs no extra case for it.
TEST_F(Seam, FailOutranksShortAndDelayProceeds) {
    injector::arm(Op::read, 1, injector::Mode::short_transfer);
    injector::arm(Op::read, 1, injector::Mode::fail);
    injector::arm(Op::write, 1, injector::Mode::delay, false, 1);
    EXPECT_EQ(fault::check(Op::read), X);
    EXPECT_EQ(fault::check(Op::write), P);
}

TEST_F(Seam, EveryOperationHasAName) {
    // Walking the values up to count_ takes in a newly added operation without a change here,
    // provided the values run from 0 without gaps and count_ stays last.
    for (int i = 0; i < static_cast<int>(Op::count_); ++i) {
        // The lookup result starts as count_, which is not an operation, so a lookup that returned
        // true without setting it would fail the comparison.
        Op op = static_cast<Op>(i), back = Op::count_;
        ASSERT_TRUE(injector::op_from_name(injector::op_name(op), back)) << i;
        EXPECT_EQ(back, op);
    }
    Op unused;
    // Names are matched with their letter case, and the empty name is refused.
    EXPECT_FALSE(injector::op_from_name("READ", unused));
    EXPECT_FALSE(injector::op_from_name("", unused));
}

// For a refused plan both lists stay empty and are not looked at; the test then expects four times
// proceed.
struct PlanCase {
    const char* plan;
    bool ok;
    // For an accepted plan: the verdicts of the first four reads and writes.
    std::vector<Verdict> reads, writes;
    friend std::ostream& operator<<(std::ostream& o, const PlanCase& c) { return o << '"' << c.plan << '"'; }
};

// WithParamInterface adds the parameter to a fixture that is already a Test. TestWithParam would
// bring in a second Test base beside the one from Seam.
class Plan : public Seam, public ::testing::WithParamInterface<PlanCase> {};

// The verdicts are checked for refused plans too, because returning false is not enough: a plan
// whose first item is good and whose second is bad must leave the first one unarmed.
TEST_P(Plan, ArmsWhatItSaysOrNothing) {
    const PlanCase& c = GetParam();
    EXPECT_EQ(injector::arm_from_plan(c.plan), c.ok) << c.plan;
    std::vector<Verdict> none = {P, P, P, P};
    EXPECT_EQ(verdicts(Op::read, 4), c.ok ? c.reads : none) << c.plan;
    EXPECT_EQ(verdicts(Op::write, 4), c.ok ? c.writes : none) << c.plan;
}

// An item is an operation, a call number from 1, and optionally a mode, "repeat" and, for a delay,
// a number. The mode defaults to fail, so "read:2" gives P, X, P, P. An empty plan is accepted and
// arms nothing, but an empty item, as in "read:1,", is refused. In
// "write:1:delay:repeat:1,write:4:short" the delay proceeds on every write, so the fourth can
// still come out short.
INSTANTIATE_TEST_SUITE_P(
    Table, Plan,
    ::testing::Values(PlanCase{.plan = "", .ok = true, .reads = {P, P, P, P}, .writes = {P, P, P, P}},
                      PlanCase{.plan = "write:3:fail", .ok = true, .reads = {P, P, P, P}, .writes = {P, P, X, P}},
                      PlanCase{.plan = "read:1:short", .ok = true, .reads = {S, P, P, P}, .writes = {P, P, P, P}},
                      PlanCase{.plan = "write:3:fail,read:1:short", .ok = true, .reads = {S, P, P, P},
                               .writes = {P, P, X, P}},
                      PlanCase{.plan = "read:2", .ok = true, .reads = {P, X, P, P}, .writes = {P, P, P, P}},
                      PlanCase{.plan = "read:2:fail:repeat", .ok = true, .reads = {P, X, X, X}, .writes = {P, P, P, P}},
                      PlanCase{.plan = "write:1:delay:1", .ok = true, .reads = {P, P, P, P}, .writes = {P, P, P, P}},
                      PlanCase{.plan = "write:1:delay:repeat:1,write:4:short", .ok = true, .reads = {P, P, P, P},
                               .writes = {P, P, P, S}},
                      PlanCase{.plan = "read", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:0", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:x", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:-1", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:1:explode", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:1:fail:again", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:1:delay:5:6", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "bogus:1", .ok = false, .reads = {}, .writes = {}},
                      // A plan with one bad item arms none of its items.
                      PlanCase{.plan = "read:1,", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = ",read:1", .ok = false, .reads = {}, .writes = {}},
                      PlanCase{.plan = "read:1,write:zero", .ok = false, .reads = {}, .writes = {}}));

// ---- the platform calls under the seam ----------------------------------------------------------

class SeamCalls : public Seam {
protected:
    // The base reset has to run here because this override replaces it. The file is written after
    // the reset, and tests that compare exact counts rely on that helper write not being counted
    // by the seam.
    void SetUp() override {
        Seam::SetUp();
        path = dir / "file.exe";
        testsupport::write_bytes(path, std::vector<unsigned char>(100, 'a'));
    }
    std::string path;
    testsupport::TempDir dir;
};

// One row is one platform call. The text in what also becomes the test's name, so it must be
// unique in the table and made of letters, digits and underscores.
struct FailCase {
    const char* what;
    Op op;
    // Runs the call with everything it needs opened first; true when it reported failure.
    std::function<bool(const std::string& path)> fails;
    friend std::ostream& operator<<(std::ostream& o, const FailCase& c) { return o << c.what; }
};

// A failed open returns false, which the test reads as "no failure reported", so broken
// preparation cannot pass for the expected fault. The close runs before the test looks at errno,
// so it must leave the EIO of the failed call in place.
bool with_handle(const std::string& path, const std::function<bool(int)>& call) {
    int h = dos::open_file(path, dos::OpenMode::read_write);
    if (h < 0) return false;
    bool failed = call(h);
    dos::close_file(h);
    return failed;
}

// Mode "r+b" allows both reading and writing without truncating the file, which the check of its
// 100 bytes after the call depends on.
bool with_stream(const std::string& path, const std::function<bool(dos::Stream*)>& call) {
    dos::Stream* s = dos::stream_open(path, "r+b");
    if (s == nullptr) return false;
    bool failed = call(s);
    dos::stream_close(s);
    return failed;
}

// Pinning must not count as an open. The open_pinned row arms the first open, and if pin_file took
// that fault this function would return false and the row would fail.
bool with_pin(const std::string& path, const std::function<bool(int)>& call) {
    int pin = dos::pin_file(path);
    if (pin < 0) return false;
    bool failed = call(pin);
    dos::unpin_file(pin);
    return failed;
}

// The calls that use this buffer are made to fail, so its contents are not looked at; it has to
// hold the 10 bytes they ask for.
char scratch[64];

class SeamFails : public SeamCalls, public ::testing::WithParamInterface<FailCase> {};

// Reporting failure is one of four demands: errno must be EIO, the operation must have been asked
// for exactly once, and the file must still hold its 100 original bytes.
TEST_P(SeamFails, TheArmedCallReportsFailure) {
    const FailCase& c = GetParam();
    // The fault is armed before the row opens what it needs, so those preparations must not use
    // the operation under test; otherwise they would meet the fault first.
    injector::arm(c.op, 1);
    errno = 0;
    EXPECT_TRUE(c.fails(path)) << c.what;
    EXPECT_EQ(errno, EIO) << c.what;
    // A count of 2 would mean that the call was retried, and since the fault hits one call, a
    // retry would have hidden it.
    EXPECT_EQ(injector::calls(c.op), 1u) << c.what;
    EXPECT_EQ(testsupport::read_bytes(path), std::vector<unsigned char>(100, 'a')) << c.what;
}

// Each lambda turns the call's own way of reporting failure into true: -1 from the handle
// transfers, seek, length and tell, 0 items from the stream transfers, nonzero from the stream
// seek, flush and sync, false from the attribute and time calls. Close is missing here because the
// helpers close after the call; it has a test of its own.
INSTANTIATE_TEST_SUITE_P(
    EveryCall, SeamFails,
    ::testing::Values(
        FailCase{"open_file", Op::open, [](const std::string& p) { return dos::open_file(p, dos::OpenMode::read_only) < 0; }},
        FailCase{"stream_open", Op::open, [](const std::string& p) { return dos::stream_open(p, "rb") == nullptr; }},
        FailCase{"open_pinned", Op::open,
                 [](const std::string& p) {
                     return with_pin(p, [](int pin) { return dos::open_pinned(pin, dos::OpenMode::read_only) < 0; });
                 }},
        FailCase{"read_file", Op::read,
                 [](const std::string& p) { return with_handle(p, [](int h) { return dos::read_file(h, scratch, 10) == -1; }); }},
        FailCase{"write_file", Op::write,
                 [](const std::string& p) { return with_handle(p, [](int h) { return dos::write_file(h, "b", 1) == -1; }); }},
        FailCase{"seek_file", Op::seek,
                 [](const std::string& p) { return with_handle(p, [](int h) { return dos::seek_file(h, 5) == -1; }); }},
        FailCase{"file_length", Op::tell,
                 [](const std::string& p) { return with_handle(p, [](int h) { return dos::file_length(h) == -1; }); }},
        FailCase{"sync_and_verify", Op::sync,
                 [](const std::string& p) { return with_handle(p, [](int h) { return !dos::sync_and_verify(h); }); }},
        FailCase{"stream_read", Op::read,
                 [](const std::string& p) {
                     return with_stream(p, [](dos::Stream* s) { return dos::stream_read(scratch, 1, 10, s) == 0; });
                 }},
        FailCase{"stream_write", Op::write,
                 [](const std::string& p) {
                     return with_stream(p, [](dos::Stream* s) { return dos::stream_write("b", 1, 1, s) == 0; });
                 }},
        FailCase{"stream_seek", Op::seek,
                 [](const std::string& p) {
                     return with_stream(p, [](dos::Stream* s) { return dos::stream_seek(s, 0, dos::seek_end) != 0; });
                 }},
        FailCase{"stream_tell", Op::tell,
                 [](const std::string& p) { return with_stream(p, [](dos::Stream* s) { return dos::stream_tell(s) == -1; }); }},
        FailCase{"stream_flush", Op::flush,
                 [](const std::string& p) { return with_stream(p, [](dos::Stream* s) { return dos::stream_flush(s) != 0; }); }},
        FailCase{"stream_sync_and_verify", Op::sync,
                 [](const std::string& p) { return with_stream(p, [](dos::Stream* s) { return dos::stream_sync_and_verify(s) != 0; }); }},
        FailCase{"get_attributes", Op::get_attributes,
                 [](const std::string& p) {
                     return with_pin(p, [](int pin) {
                         dos::FileAttributes a;
                         // The record must also stay marked as not valid, so that a failed query
                         // cannot be taken for saved attributes.
                         return !dos::get_attributes(pin, a) && !a.valid;
                     });
                 }},
        FailCase{"set_attributes", Op::set_attributes,
                 [](const std::string& p) { return with_pin(p, [](int pin) { return !dos::set_attributes(pin, 1); }); }},
        FailCase{"restore_attributes", Op::set_attributes,
                 [](const std::string& p) {
                     return with_pin(p, [](int pin) {
                         // The record is filled in by hand because a real query is not needed
                         // here. Restoring shares its operation with set_attributes, so one armed
                         // fault kind covers both calls.
                         dos::FileAttributes a;
                         a.valid = true;
                         a.host_mode = 0400;
                         return !dos::restore_attributes(pin, a);
                     });
                 }},
        FailCase{"get_file_time", Op::get_time,
                 [](const std::string& p) {
                     return with_handle(p, [](int h) {
                         dos::FileTime stamp;
                         return !dos::get_file_time(h, stamp);
                     });
                 }},
        FailCase{"set_file_time", Op::set_time,
                 [](const std::string& p) { return with_handle(p, [](int h) { return !dos::set_file_time(h, dos::FileTime{}); }); }},
        FailCase{"find_first", Op::find_first,
                 [](const std::string& p) {
                     dos::FindRecord rec;
                     // The name set beforehand shows that a failed search leaves the caller's
                     // record as it was.
                     rec.name = "kept";
                     return dos::find_first(p, 0x27, rec) == dos::err_no_more_files && rec.name == "kept";
                 }},
        FailCase{"find_next", Op::find_next, [](const std::string& p) {
                     dos::FindRecord rec;
                     std::string pattern = p.substr(0, p.rfind('/')) + "/*.*";
                     // The directory has "." and ".." too, so a next entry is there to be refused.
                     return dos::find_first(pattern, 0x37, rec) == dos::ok && dos::find_next(rec) == dos::err_no_more_files;
                 }}),
    [](const ::testing::TestParamInfo<FailCase>& param) { return std::string(param.param.what); });

TEST_F(SeamCalls, AFailedSetChangesNothing) {
    // The file starts out writable, so a read-only attribute that got through despite the fault
    // would show in st_mode.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    int h = dos::open_file(path, dos::OpenMode::read_write);
    ASSERT_GE(h, 0);
    int pin = dos::pin_file(path);
    ASSERT_GE(pin, 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Both faults repeat, so a second attempt inside the platform layer would fail as well instead
    // of making the change.
    injector::arm(Op::set_attributes, 1, injector::Mode::fail, true);
    injector::arm(Op::set_time, 1, injector::Mode::fail, true);
    EXPECT_FALSE(dos::set_attributes(pin, dos::attr_read_only));
    EXPECT_FALSE(dos::set_file_time(h, dos::FileTime{}));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    dos::unpin_file(pin);
    EXPECT_TRUE(dos::close_file(h));
}

// A close that reports failure has still given up the descriptor or stream. Callers must not close
// it again, since the number may by then belong to another file.
TEST_F(SeamCalls, AFailedCloseStillReleasesTheFile) {
    int h = dos::open_file(path, dos::OpenMode::read_only);
    ASSERT_GE(h, 0);
    injector::arm(Op::close, 1);
    EXPECT_FALSE(dos::close_file(h));
    EXPECT_EQ(::fcntl(h, F_GETFD), -1) << "the descriptor is closed";
    dos::Stream* s = dos::stream_open(path, "rb");
    ASSERT_NE(s, nullptr);
    // The number is 2 because close_file above was the first close since the reset, and counting
    // goes on across handles and streams.
    injector::arm(Op::close, 2);
    EXPECT_NE(dos::stream_close(s), 0);  // released all the same: the sanitizer build sees no leak
}

// Half of the 10 bytes asked for arrive, "01234", and the file position moves by just those 5. The
// next read is not armed and delivers "56789", so a caller that loops loses nothing.
TEST_F(SeamCalls, AShortReadMovesHalfAndTheNextGoesOnFromThere) {
    testsupport::write_bytes(path, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    injector::arm(Op::read, 1, injector::Mode::short_transfer);
    int h = dos::open_file(path, dos::OpenMode::read_only);
    ASSERT_GE(h, 0);
    char buffer[16] = {};
    EXPECT_EQ(dos::read_file(h, buffer, 10), 5);
    EXPECT_EQ(std::string(buffer, 5), "01234");
    EXPECT_EQ(dos::read_file(h, buffer, 10), 5);
    EXPECT_EQ(std::string(buffer, 5), "56789");
    EXPECT_TRUE(dos::close_file(h));

    // The handle made reads 1 and 2, so the first two stream reads are calls 3 and 4.
    injector::arm(Op::read, 3, injector::Mode::short_transfer);
    injector::arm(Op::read, 4, injector::Mode::short_transfer);
    dos::Stream* s = dos::stream_open(path, "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::stream_read(buffer, 4, 2, s), 1u) << "four of eight bytes: one whole item";
    EXPECT_EQ(dos::stream_tell(s), 4);
    // Half of one byte rounds down to none, so a short transfer of a single byte looks like the
    // end of the file although data remains.
    EXPECT_EQ(dos::stream_read(buffer, 1, 1, s), 0u) << "one byte asked, at least one fewer given";
    // The read of zero bytes must not have moved the position or ended the stream: from offset 4
    // the remaining 6 of the 10 bytes arrive, although 16 were asked for.
    EXPECT_EQ(dos::stream_read(buffer, 1, 16, s), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(dos::stream_close(s), 0);
}

// The part that is reported as written must be in the file and the rest must not. Of "ABCDEFGH"
// the first 4 bytes land and the dots after them stay.
TEST_F(SeamCalls, AShortWriteReallyWritesTheFirstPartOnly) {
    testsupport::write_bytes(path, std::vector<unsigned char>(10, '.'));
    injector::arm(Op::write, 1, injector::Mode::short_transfer);
    int h = dos::open_file(path, dos::OpenMode::read_write);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos::write_file(h, "ABCDEFGH", 8), 4);
    EXPECT_TRUE(dos::close_file(h));
    EXPECT_EQ(testsupport::read_bytes(path), (std::vector<unsigned char>{'A', 'B', 'C', 'D', '.', '.', '.', '.', '.', '.'}));

    // This is the second write since the reset. Starting at offset 2, three of the six bytes are
    // written, so "abc" replaces "CD" and one dot and the position ends at 5.
    injector::arm(Op::write, 2, injector::Mode::short_transfer);
    dos::Stream* s = dos::stream_open(path, "r+b");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dos::stream_seek(s, 2, dos::seek_set), 0);
    EXPECT_EQ(dos::stream_write("abcdef", 3, 2, s), 1u) << "three of six bytes: one whole item";
    EXPECT_EQ(dos::stream_tell(s), 5);
    EXPECT_EQ(dos::stream_close(s), 0);
    EXPECT_EQ(testsupport::read_bytes(path), (std::vector<unsigned char>{'A', 'B', 'a', 'b', 'c', '.', '.', '.', '.', '.'}));
}

// The exact counts show that the delayed open was made once and not repeated after the wait.
TEST_F(SeamCalls, ADelayedCallStillDoesItsWork) {
    injector::arm(Op::open, 1, injector::Mode::delay, false, 1);
    int h = dos::open_file(path, dos::OpenMode::read_only);
    EXPECT_GE(h, 0);
    EXPECT_TRUE(dos::close_file(h));
    EXPECT_EQ(injector::format_counts(), "open=1 close=1");
}

}  // namespace

namespace {

struct Square {
    int in = 0;
    int out = 0;
};

void square(Square& s) { s.out = s.in * s.in; }

// Workers that could not all be started: the ones that did take every job;
// none started gives no set of workers at all (the caller works alone).
TEST_F(Seam, WorkersThatCannotStartLeaveTheOthersOrNone) {
    // With the third start failing for good, a request for four workers ends with two. The count
    // of 3 checked below shows that no fourth start is tried after the first failure.
    injector::arm(Op::start_thread, 3, injector::Mode::fail, true);
    ahead::OrderedWork<Square> two(4, square);
    EXPECT_EQ(two.started(), 2u);
    EXPECT_EQ(injector::calls(Op::start_thread), 3u);
    // Ten jobs are handed over before one is taken back, so the queue has to accept that many
    // outstanding jobs even with two workers.
    for (int i = 1; i <= 10; ++i) {
        two.next().in = i;
        two.give();
    }
    for (int i = 1; i <= 10; ++i) {
        // Results come back in the order the jobs were given, whichever worker finishes first. The
        // oldest job stays the oldest until take_back releases it.
        EXPECT_EQ(two.oldest().out, i * i);
        two.take_back();
    }
    // Three starts have been counted so far; the reset makes the first start of the next set call
    // 1 again.
    injector::reset();
    injector::arm(Op::start_thread, 1, injector::Mode::fail, true);
    EXPECT_EQ(ahead::start_workers<Square>(4, square), nullptr);
    injector::reset();
    const auto four = ahead::start_workers<Square>(4, square);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->started(), 4u);
}

// Input 3 is the one that throws, so of the jobs 1 to 5 in the test below two come before the
// failure and two after it.
void square_or_throw(Square& s) {
    if (s.in == 3) throw std::bad_alloc();
    square(s);
}

// A job whose work threw ends the work in its turn: the jobs before it are
// taken as usual, the one that threw is handed over as it was given, the
// workers are gone, and what it threw comes out.
TEST(Ahead, AJobThatThrewEndsTheWorkInItsTurn) {
    auto work = ahead::start_workers<Square>(2, square_or_throw);
    ASSERT_NE(work, nullptr);
    for (int i = 1; i <= 5; ++i) {
        work->next().in = i;
        work->give();
    }
    // The callback is meant for the job that threw, so a call while jobs 1 and 2 are being taken
    // is an error.
    const auto nothing_failed = [](const Square&) { ADD_FAILURE() << "no job threw yet"; };
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(ahead::oldest_or_end(work, nothing_failed).out, i * i);
        work->take_back();
    }
    int handed = 0;
    // The job's input is copied out inside the callback because the set of workers, and the job
    // with it, is gone when the exception arrives. The pointer is passed by reference and is null
    // afterwards, so jobs 4 and 5 are not handed back.
    EXPECT_THROW(ahead::oldest_or_end(work, [&handed](const Square& s) { handed = s.in; }), std::bad_alloc);
    EXPECT_EQ(handed, 3);
    EXPECT_EQ(work, nullptr);
}

// The workers the descriptors allow: none below two, at most those asked for.
TEST(Descriptors, JobsWithinWhatIsFree) {
    // This many descriptors are set aside before workers get a share. What is left, divided by
    // descriptors_per_worker, bounds the number of jobs: a remainder of five shares gives 5 of the
    // 16 asked for.
    const unsigned walk = ahead::walk_descriptors + ahead::waiting_folder_descriptors;
    // With fewer free than are set aside, an unchecked unsigned subtraction would wrap to a huge
    // number, so this case must come out as 1.
    EXPECT_EQ(ahead::jobs_within(16, 0), 1u);
    EXPECT_EQ(ahead::jobs_within(16, walk + ahead::descriptors_per_worker), 1u);
    EXPECT_EQ(ahead::jobs_within(16, walk + 2 * ahead::descriptors_per_worker), 2u);
    EXPECT_EQ(ahead::jobs_within(16, walk + 5 * ahead::descriptors_per_worker), 5u);
    EXPECT_EQ(ahead::jobs_within(16, 100000), 16u);
    EXPECT_EQ(ahead::jobs_within(1, 100000), 1u);
}

}  // namespace

namespace {

struct Placed {
    std::uint64_t place = 0;
    bool tested = false;
};

// The rows are filled by position, so reordering these fields would change the meaning of the
// table, in places without a compile error.
struct OrderCase {
    const char* label;
    std::vector<std::uint64_t> places;
    std::uint64_t failing_check = 0;  // the worker_memory check that fails (0: none)
    int throwing_file = -1;           // the file whose own test throws (-1: none)
    std::vector<int> tested;          // the files tested, in the order tested
    std::size_t failed_at = 0;        // when something failed: the first file not tested, in the order given
};

// GoogleTest calls this to print a row, so a failure shows the label.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class BatchOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    void SetUp() override { injector::reset(); }
    void TearDown() override { injector::reset(); }
};

// A job's files are tested in the order of their places (those of one place
// in the order given); a test that runs out of memory ends the job, and the
// files given before failed_at are all tested, whatever order they were in.
TEST_P(BatchOrder, FilesAreTestedByPlaceAndAFailureLeavesOnlyTestedFilesBeforeIt) {
    const OrderCase& c = GetParam();
    ahead::FileBatch<Placed> batch;
    batch.start_batch();
    for (std::uint64_t place : c.places) batch.add_file() = Placed{place, false};
    if (c.failing_check != 0) injector::arm(Op::worker_memory, c.failing_check);
    std::vector<int> order;
    const auto test = [&](Placed& file) {
        // The index in the order given is worked out from the file's address. That needs
        // test_batch to pass references into batch.files itself, not copies, and to leave the
        // files where they are while it orders them.
        const int index = static_cast<int>(&file - batch.files.data());
        // The throw comes before the file is recorded or marked, so the file that failed counts as
        // not tested.
        if (index == c.throwing_file) throw std::bad_alloc();
        order.push_back(index);
        file.tested = true;
    };
    const bool fails = c.failing_check != 0 || c.throwing_file >= 0;
    if (fails) {
        EXPECT_THROW(ahead::test_batch(batch, test, [](const Placed& f) { return f.place; }), std::bad_alloc);
        EXPECT_EQ(batch.failed_at, c.failed_at);
        // Files from failed_at onward may have been tested too, so just the ones before it are
        // checked here.
        for (std::size_t i = 0; i < batch.failed_at; ++i) EXPECT_TRUE(batch.files[i].tested) << i;
    } else {
        ahead::test_batch(batch, test, [](const Placed& f) { return f.place; });
    }
    EXPECT_EQ(order, c.tested);
}

// Places 5, 3, 9, 1, 3 sort to 1, 3, 3, 5, 9, which is files 3, 1, 4, 0, 2 with the tie in the
// order given. For places 1, 2, 9, 3, 4 the order is 0, 1, 3, 4, 2; when memory runs out at the
// third check, files 0, 1 and 3 are done and file 2 is the first one not tested, so failed_at is 2
// although file 3 is finished.
INSTANTIATE_TEST_SUITE_P(
    Seam, BatchOrder,
    ::testing::Values(OrderCase{"by_place_ties_in_order", {5, 3, 9, 1, 3}, 0, -1, {3, 1, 4, 0, 2}},
                      OrderCase{"no_place_known", {0, 0, 0}, 0, -1, {0, 1, 2}},
                      OrderCase{"memory_out_after_three", {1, 2, 9, 3, 4}, 3, -1, {0, 1, 3}, 2},
                      OrderCase{"memory_out_after_one", {5, 3, 9, 1, 3}, 1, -1, {3}, 0},
                      OrderCase{"a_test_throws", {1, 2, 9, 3, 4}, 0, 4, {0, 1, 3}, 2}),
    [](const ::testing::TestParamInfo<OrderCase>& param) { return std::string(param.param.label); });

}  // namespace
