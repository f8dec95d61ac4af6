// Cleaning with "-c" as a user runs it: infected copies of the real mingw
// programs come out with the entry point put back and the header piece zeroed
// and nothing else changed; a cleaning that a check refuses, or whose writes
// fail (through the fault seam of quarnel_seam), leaves the file byte for byte
// as it was and says so; a detect-only run changes nothing on disk.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pe/infection_layout.h"
#include "pe/pe_image.h"
#include "quarnel_support.h"
#include "reliability/harness.h"
#include "support/file_state.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
using reliability::read_counts;

// ---- the real programs ---------------------------------------------------------------

struct HostCase {
    std::string host;
    int sequence;
};

class RealPrograms : public ::testing::TestWithParam<HostCase> {};

TEST_P(RealPrograms, CleanedInPlaceAndFoundCleanAfterwards) {
    const HostCase& k = GetParam();
    fixtures::InfectionResult layout;
    const Bytes infected = qtest::infected_host(k.host, k.sequence, &layout);
    if (infected.empty()) GTEST_SKIP() << "no mingw host " << k.host;
    const Bytes original = testsupport::read_bytes(fixtures::mingw_host(k.host));
    testsupport::TempDir dir;
    qtest::mkdir(dir / "T");
    testsupport::write_bytes(dir / "T/PROGRAM.EXE", infected);

    const testsupport::RunResult r = qtest::run({"-c", "T"}, dir.path());
    EXPECT_EQ(r.out, qtest::cleaned_file("T/PROGRAM.EXE") + qtest::closing(1, 1, 1));
    EXPECT_EQ(r.status, 0);

    const Bytes after = testsupport::read_bytes(dir / "T/PROGRAM.EXE");
    ASSERT_EQ(after.size(), infected.size());
    const std::size_t oh = qtest::optional_header(after);
    EXPECT_EQ(qtest::u32_at(after, oh + pe::oh_address_of_entry_point), qtest::u32_at(original, oh + pe::oh_address_of_entry_point));
    const std::uint32_t size_of_headers = qtest::u32_at(after, oh + pe::oh_size_of_headers);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (i >= oh + pe::oh_address_of_entry_point && i < oh + pe::oh_address_of_entry_point + 4) continue;
        const std::uint8_t want = (i >= layout.virus_entry && i < size_of_headers) ? 0 : infected[i];
        ASSERT_EQ(after[i], want) << "byte " << i;
    }

    const testsupport::RunResult again = qtest::run({"-s", "T"}, dir.path());
    EXPECT_EQ(again.out, qtest::clean_file("T/PROGRAM.EXE") + qtest::closing(1, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Hosts, RealPrograms,
                         ::testing::Values(HostCase{.host = "console", .sequence = 0},
                                           HostCase{.host = "console", .sequence = 1},
                                           HostCase{.host = "sections", .sequence = 0},
                                           HostCase{.host = "sections", .sequence = 1},
                                           HostCase{.host = "gui", .sequence = 0},
                                           HostCase{.host = "gui", .sequence = 1}),
                         [](const auto& param_info) {
                             return param_info.param.host + "_" + std::to_string(param_info.param.sequence);
                         });

// A wipe of 100 bytes goes out in one write with the block that restores the
// entry point: the header area changes all at once or not at all.
TEST(Cleaning, AWipeOf100Bytes) {
    Bytes image = qtest::clean_image();
    fixtures::InfectionShape shape;
    shape.virus_entry = 0x400 - 100;
    fixtures::InfectionResult layout;
    ASSERT_TRUE(fixtures::infect(image, shape, &layout));
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "X.EXE", image);
    const testsupport::RunResult r = qtest::run_seam({"-c", "X.EXE"}, "", dir / "counts", dir.path());
    EXPECT_EQ(r.out, qtest::cleaned_file("X.EXE") + qtest::closing(1, 1, 1));
    EXPECT_EQ(testsupport::read_bytes(dir / "X.EXE"), qtest::quarnel_cleaned(image, layout));
    EXPECT_EQ(read_counts(dir / "counts")["write"], 1u);
}

// A read-only infected file cannot be cleaned and is not tested with "-c";
// without "-c" it is reported.
TEST(Cleaning, ReadOnlyInfectedFile) {
    testsupport::TempDir dir;
    const Bytes image = qtest::infected_image(0);
    testsupport::write_bytes(dir / "RO.EXE", image, 0444);
    const testsupport::RunResult c = qtest::run({"-c", "RO.EXE"}, dir.path());
    EXPECT_EQ(c.out, qtest::no_write_access("RO.EXE") + qtest::closing(0, 0, 0));
    EXPECT_EQ(testsupport::read_bytes(dir / "RO.EXE"), image);
    const testsupport::RunResult d = qtest::run({"RO.EXE"}, dir.path());
    EXPECT_EQ(d.out, qtest::found_file("RO.EXE") + qtest::closing(1, 1, 0));
}

// A link named on the command line is cleaned as the file it leads to; the
// link stays a link.
TEST(Cleaning, ThroughALinkNamedOnTheCommandLine) {
    testsupport::TempDir dir;
    fixtures::InfectionResult layout;
    const Bytes image = qtest::infected_image(1, &layout);
    testsupport::write_bytes(dir / "REAL.EXE", image);
    ASSERT_EQ(::symlink("REAL.EXE", (dir / "LINK.EXE").c_str()), 0);
    const testsupport::RunResult r = qtest::run({"-c", "LINK.EXE"}, dir.path());
    EXPECT_EQ(r.out, qtest::cleaned_file("LINK.EXE") + qtest::closing(1, 1, 1));
    EXPECT_EQ(testsupport::read_bytes(dir / "REAL.EXE"), qtest::quarnel_cleaned(image, layout));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "LINK.EXE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ---- cleanings that the checks refuse ------------------------------------------------------

struct Refusal {
    std::string name;
    qtest::ImageChange change;
    bool cleaned;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

constexpr std::size_t oh = qtest::synthetic_optional_header;

TEST_P(Refusals, LeaveTheFileAsItWas) {
    const Refusal& k = GetParam();
    testsupport::TempDir dir;
    const Bytes image = qtest::plant_changed_image(dir, k.change);
    const testsupport::RunResult r = qtest::run({"-c", "X.EXE"}, dir.path());
    if (k.cleaned) {
        EXPECT_EQ(r.out, qtest::cleaned_file("X.EXE") + qtest::closing(1, 1, 1));
        EXPECT_NE(testsupport::read_bytes(dir / "X.EXE"), image);
    } else {
        EXPECT_EQ(r.out, qtest::found_file("X.EXE") + qtest::not_cleaned("X.EXE") + qtest::closing(1, 1, 0));
        EXPECT_EQ(testsupport::read_bytes(dir / "X.EXE"), image);
    }
}

void set_saved_entry(Bytes& b, const fixtures::InfectionResult& l, std::uint32_t va) {
    qtest::put_u32(b, l.virus_entry + cih::saved_entry_va_offset, va);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        // The restored entry point: 0, or in [SizeOfHeaders, SizeOfImage).
        Refusal{.name = "restored_entry_zero",
                .change = [](Bytes& b, const auto& l) { set_saved_entry(b, l, 0x400000); }, .cleaned = true},
        Refusal{.name = "restored_entry_in_headers",
                .change = [](Bytes& b, const auto& l) { set_saved_entry(b, l, 0x400000 + 0x3FF); }, .cleaned = false},
        Refusal{.name = "restored_entry_at_SizeOfHeaders",
                .change = [](Bytes& b, const auto& l) { set_saved_entry(b, l, 0x400000 + 0x400); },
                .cleaned = true},
        Refusal{.name = "restored_entry_at_SizeOfImage",
                .change = [](Bytes& b, const auto& l) { set_saved_entry(b, l, 0x400000 + qtest::u32_at(b, oh + pe::oh_size_of_image)); },
                .cleaned = false},
        Refusal{.name = "restored_entry_wrapped",
                .change = [](Bytes& b, const auto& l) { set_saved_entry(b, l, 0x1000); }, .cleaned = false},
        // The range: a whole saved entry point inside it, inside the file, after the section table.
        Refusal{.name = "SizeOfHeaders_at_entry_plus_97",
                .change = [](Bytes& b, const auto& l) { qtest::put_u32(b, oh + pe::oh_size_of_headers, l.virus_entry + 97); }, .cleaned = false},
        Refusal{.name = "SizeOfHeaders_at_entry_plus_98",
                .change = [](Bytes& b, const auto& l) {
                    qtest::put_u32(b, oh + pe::oh_size_of_headers, l.virus_entry + 98);
                    set_saved_entry(b, l, 0x400000 + l.virus_entry + 98);
                },
                .cleaned = true},
        Refusal{.name = "SizeOfHeaders_past_the_end",
                .change = [](Bytes& b, const auto&) { qtest::put_u32(b, oh + pe::oh_size_of_headers, static_cast<std::uint32_t>(b.size() + 1)); },
                .cleaned = false},
        Refusal{.name = "SizeOfHeaders_at_the_end",
                .change = [](Bytes& b, const auto& l) {
                    b.resize(0x400);
                    qtest::put_u32(b, oh + pe::oh_size_of_headers, 0x400);
                    set_saved_entry(b, l, 0x400000);
                },
                .cleaned = true},
        Refusal{.name = "entry_inside_the_section_table",
                .change = [](Bytes& b, const auto&) { qtest::put_u16(b, 0x80 + pe::file_header_offset + pe::fh_number_of_sections, 20); },
                .cleaned = false}));

// The old bytes are kept in a buffer of 64 KiB: a wipe of exactly that much
// is done, one byte more is refused.
TEST(Cleaning, WipeOf64KiBAndOneMore) {
    for (const std::uint32_t length : {65536u, 65537u}) {
        fixtures::InfectionResult layout;
        Bytes image = qtest::infected_image(0, &layout);
        const std::uint32_t end = layout.virus_entry + length;
        image.resize(end + 0x200, 0);
        qtest::put_u32(image, oh + pe::oh_size_of_headers, end);
        qtest::put_u32(image, oh + pe::oh_size_of_image, end + 0x1000);
        set_saved_entry(image, layout, 0x400000 + end);
        testsupport::TempDir dir;
        testsupport::write_bytes(dir / "X.EXE", image);
        const testsupport::RunResult r = qtest::run({"-c", "X.EXE"}, dir.path());
        const Bytes after = testsupport::read_bytes(dir / "X.EXE");
        if (length == 65536) {
            EXPECT_EQ(r.out, qtest::cleaned_file("X.EXE") + qtest::closing(1, 1, 1));
            Bytes want = image;
            std::fill(want.begin() + layout.virus_entry, want.begin() + end, 0);
            qtest::put_u32(want, oh + pe::oh_address_of_entry_point, end);
            EXPECT_EQ(after, want);
        } else {
            EXPECT_EQ(r.out, qtest::found_file("X.EXE") + qtest::not_cleaned("X.EXE") + qtest::closing(1, 1, 0));
            EXPECT_EQ(after, image);
        }
    }
}

// ---- failures through the fault seam --------------------------------------------------------

// One infected file, cleaned once without a fault to count the calls, then
// once for every read, write, seek, tell, flush, sync, open and close with
// that call failing (and reads and writes also cut short, and writes failing
// from there on, which makes putting the old bytes back fail too).
class Faults : public ::testing::TestWithParam<std::string> {};

TEST_P(Faults, EveryCallOfACleaning) {
    fixtures::InfectionResult layout;
    Bytes image;
    if (GetParam() == "synthetic") {
        image = qtest::infected_image(1, &layout);
    } else {
        image = qtest::infected_host(GetParam(), 0, &layout);
        if (image.empty()) GTEST_SKIP() << "no mingw host " << GetParam();
    }
    const Bytes cleaned = qtest::quarnel_cleaned(image, layout);
    testsupport::TempDir dir;
    const std::string file = dir / "X.EXE";
    const std::string counts_file = dir / "counts";

    testsupport::write_bytes(file, image);
    qtest::run_seam({"X.EXE"}, "", counts_file, dir.path());
    auto detect = read_counts(counts_file);
    testsupport::write_bytes(file, image);
    const testsupport::RunResult plain = qtest::run_seam({"-c", "X.EXE"}, "", counts_file, dir.path());
    ASSERT_EQ(plain.out, qtest::cleaned_file("X.EXE") + qtest::closing(1, 1, 1));
    auto clean = read_counts(counts_file);
    ASSERT_EQ(clean["write"], 1u);

    const std::string found = qtest::found_file("X.EXE");
    const std::string unread = qtest::cannot_read("X.EXE") + qtest::closing(1, 0, 0);
    const std::string left = found + qtest::not_cleaned("X.EXE") + qtest::closing(1, 1, 0);
    const std::string damaged = found + qtest::corrupted("X.EXE") + qtest::closing(1, 1, 0);
    unsigned runs = 0;
    auto check = [&](const std::string& plan, const std::string& out, const Bytes* bytes) {
        testsupport::write_bytes(file, image);
        const testsupport::RunResult r = qtest::run_seam({"-c", "X.EXE"}, plan, counts_file, dir.path());
        ++runs;
        EXPECT_EQ(r.out, out) << "FAULT_PLAN=" << plan;
        EXPECT_EQ(r.status, 0) << "FAULT_PLAN=" << plan;
        if (bytes != nullptr) {
            EXPECT_TRUE(testsupport::read_bytes(file) == *bytes) << "FAULT_PLAN=" << plan;
        }
    };
    for (const char* op : {"read", "seek", "tell"}) {
        for (std::uint64_t k = 1; k <= clean[op]; ++k) {
            // A call of the test itself: the file cannot be read, and says so.
            const std::string& out = k <= detect[op] ? unread : left;
            check(std::string(op) + ":" + std::to_string(k) + ":fail", out, &image);
            if (std::string(op) == "read") check("read:" + std::to_string(k) + ":short", out, &image);
        }
    }
    for (const char* op : {"write", "flush", "sync"}) {
        for (std::uint64_t k = 1; k <= clean[op]; ++k) {
            const std::string n = std::to_string(k);
            check(std::string(op) + ":" + n + ":fail", left, &image);
            if (std::string(op) == "write") {
                // A write that failed wrote nothing: there is nothing to put
                // back, and nothing corrupted to say.
                check("write:" + n + ":fail:repeat", left, &image);
                check("write:" + n + ":short", left, &image);
            } else {
                check(std::string(op) + ":" + n + ":fail:repeat", damaged, nullptr);
            }
        }
    }
    // The cleaning's write went out, the flush failed, and so did the write
    // of the old bytes.
    check("flush:1:fail,write:" + std::to_string(clean["write"] + 1) + ":fail", damaged, nullptr);
    check("open:1:fail", qtest::no_write_access("X.EXE") + qtest::closing(0, 0, 0), &image);
    // The writes have been synced before the close: a failed close changes nothing.
    check("close:1:fail", plain.out, &cleaned);
    std::cout << "[ faults   ] " << GetParam() << ": " << runs << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(Images, Faults, ::testing::Values("synthetic", "sections"));

// ---- detect-only runs ---------------------------------------------------------------------

// Without "-c" nothing on disk changes: content, mode, access, modification
// and change times of every file, infected, clean, read-only or not a program.
TEST(DetectOnly, NothingChangesOnDisk) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "T");
    qtest::mkdir(dir / "T/S");
    const std::vector<std::pair<std::string, mode_t>> files = {
        {"T/INFECTED.EXE", 0644}, {"T/CLEAN.EXE", 0640}, {"T/RO.EXE", 0444}, {"T/TEXT.TXT", 0600}, {"T/S/DEEP.EXE", 0755}};
    for (const auto& [name, mode] : files) {
        const Bytes bytes = name == "T/CLEAN.EXE" ? qtest::clean_image()
                            : name == "T/TEXT.TXT" ? Bytes{'h', 'e', 'l', 'l', 'o'}
                                                   : qtest::infected_image(name == "T/RO.EXE" ? 1 : 0);
        testsupport::write_bytes(dir / name, bytes, mode);
        testsupport::set_old_times(dir / name);
    }
    std::vector<testsupport::FileState> before;
    for (const auto& f : files) before.push_back(testsupport::file_state(dir / f.first));

    const testsupport::RunResult r = qtest::run({"-s", "-a", "T"}, dir.path());
    EXPECT_EQ(r.out, qtest::clean_file("T/CLEAN.EXE") + qtest::found_file("T/INFECTED.EXE") +
                         qtest::found_file("T/RO.EXE") + qtest::clean_file("T/TEXT.TXT") +
                         qtest::found_file("T/S/DEEP.EXE") + qtest::closing(5, 3, 0));
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(testsupport::file_state(dir / files[i].first) == before[i]) << files[i].first << " changed";
}

// ---- opened for writing only to be cleaned -----------------------------------------------

// The files a cleaning run merely tests are opened for reading only, by the
// workers as by the walk's own thread: the kernel says which handles were
// open for writing when they are closed (inotify's IN_CLOSE_WRITE), and only
// the infected file, which is cleaned, had one.
TEST(CleaningRun, OnlyTheFileCleanedIsOpenedForWriting) {
    for (const char* jobs : {"--jobs=4", "--jobs=16"}) {
        SCOPED_TRACE(jobs);
        testsupport::TempDir dir;
        qtest::mkdir(dir / "T");
        for (int i = 0; i < 40; ++i) testsupport::write_bytes(dir / ("T/C" + std::to_string(i) + ".EXE"), qtest::clean_image(), 0644);
        testsupport::write_bytes(dir / "T/INFECTED.EXE", qtest::infected_image(0), 0644);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (dir / "T").c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);

        const testsupport::RunResult r = qtest::run({jobs, "-c", "T"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::set<std::string> written, read;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = e->len > 0 ? std::string(e->name) : std::string();
                if ((e->mask & IN_CLOSE_WRITE) != 0) written.insert(name);
                if ((e->mask & IN_CLOSE_NOWRITE) != 0) read.insert(name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::close(watch);
        read.erase("");  // the folder itself, listed
        EXPECT_EQ(written, std::set<std::string>{"INFECTED.EXE"});
        EXPECT_EQ(read.size(), 41u) << "every file is opened to be tested";
    }
}

}  // namespace
