// The rules a file must pass to be reported as infected, one change of an
// infected image per case: the MZ signature, the relocation fields, e_lfanew
// and the file's length, the PE signature, the entry point against
// SizeOfHeaders, and the entry code itself. Each file is also run through
// "-c": a file that is not reported is left exactly as it was.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pe/infection_layout.h"
#include "pe/pe_image.h"
#include "quarnel_support.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
using Change = qtest::ImageChange;

constexpr std::size_t e_lfanew = 0x80;  // the synthetic images'
constexpr std::size_t oh = qtest::synthetic_optional_header;

struct Case {
    std::string name;
    Change change;
    bool infected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FileRules : public ::testing::TestWithParam<Case> {};

TEST_P(FileRules, ReportedOnlyWhenEveryRuleHolds) {
    const Case& k = GetParam();
    testsupport::TempDir dir;
    const Bytes image = qtest::plant_changed_image(dir, k.change);
    const testsupport::RunResult r = qtest::run({"X.EXE"}, dir.path());
    EXPECT_EQ(r.out, (k.infected ? qtest::found_file("X.EXE") : qtest::clean_file("X.EXE")) +
                         qtest::closing(1, k.infected ? 1 : 0, 0));
    if (!k.infected) {
        const testsupport::RunResult c = qtest::run({"-c", "X.EXE"}, dir.path());
        EXPECT_EQ(c.out, qtest::clean_file("X.EXE") + qtest::closing(1, 0, 0));
        EXPECT_EQ(testsupport::read_bytes(dir / "X.EXE"), image);
    }
}

void set_byte(Bytes& b, std::size_t at, std::uint8_t v) { b[at] = v; }

INSTANTIATE_TEST_SUITE_P(
    Table, FileRules,
    ::testing::Values(
        Case{.name = "as_infected", .change = [](Bytes&, const auto&) {}, .infected = true},
        // "MZ" and "ZM" pass, "MM" and "ZZ" do not.
        Case{.name = "ZM", .change = [](Bytes& b, const auto&) { b[0] = 'Z', b[1] = 'M'; }, .infected = true},
        Case{.name = "MM", .change = [](Bytes& b, const auto&) { b[0] = 'M', b[1] = 'M'; }, .infected = false},
        Case{.name = "ZZ", .change = [](Bytes& b, const auto&) { b[0] = 'Z', b[1] = 'Z'; }, .infected = false},
        Case{.name = "mz", .change = [](Bytes& b, const auto&) { b[0] = 'm', b[1] = 'z'; }, .infected = false},
        // Relocations: e_lfarlc matters only when e_crlc is nonzero.
        Case{.name = "no_relocations_table_at_0",
             .change = [](Bytes& b, const auto&) { qtest::put_u16(b, pe::e_crlc_offset, 0), qtest::put_u16(b, pe::e_lfarlc_offset, 0); },
             .infected = true},
        Case{.name = "relocations_table_at_64",
             .change = [](Bytes& b, const auto&) { qtest::put_u16(b, pe::e_crlc_offset, 3), qtest::put_u16(b, pe::e_lfarlc_offset, 64); },
             .infected = true},
        Case{.name = "relocations_table_at_63",
             .change = [](Bytes& b, const auto&) { qtest::put_u16(b, pe::e_crlc_offset, 3), qtest::put_u16(b, pe::e_lfarlc_offset, 63); },
             .infected = false},
        // e_lfanew: zero, past the end, or with a nonzero upper half (all 32 bits count).
        Case{.name = "e_lfanew_zero",
             .change = [](Bytes& b, const auto&) { qtest::put_u32(b, pe::e_lfanew_offset, 0); }, .infected = false},
        Case{.name = "e_lfanew_past_end",
             .change = [](Bytes& b, const auto&) { qtest::put_u32(b, pe::e_lfanew_offset, 0xFFFFFFF0u); },
             .infected = false},
        Case{.name = "e_lfanew_upper_half",
             .change = [](Bytes& b, const auto&) { qtest::put_u32(b, pe::e_lfanew_offset, 0x10000 + e_lfanew); },
             .infected = false},
        // "PE" followed by any two bytes.
        Case{.name = "PE_any_two_bytes",
             .change = [](Bytes& b, const auto&) { b[e_lfanew + 2] = 0x12, b[e_lfanew + 3] = 0xFF; }, .infected = true},
        Case{.name = "PF", .change = [](Bytes& b, const auto&) { set_byte(b, e_lfanew + 1, 'F'); }, .infected = false},
        Case{.name = "pe", .change = [](Bytes& b, const auto&) { b[e_lfanew] = 'p', b[e_lfanew + 1] = 'e'; },
             .infected = false},
        // The entry point must lie below SizeOfHeaders.
        Case{.name = "entry_at_SizeOfHeaders",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { qtest::put_u32(b, oh + pe::oh_size_of_headers, l.virus_entry); },
             .infected = false},
        Case{.name = "entry_one_below_SizeOfHeaders",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { qtest::put_u32(b, oh + pe::oh_size_of_headers, l.virus_entry + 1); },
             .infected = true},
        Case{.name = "entry_after_SizeOfHeaders",
             .change = [](Bytes& b, const auto&) { qtest::put_u32(b, oh + pe::oh_address_of_entry_point, 0x1000); }, .infected = false},
        // The 16 bytes of entry code: each byte counts, the sixth may be either of the two.
        Case{.name = "first_byte_changed",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b[l.virus_entry] ^= 1; }, .infected = false},
        Case{.name = "second_byte_changed",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b[l.virus_entry + 1] ^= 0x80; },
             .infected = false},
        Case{.name = "sixth_byte_other_sequence",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b[l.virus_entry + 5] = 0x2B; },
             .infected = true},
        Case{.name = "sixth_byte_neither",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b[l.virus_entry + 5] = 0x31; },
             .infected = false},
        Case{.name = "sixteenth_byte_changed",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b[l.virus_entry + 15] ^= 4; },
             .infected = false},
        Case{.name = "seventeenth_byte_changed",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b[l.virus_entry + 16] ^= 4; },
             .infected = true},
        // Too short for the MZ header, or for the entry code.
        Case{.name = "63_bytes", .change = [](Bytes& b, const auto&) { b.resize(63); }, .infected = false},
        Case{.name = "entry_code_cut",
             .change = [](Bytes& b, const fixtures::InfectionResult& l) { b.resize(l.virus_entry + 15); },
             .infected = false}));

// Both entry sequences, in a synthetic image and in a real program.
TEST(EntrySequences, BothAreFound) {
    for (int sequence : {0, 1}) {
        testsupport::TempDir dir;
        testsupport::write_bytes(dir / "SYN.EXE", qtest::infected_image(sequence));
        std::string expected = qtest::found_file("./SYN.EXE");
        unsigned n = 1;
        const Bytes host = qtest::infected_host("console", sequence);
        if (!host.empty()) {
            testsupport::write_bytes(dir / "TOOL.EXE", host);
            expected += qtest::found_file("./TOOL.EXE");
            ++n;
        }
        const testsupport::RunResult r = qtest::run({"."}, dir.path());
        EXPECT_EQ(r.out, expected + qtest::closing(n, n, 0)) << "sequence " << sequence;
    }
}

// The file must be longer than e_lfanew + 136 bytes: a file that ends exactly
// there is not read, one byte more and it is. The entry code stands before
// the PE headers here, so that nothing else needs the bytes beyond them.
TEST(FileLength, EndsExactlyAfterThePeBlockOrOneByteLater) {
    constexpr std::uint32_t lfanew = 0x60, entry = 0x40;
    for (const std::size_t extra : {0u, 1u}) {
        Bytes b(lfanew + pe::pe_block_size + extra, 0);
        b[0] = 'M', b[1] = 'Z';
        qtest::put_u32(b, pe::e_lfanew_offset, lfanew);
        b[lfanew] = 'P', b[lfanew + 1] = 'E';
        qtest::put_u32(b, lfanew + pe::block_address_of_entry_point, entry);
        qtest::put_u32(b, lfanew + pe::block_size_of_headers, 0x400);
        cih::EntrySequence seq;
        cih::unmask_entry_sequence(0, seq);
        std::copy(seq.begin(), seq.begin() + 16, b.begin() + entry);
        cih::wipe_sequence(seq);
        testsupport::TempDir dir;
        testsupport::write_bytes(dir / "X.EXE", b);
        const testsupport::RunResult r = qtest::run({"X.EXE"}, dir.path());
        EXPECT_EQ(r.out, (extra ? qtest::found_file("X.EXE") : qtest::clean_file("X.EXE")) +
                             qtest::closing(1, extra, 0))
            << "length e_lfanew + 136 + " << extra;
    }
}

// Files that cannot be opened are said and not counted; into a pipe, a path
// longer than the 70 columns of the progress field is printed in full.
TEST(Files, UnopenableFilesAndLongNames) {
    testsupport::TempDir dir;
    const std::string longname = std::string(90, 'L') + ".EXE";
    testsupport::write_bytes(dir / longname, qtest::infected_image(1));
    const testsupport::RunResult r = qtest::run({longname}, dir.path());
    EXPECT_EQ(r.out, qtest::found_file(longname) + qtest::closing(1, 1, 0));

    testsupport::write_bytes(dir / "NOREAD.EXE", qtest::clean_image(), 0);
    const testsupport::RunResult locked = qtest::run_without_override({"NOREAD.EXE"}, dir.path());
    if (!locked.setup_error.empty()) GTEST_SKIP() << locked.setup_error;
    EXPECT_EQ(locked.out, qtest::no_read_access("NOREAD.EXE") + qtest::closing(0, 0, 0));
    EXPECT_EQ(locked.status, 0);
}

}  // namespace
