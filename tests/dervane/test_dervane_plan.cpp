// The cleaner's header reader and cleaning planner on images in memory: what
// they accept, what the plan zeroes and restores, and every check that keeps
// a cleaning from touching a file it cannot restore exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cleaner/headers.h"
#include "cleaner/plan.h"
#include "pe/infection_layout.h"
#include "dervane_support.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using dervane::CleaningPlan;
using dervane::Headers;
using dervane::PlanError;
using dervane_test::Bytes;

// Gives a literal's characters the byte type that find_pattern takes. The length is lost in the
// cast, so callers pass it apart: the buffer's from the case, the pattern's from strlen, which
// leaves out the closing zero.
const std::uint8_t* bytes_of(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// The length of a case is set apart from its literal, so a buffer may hold more than the search is
// allowed to see. "xxCIH v1.2" has ten characters and holds the whole pattern, but with length 9
// the match at offset 2 would need byte 9, which no longer counts.
TEST(FindPattern, OnlyWhollyInsideTheLength) {
    struct Case {
        const char* buffer;
        std::size_t length;
        const char* pattern;
        bool found;
    } cases[] = {
        {"xxCIH v1.2yy", 12, "CIH v1.2", true},
        {"CIH v1.2", 8, "CIH v1.2", true},          // the whole buffer
        {"CCCIH v1.3", 10, "CIH v1.3", true},       // first byte repeated before the match
        {"xxCIH v1.2", 9, "CIH v1.2", false},       // runs one byte past the length
        {"CIH v1.", 7, "CIH v1.2", false},          // pattern longer than the length
        {"CIH v1.2", 0, "CIH v1.2", false},
        {"cih v1.2", 8, "CIH v1.2", false},         // exact bytes, no case folding
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dervane::find_pattern(bytes_of(c.buffer), c.length, bytes_of(c.pattern), std::strlen(c.pattern)),
                  c.found)
            << c.buffer << " / " << c.length;
    }
}

// The second argument is the index the search starts at, so a caller finds the next section by
// passing the last hit plus one: from 0 the hit is 2, from 3 it is 4. Starting at the section
// count, or with no headers at all, yields no_section.
TEST(FindFragmentSection, RawSizeNonZeroAndEqualToVirtualSize) {
    Headers h;
    pe::put_u16(h.file_header.data() + pe::fh_number_of_sections, 5);
    // Each pair is VirtualSize, then SizeOfRawData. Entry 0 is equal but zero and entry 1 differs
    // plainly. Entry 3 (0x10200 against 0x200) agrees only in the lower 16 bits, so a comparison
    // cut to 16 bits would wrongly return 3 where 4 is expected.
    const std::uint32_t sizes[5][2] = {{0, 0}, {0x100, 0x200}, {0x200, 0x200}, {0x10200, 0x200}, {0x400, 0x400}};
    for (unsigned i = 0; i < 5; ++i) {
        h.set_section_u32(i, pe::sh_virtual_size, sizes[i][0]);
        h.set_section_u32(i, pe::sh_size_of_raw_data, sizes[i][1]);
    }
    EXPECT_EQ(dervane::find_fragment_section(&h, 0), 2u);
    EXPECT_EQ(dervane::find_fragment_section(&h, 3), 4u);
    EXPECT_EQ(dervane::find_fragment_section(&h, 5), pe::no_section);
    EXPECT_EQ(dervane::find_fragment_section(nullptr, 0), pe::no_section);
    pe::put_u16(h.file_header.data() + pe::fh_number_of_sections, 4);  // entry 4 no longer counts
    EXPECT_EQ(dervane::find_fragment_section(&h, 3), pe::no_section);
}

// ---- header reader ------------------------------------------------------------------

struct HeaderCase {
    const char* what;
    fixtures::ImageShape shape;
    bool pe_headers;  // read_pe_headers succeeds
    // Looked at only where pe_headers is true, because the test stops at the first reader that
    // fails. The value beside a false pe_headers is never checked.
    bool sections;    // read_optional_and_sections succeeds
};

// The larger SizeOfHeaders leaves room for the longest table used here: with the PE headers at
// 0x80, 21 entries end at 0x80 + 248 + 21 * 40 = 0x4C0. The case of 21 sections is therefore
// refused for its count and not for want of space.
fixtures::ImageShape with_sections(unsigned n) {
    fixtures::ImageShape shape;
    shape.size_of_headers = 0x1000;
    shape.sections.assign(n, fixtures::SectionShape{});
    return shape;
}

// Cut-off cases count from PE headers at 0x80: 24 bytes of signature and file header, then 96
// bytes of optional header fields, and the section table at 248. Cases come in pairs around a
// limit where there is one, so moving a limit in the reader by one shows up here.
std::vector<HeaderCase> header_cases() {
    std::vector<HeaderCase> cases;
    cases.push_back({.what = "an ordinary image", .shape = fixtures::ImageShape{}, .pe_headers = true,
                     .sections = true});
    {
        fixtures::ImageShape s;
        s.e_lfanew = 0x7F000;  // nothing at the field's position
        cases.push_back({.what = "a DOS program without PE headers", .shape = s, .pe_headers = false,
                         .sections = false});
    }
    {
        fixtures::ImageShape s;
        // The lower half of 0x30080 is 0x0080, which is where pe_offset puts the headers. A reader
        // using all 32 bits would look at 0x30080 and find no signature.
        s.e_lfanew = 0x30080;
        s.pe_offset = 0x80;
        cases.push_back({.what = "e_lfanew with a nonzero upper half: its lower half is used", .shape = s,
                         .pe_headers = true, .sections = true});
    }
    {
        fixtures::ImageShape s;
        s.signature[3] = 1;
        cases.push_back({.what = "a signature whose fourth byte is not zero", .shape = s, .pe_headers = false,
                         .sections = false});
    }
    {
        fixtures::ImageShape s;
        s.signature[2] = 'x';
        cases.push_back({.what = "a signature whose third byte is not zero", .shape = s, .pe_headers = false,
                         .sections = false});
    }
    {
        fixtures::ImageShape s;
        s.sections.clear();
        cases.push_back({.what = "no sections", .shape = s, .pe_headers = true, .sections = true});
        // The file ends at 0xF8, while a table would begin at 0x80 + 248 = 0x178. It is still
        // accepted: with no sections there is no entry to read, and the data directories between
        // the two places are not required.
        s.total_size = 0x80 + 24 + 96;  // short of where the (empty) table would begin
        cases.push_back({.what = "no sections, the file ends with the optional header's fields", .shape = s,
                         .pe_headers = true, .sections = true});
    }
    cases.push_back({.what = "20 sections", .shape = with_sections(20), .pe_headers = true, .sections = true});
    cases.push_back({.what = "21 sections", .shape = with_sections(21), .pe_headers = true, .sections = false});
    {
        fixtures::ImageShape s;
        // One byte less than the accepted file above, so the last of the 96 bytes is missing. The
        // file header is still whole, hence the first reader succeeds and only the second fails.
        s.total_size = 0x80 + 24 + 95;
        cases.push_back({.what = "the file ends inside the optional header", .shape = s, .pe_headers = true,
                         .sections = false});
    }
    {
        fixtures::ImageShape s = with_sections(3);
        // Takes away only the last byte of the third entry: a table that is nearly whole must be
        // refused, not filled up with zeros.
        s.total_size = 0x80 + 248 + 3 * 40 - 1;
        cases.push_back({.what = "the file ends inside the section table", .shape = s, .pe_headers = true,
                         .sections = false});
    }
    {
        fixtures::ImageShape s;
        // The file header ends 24 bytes after the signature begins, so its last byte is missing
        // here and already the first reader fails.
        s.total_size = 0x80 + 23;
        cases.push_back({.what = "the file ends inside the file header", .shape = s, .pe_headers = false,
                         .sections = false});
    }
    return cases;
}

TEST(HeaderReader, AcceptsWhatTheCleanerMayExamine) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.what);
        const Bytes image = fixtures::build_image(c.shape);
        const dervane::ByteSource source = dervane::memory_source(image);
        Headers h;
        const bool pe_headers = dervane::read_pe_headers(source, h);
        EXPECT_EQ(pe_headers, c.pe_headers);
        // The second reader works on the headers that the first one has filled in, so it may be
        // called only after a success.
        if (!pe_headers) continue;
        EXPECT_EQ(dervane::read_optional_and_sections(source, h), c.sections);
    }
}

TEST(HeaderReader, SectionTableAtE_lfanewPlus248WhateverSizeOfOptionalHeaderSays) {
    fixtures::ImageShape shape;
    // A reader that trusted this field would look for the table 0x40 bytes too far on. The fixed
    // place comes from 4 bytes of signature, 20 of file header and 0xE0 of optional header: 248 in
    // all.
    shape.size_of_optional_header = 0xE0 + 0x40;
    shape.sections = {fixtures::SectionShape{}, fixtures::SectionShape{}};
    // A marker in the second entry: reading it back proves both where the table starts and the
    // step from one entry to the next.
    shape.sections[1].virtual_size = 0x1234;
    const Bytes image = fixtures::build_image(shape);
    Headers h;
    const dervane::ByteSource source = dervane::memory_source(image);
    ASSERT_TRUE(dervane::read_pe_headers(source, h) && dervane::read_optional_and_sections(source, h));
    EXPECT_EQ(h.number_of_sections(), 2u);
    EXPECT_EQ(h.section_u32(1, pe::sh_virtual_size), 0x1234u);
    // Entries past NumberOfSections are zero.
    for (std::size_t i = 2 * pe::section_header_size; i < h.section_table.size(); ++i) ASSERT_EQ(h.section_table[i], 0);
}

// ---- planner on the real programs --------------------------------------------------------

struct HostCase {
    const char* host;
    // Section indices in rising order, the order in which the planner lists fragments. An empty
    // list leaves only the header piece and the gap.
    std::vector<unsigned> fragments;
};

TEST(Planner, RestoresEveryRealProgramByteForByte) {
    const HostCase cases[] = {
        {.host = "console", .fragments = {}},
        {.host = "console", .fragments = {1}},
        {.host = "sections", .fragments = {}},
        {.host = "sections", .fragments = {0}},
        {.host = "sections", .fragments = {1, 3, 4}},
        {.host = "sections", .fragments = {0, 1, 2, 3}},
        {.host = "gui", .fragments = {0, 2}},
    };
    bool any = false;
    for (const HostCase& c : cases) {
        const Bytes clean = dervane_test::host(c.host);
        // A host that was not built is passed over without failing; only when none is there does
        // the test report itself as skipped, so that a run which checked nothing does not look
        // like a pass.
        if (clean.empty()) continue;
        any = true;
        for (int sequence : {0, 1}) {
            SCOPED_TRACE(std::string(c.host) + " fragments " + std::to_string(c.fragments.size()) + " sequence " +
                         std::to_string(sequence));
            fixtures::InfectionShape shape;
            shape.sequence = sequence;
            shape.fragment_sections = c.fragments;
            fixtures::InfectionResult layout;
            // The layout tells where the infection put its pieces. The plan is checked against it,
            // so a wrong region is named directly and not only seen as a difference in the cleaned
            // bytes.
            const Bytes image = dervane_test::infected(clean, shape, &layout);
            ASSERT_FALSE(image.empty());
            CleaningPlan plan;
            ASSERT_EQ(dervane::plan_cleaning(image, plan), PlanError::none);
            // Header piece, fragments in table order, gap.
            ASSERT_EQ(plan.regions.size(), c.fragments.size() + 2);
            EXPECT_EQ(plan.regions.front().kind, dervane::RegionKind::header_piece);
            EXPECT_EQ(plan.regions.front().position, layout.virus_entry);
            for (std::size_t k = 0; k < c.fragments.size(); ++k) {
                // Region 0 is the header piece, so fragment k is region k + 1.
                const dervane::Region& r = plan.regions[k + 1];
                EXPECT_EQ(r.section, c.fragments[k]);
                EXPECT_EQ(r.position, layout.fragment_begin[k]);
                EXPECT_EQ(r.length, layout.fragment_size[k]);
            }
            EXPECT_EQ(plan.regions.back().kind, dervane::RegionKind::gap);
            // The plan must carry the entry point from before the infection; apply_cleaning works
            // from the plan, and the comparison with the clean program below also covers the
            // header fields it restores.
            EXPECT_EQ(plan.restored_entry_point, layout.original_entry_point);
            // Cleaning changes the bytes in place, so it gets a copy.
            Bytes cleaned = image;
            ASSERT_TRUE(dervane::apply_cleaning(cleaned, plan));
            EXPECT_TRUE(cleaned == clean) << "the cleaned image differs from the program";
        }
    }
    if (!any) GTEST_SKIP() << "the mingw hosts are missing";
}

// ---- a section that was exactly full before the infection ---------------------------------

// Two fragment sections and a third that was exactly full before the
// infection (VirtualSize = SizeOfRawData, so it looks like a fragment
// section too), placed after, between or before them. Its raw data is the
// program's own, every byte of it. The table's slot for the second fragment
// names an address, which only its own section fits; the first slot is a
// size, which any section larger than it fits, so a full section that can
// take it in front of the second fragment section leaves two choices that
// the table cannot tell apart: the cleaning is refused. Below the table lie
// zero bytes or random ones.
enum class FullAt { after, between, before };

struct FullCase {
    const char* what;
    FullAt at;
    bool small;        // the full section is too small to take the first fragment
    bool random_fill;  // random bytes below the table
    bool decided;      // the table decides: cleaned byte for byte; else refused
};

// The same program before and after the infection. Both are empty if the infection could not be
// made, which callers must check before planning.
struct FullSectionImage {
    Bytes clean;
    Bytes infected;
};

// Infects first and makes the third section full afterwards, in both images alike. Apart from the
// random fill, the two then differ only by what the infection did, so a right cleaning must give
// back `clean` exactly.
FullSectionImage full_section_image(const FullCase& c) {
    // The full one at index `full`; the others take the fragments.
    const unsigned full = c.at == FullAt::after ? 2 : c.at == FullAt::between ? 1 : 0;
    fixtures::ImageShape shape;
    shape.sections.clear();
    for (unsigned i = 0; i < 3; ++i) {
        fixtures::SectionShape s;
        s.name = ".s" + std::to_string(i);
        s.virtual_address = 0x1000 * (i + 1);
        s.virtual_size = 0x80;
        // Each section has a fill of its own (0xC0, 0xC1, 0xC2), so bytes zeroed in the wrong
        // section show up in the comparison.
        s.fill = static_cast<std::uint8_t>(0xC0 + i);
        if (i == full) {
            // After the others it sits at a multiple of 64 KiB: a zero slot
            // read for it gives it a VirtualSize of 0.
            if (c.at == FullAt::after) s.virtual_address = 0x10000;
            // The size decides whether the first slot could belong to this section: 0x100 is too
            // small for the first fragment, 0x200 can take it. In front of the second fragment
            // section, the latter leaves the choice open.
            s.size_of_raw_data = c.small ? 0x100 : 0x200;
            // One below the raw size (0x1FF of 0x200), so the section is not yet a fragment
            // section by the test of find_fragment_section while the infection is made.
            s.virtual_size = s.size_of_raw_data - 1;  // full once infected, see below
        }
        shape.sections.push_back(s);
    }
    FullSectionImage out;
    Bytes image = fixtures::build_image(shape);
    fixtures::InfectionShape infection;
    for (unsigned i = 0; i < 3; ++i)
        if (i != full) infection.fragment_sections.push_back(i);
    fixtures::InfectionResult layout;
    out.infected = dervane_test::infected(image, infection, &layout);
    if (out.infected.empty()) return out;
    // The full section's last byte and its VirtualSize, in both.
    const std::size_t header = layout.pe_offset + pe::section_table_offset + full * pe::section_header_size;
    // Read from the built image, so that the patch follows the sizes and places that are really in
    // the file.
    const std::uint32_t raw = pe::get_u32(image.data() + header + pe::sh_size_of_raw_data);
    // The file position of the section's last raw byte: for raw data at P with size 0x200 it is P
    // + 0x1FF. It lay past the VirtualSize of the build, so it gets the section's fill to count as
    // program data.
    const std::uint32_t last = pe::get_u32(image.data() + header + pe::sh_pointer_to_raw_data) + raw - 1;
    for (Bytes* b : {&image, &out.infected}) {
        pe::put_u32(b->data() + header + pe::sh_virtual_size, raw);
        (*b)[last] = shape.sections[full].fill;
    }
    // Only the infected image gets these bytes. The clean one keeps what it had there, so the
    // comparison after the cleaning also proves that the gap is restored. They also try whether
    // the planner takes stray values below the table for further slots.
    if (c.random_fill) {
        // Below the two slots of the table, down to the end of the section table.
        const std::size_t table_end = layout.pe_offset + pe::section_table_offset + 3 * pe::section_header_size;
        // A fixed start value gives the same bytes on every run, so a failure can be repeated. The
        // upper bits are taken because the lowest bits of such a generator repeat after a few
        // steps.
        std::uint32_t state = 0x2545F491u;
        // The table grows down from the entry code. The bound leaves out the room for two
        // fragments, so the real slots stay intact; overwriting them would change the case itself.
        for (std::size_t at = table_end; at < layout.virus_entry - cih::fragment_table_room(2); ++at) {
            state = state * 1103515245u + 12345u;
            out.infected[at] = static_cast<std::uint8_t>(state >> 16);
        }
    }
    out.clean = std::move(image);
    return out;
}

TEST(Planner, ASectionThatWasFullIsTakenForAFragmentSectionOnlyWhereTheTableSaysSo) {
    const FullCase cases[] = {
        {.what = "after, zero below the table", .at = FullAt::after, .small = false, .random_fill = false,
         .decided = true},
        {.what = "after, random bytes below the table", .at = FullAt::after, .small = false, .random_fill = true,
         .decided = true},
        {.what = "after, small", .at = FullAt::after, .small = true, .random_fill = false, .decided = true},
        {.what = "between", .at = FullAt::between, .small = false, .random_fill = false, .decided = false},
        {.what = "between, random bytes below the table", .at = FullAt::between, .small = false, .random_fill = true,
         .decided = false},
        {.what = "between, too small for the first fragment", .at = FullAt::between, .small = true,
         .random_fill = false, .decided = true},
        {.what = "between, too small, random bytes below the table", .at = FullAt::between, .small = true,
         .random_fill = true, .decided = true},
        {.what = "before", .at = FullAt::before, .small = false, .random_fill = false, .decided = false},
        {.what = "before, too small for the first fragment", .at = FullAt::before, .small = true, .random_fill = false,
         .decided = true},
        {.what = "before, too small, random bytes below the table", .at = FullAt::before, .small = true,
         .random_fill = true, .decided = true},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FullSectionImage image = full_section_image(c);
        ASSERT_FALSE(image.infected.empty());
        CleaningPlan plan;
        // Error names are compared below instead of the bare values, so that a failure prints
        // which check answered.
        const PlanError e = dervane::plan_cleaning(image.infected, plan);
        // A refused case ends here: its plan must not be applied.
        if (!c.decided) {
            EXPECT_EQ(dervane::plan_error_name(e), dervane::plan_error_name(PlanError::fragment_choice));
            continue;
        }
        ASSERT_EQ(dervane::plan_error_name(e), dervane::plan_error_name(PlanError::none));
        Bytes cleaned = image.infected;
        ASSERT_TRUE(dervane::apply_cleaning(cleaned, plan));
        EXPECT_EQ(cleaned, image.clean) << "not the program as it was";
    }
}

// The same through the program: the file the table decides is cleaned to
// the program as it was; the one it does not decide is said as not cleaned
// and left as it was.
TEST(Planner, ACleaningRunOnlyRemovesWhatTheTableDecides) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    // The fields are given in the order what, at, small, random_fill, decided. The last is not
    // read when the image is built; it only records what is expected.
    const FullSectionImage after = full_section_image({"after", FullAt::after, false, false, true});
    const FullSectionImage before = full_section_image({"before", FullAt::before, false, false, false});
    testsupport::write_bytes(t / "tree/AFTER.EXE", after.infected);
    testsupport::write_bytes(t / "tree/BEFORE.EXE", before.infected);
    dervane_test::Run run;
    run.args = {"tree", "/AUTOCLEAN"};
    run.cwd = t.path();
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    // Each text begins with a blank and one more is put between name and text, so the expected
    // line has two blanks after the name.
    for (const auto& [name, said] : {std::pair<std::string, std::string>{"tree/AFTER.EXE", " Win95.CIH v1.x Virus Removed successfully "},
                                     {"tree/BEFORE.EXE", " Win95.CIH virus could not be removed "}}) {
        const std::string shown = dervane_test::shown(name);
        EXPECT_EQ(dervane_test::file_line(r.out, shown), shown + " " + said) << r.out;
    }
    EXPECT_TRUE(testsupport::read_bytes(t / "tree/AFTER.EXE") == after.clean);
    // Compared with the infected image, not the clean one: a refusal must leave no partial write
    // behind.
    EXPECT_TRUE(testsupport::read_bytes(t / "tree/BEFORE.EXE") == before.infected);
}

// ---- version texts -------------------------------------------------------------------------

struct VersionCase {
    const char* what;
    // Each text has its place: -1 for the header piece or the number of the fragment, then an
    // offset. The number counts fragments, not sections: with fragment sections 0 and 2, fragment
    // 1 lies in section 2.
    std::vector<fixtures::InfectionShape::Text> texts;
    // The expected values follow the order v1.2, v1.3, v1.4 as 0, 1, 2.
    int version;  // index in version_texts, -1 none
};

// Regions come first, texts second: v1.4 in the header piece wins over v1.2 in a fragment, giving
// 2. Within one region the order of texts counts, so v1.2 at 0x180 wins over v1.3 at 0x100, giving
// 0.
TEST(Planner, NamesTheFirstVersionTextInZeroingOrder) {
    const VersionCase cases[] = {
        {.what = "none", .texts = {}, .version = -1},
        {.what = "in the header piece", .texts = {{"CIH v1.3", -1, 0x100}}, .version = 1},
        {.what = "in the first fragment", .texts = {{"CIH v1.4", 0, 0x10}}, .version = 2},
        {.what = "in the second fragment", .texts = {{"CIH v1.2", 1, 0x20}}, .version = 0},
        {.what = "two in one region: tried in text order, not by place",
         .texts = {{"CIH v1.3", -1, 0x100}, {"CIH v1.2", -1, 0x180}}, .version = 0},
        {.what = "the header piece before a fragment", .texts = {{"CIH v1.4", -1, 0x100}, {"CIH v1.2", 0, 0x10}},
         .version = 2},
        {.what = "the first fragment before the second", .texts = {{"CIH v1.3", 0, 0x10}, {"CIH v1.2", 1, 0x10}},
         .version = 1},
    };
    const Bytes clean = dervane_test::synthetic(3);
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::InfectionShape shape;
        shape.fragment_sections = {0, 2};
        shape.texts = c.texts;
        const Bytes image = dervane_test::infected(clean, shape);
        ASSERT_FALSE(image.empty());
        CleaningPlan plan;
        ASSERT_EQ(dervane::plan_cleaning(image, plan), PlanError::none);
        EXPECT_EQ(plan.version, c.version);
    }
}

// Each region has to be searched by itself, up to its own length. The first text has 4 of its 8
// bytes inside the header piece, the second has 3 inside the fragment. Finding either would mean
// that bytes of the program were read as part of a region. The plan itself still succeeds, with
// version -1.
TEST(Planner, AVersionTextRunningPastARegionsEndIsNotFound) {
    const Bytes clean = dervane_test::synthetic(3);
    fixtures::InfectionShape shape;
    shape.fragment_sections = {0};
    fixtures::InfectionResult layout;
    Bytes image = dervane_test::infected(clean, shape, &layout);
    ASSERT_FALSE(image.empty());
    // Across the end of the header piece into the raw data of section 0.
    std::memcpy(image.data() + layout.header_piece_end - 4, "CIH v1.2", 8);
    // Across the end of the fragment of section 0 into what follows it.
    std::memcpy(image.data() + layout.fragment_begin[0] + layout.fragment_size[0] - 3, "CIH v1.3", 8);
    CleaningPlan plan;
    ASSERT_EQ(dervane::plan_cleaning(image, plan), PlanError::none);
    EXPECT_EQ(plan.version, -1);
}

// ---- the checks before anything is written ---------------------------------------------------

struct Patched {
    Bytes image;
    // Describes the image as it was infected. The setters below do not update it, so a patch can
    // still work out places from it after changing a header field.
    fixtures::InfectionResult layout;
    std::uint32_t pe = 0;
    std::uint32_t section(unsigned i, std::size_t field) const {
        return pe::get_u32(image.data() + pe + pe::section_table_offset + i * pe::section_header_size + field);
    }
    void set_section(unsigned i, std::size_t field, std::uint32_t v) {
        pe::put_u32(image.data() + pe + pe::section_table_offset + i * pe::section_header_size + field, v);
    }
    void set_optional(std::size_t field, std::uint32_t v) {
        pe::put_u32(image.data() + pe + pe::optional_header_offset + field, v);
    }
    void set_u16(std::uint32_t at, std::uint16_t v) { pe::put_u16(image.data() + at, v); }
    // Moves the entry code (and the saved entry point after it) to another place.
    void move_entry(std::uint32_t to) {
        // The code stays at its old place as well; only AddressOfEntryPoint decides which copy the
        // planner examines. 98 bytes are 94 up to the saved entry point plus its 4.
        const std::uint32_t from = layout.virus_entry;
        // One case moves the entry to header_piece_end + 0xFF00, which may lie past the file, so
        // the image grows with zeros. There the header piece length is -0xFF00, whose lower 16
        // bits read as 0x100: a plausible length for a wrong place.
        if (image.size() < to + 98u) image.resize(to + 98u, 0);
        // memmove, because a move of less than 98 bytes makes the two ranges overlap.
        std::memmove(image.data() + to, image.data() + from, 98);
        set_optional(pe::oh_address_of_entry_point, to);
    }
    void set_u32(std::uint32_t at, std::uint32_t v) { pe::put_u32(image.data() + at, v); }
};

// Returns an image that has not been patched yet. It is empty if the infection failed, so test it
// before calling a patch, whose setters write without checking bounds.
Patched infected_synthetic(std::vector<unsigned> fragments) {
    Patched p;
    fixtures::InfectionShape shape;
    shape.fragment_sections = std::move(fragments);
    p.image = dervane_test::infected(dervane_test::synthetic(3), shape, &p.layout);
    p.pe = p.layout.pe_offset;
    return p;
}

struct CheckCase {
    const char* what;
    std::vector<unsigned> fragments;
    // A plain function pointer: the lambdas of the table capture nothing and take what they need
    // from the Patched they are given.
    void (*patch)(Patched&);
    PlanError expected;
};

// The saved entry point stands at the entry code + 94 and includes ImageBase: 0x3FFFF0 - 0x400000
// wraps to 0xFFFFFFF0, and 0x480000 gives 0x80000, the first address outside an image of that
// size. The 16-bit slot at entry - 12 holds the first fragment's size; the one at entry - 16 holds
// the lower half of the address where the second begins. The expected error also fixes which check
// answers first when an image breaks several.
const CheckCase check_cases[] = {
    {.what = "a saved entry point below ImageBase (wraps)", .fragments = {0},
     .patch = [](Patched& p) { p.set_u32(p.layout.virus_entry + 94, 0x400000 - 0x10); }, .expected = PlanError::entry_out_of_image},
    {.what = "a restored entry point at SizeOfImage", .fragments = {0},
     .patch = [](Patched& p) { p.set_u32(p.layout.virus_entry + 94, 0x400000 + 0x80000); p.set_optional(pe::oh_size_of_image, 0x80000); },
     .expected = PlanError::entry_out_of_image},
    {.what = "a restored entry point inside the headers", .fragments = {0},
     .patch = [](Patched& p) { p.set_u32(p.layout.virus_entry + 94, 0x400000 + 0x10); }, .expected = PlanError::entry_out_of_image},
    {.what = "a header piece of length 0", .fragments = {},
     .patch = [](Patched& p) { p.set_section(0, pe::sh_pointer_to_raw_data, p.layout.virus_entry); }, .expected = PlanError::header_piece_length},
    {.what = "a header piece longer than 32767 bytes", .fragments = {},
     .patch = [](Patched& p) { p.set_section(0, pe::sh_pointer_to_raw_data, p.layout.virus_entry + 0x8000); }, .expected = PlanError::header_piece_length},
    {.what = "an entry code above section 0 whose 16-bit header piece length is positive", .fragments = {},
     .patch = [](Patched& p) { p.move_entry(p.layout.header_piece_end + 0x10000 - 0x100); }, .expected = PlanError::header_piece_place},
    {.what = "a first fragment larger than its section's VirtualSize", .fragments = {0},
     .patch = [](Patched& p) { p.set_u16(p.layout.virus_entry - 12, static_cast<std::uint16_t>(p.section(0, pe::sh_virtual_size) + 1)); },
     .expected = PlanError::fragment_place},
    {.what = "a first fragment of size 0", .fragments = {0},
     .patch = [](Patched& p) { p.set_u16(p.layout.virus_entry - 12, 0); }, .expected = PlanError::fragment_length},
    // A second slot that fits no section: either section could then be the
    // only fragment section (the other exactly full), and the table cannot
    // tell which.
    {.what = "a second fragment that would leave its section", .fragments = {0, 2},
     .patch = [](Patched& p) {
         // Only the lower half of an address fits in a slot. This one places the fragment 0x10
         // bytes past the end of the section's raw data.
         const auto va = static_cast<std::uint16_t>(p.section(2, pe::sh_virtual_address));
         p.set_u16(p.layout.virus_entry - 16, static_cast<std::uint16_t>(va + p.section(2, pe::sh_size_of_raw_data) + 0x10));
     },
     .expected = PlanError::fragment_choice},
    {.what = "a second fragment whose VirtualSize differed from SizeOfRawData in its upper half", .fragments = {0, 2},
     .patch = [](Patched& p) {
         // Both sizes are set alike, so section 2 still counts as a fragment section. The slot
         // holds only 0xFF00 of the offset, and the upper half is taken from 0x10100, so the
         // result 0x1FF00 lies beyond the section.
         p.set_section(2, pe::sh_size_of_raw_data, 0x10100);
         p.set_section(2, pe::sh_virtual_size, 0x10100);
         const auto va = static_cast<std::uint16_t>(p.section(2, pe::sh_virtual_address));
         p.set_u16(p.layout.virus_entry - 16, static_cast<std::uint16_t>(va + 0xFF00));  // rebuilt: 0x1FF00
     },
     .expected = PlanError::fragment_choice},
    {.what = "a fragment section whose raw data runs past the end of the file", .fragments = {0, 2},
     .patch = [](Patched& p) { p.image.resize(p.layout.fragment_begin[1] + 4); }, .expected = PlanError::outside_file},
    {.what = "two fragment sections over the same raw data", .fragments = {0},
     .patch = [](Patched& p) {
         // Section 1 made a fragment section over the raw data of section 0.
         p.set_section(1, pe::sh_pointer_to_raw_data, p.section(0, pe::sh_pointer_to_raw_data));
         p.set_section(1, pe::sh_size_of_raw_data, p.section(0, pe::sh_size_of_raw_data));
         p.set_section(1, pe::sh_virtual_size, p.section(0, pe::sh_size_of_raw_data));
         const auto va1 = static_cast<std::uint16_t>(p.section(1, pe::sh_virtual_address));
         // Section 1 was not infected, so its slot is written by hand. The fragment starts
         // fragment_size[0] bytes before the end of the raw data, which is where the one of
         // section 0 lies: both cover the same file bytes.
         p.set_u16(p.layout.virus_entry - 16,
                   static_cast<std::uint16_t>(va1 + p.section(0, pe::sh_size_of_raw_data) - p.layout.fragment_size[0]));
     },
     .expected = PlanError::overlap},
    {.what = "an entry code right at the end of the section table (a gap of length 0)", .fragments = {},
     .patch = [](Patched& p) { p.move_entry(p.pe + 248 + 3 * 40); }, .expected = PlanError::gap_length},
    {.what = "an entry code below the end of the section table (the gap wraps)", .fragments = {},
     .patch = [](Patched& p) { p.move_entry(p.pe + 248 + 3 * 40 - 4); }, .expected = PlanError::gap_length},
    {.what = "a fragment section whose raw data lies over the headers", .fragments = {0, 2},
     .patch = [](Patched& p) { p.set_section(2, pe::sh_pointer_to_raw_data, 0x10); }, .expected = PlanError::overlap},
    {.what = "the saved entry point past the end of the file", .fragments = {},
     .patch = [](Patched& p) { p.set_optional(pe::oh_address_of_entry_point, static_cast<std::uint32_t>(p.image.size() - 50)); },
     .expected = PlanError::entry_unreadable},
};

TEST(Planner, RefusesWhatItCouldNotRestore) {
    for (const CheckCase& c : check_cases) {
        SCOPED_TRACE(c.what);
        // A fresh image for each case, since a patch changes it for good.
        Patched p = infected_synthetic(c.fragments);
        ASSERT_FALSE(p.image.empty());
        c.patch(p);
        CleaningPlan plan;
        EXPECT_EQ(dervane::plan_error_name(dervane::plan_cleaning(p.image, plan)), dervane::plan_error_name(c.expected));
    }
}

TEST(Planner, EveryRegionOfAnAcceptedPlanLiesInTheFileApartFromTheHeaders) {
    // A plan is only ever made of regions that pass the checks; the same
    // invariants as the fuzz target asserts, on the real layouts.
    for (std::vector<unsigned> fragments : {std::vector<unsigned>{}, {0}, {0, 1, 2}}) {
        Patched p = infected_synthetic(fragments);
        CleaningPlan plan;
        ASSERT_EQ(dervane::plan_cleaning(p.image, plan), PlanError::none);
        // Taken from the headers as they were before the cleaning, so it is the end of the table
        // in the infected file.
        const std::uint64_t headers_end = plan.old_headers.section_table_end();
        for (const dervane::Region& r : plan.regions) {
            EXPECT_GE(r.position, headers_end);
            // Added in 64 bits, so that a position and length near 4 GiB cannot wrap round and
            // pass as a small sum.
            EXPECT_LE(std::uint64_t{r.position} + r.length, p.image.size());
            EXPECT_EQ(r.old_bytes.size(), r.length);
            // The plan keeps the bytes each region holds before it is cleaned, so they must match
            // the image, which planning has left as it was.
            EXPECT_EQ(0, std::memcmp(r.old_bytes.data(), p.image.data() + r.position, r.length));
        }
    }
}

}  // namespace
