// The PE32 layout as the builder writes it and as the tools read it back, and
// the infection layout that infect() applies: every field and byte where the
// layout puts it, and a cleaning done the way the cleaner reads the layout
// giving back the original image byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pe/infection_layout.h"
#include "pe/pe_image.h"
#include "fixtures/pe_builder.h"
#include "support/temp_files.h"

using fixtures::Bytes;
using fixtures::ImageShape;
using fixtures::InfectionResult;
using fixtures::InfectionShape;
using fixtures::SectionShape;

namespace {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

std::uint16_t u16(const Bytes& b, std::uint64_t at) {
    std::uint16_t v = 0;
    EXPECT_TRUE(pe::read_u16(b, static_cast<std::size_t>(at), v)) << "u16 at " << at << " outside the image";
    return v;
}
std::uint32_t u32(const Bytes& b, std::uint64_t at) {
    std::uint32_t v = 0;
    EXPECT_TRUE(pe::read_u32(b, static_cast<std::size_t>(at), v)) << "u32 at " << at << " outside the image";
    return v;
}

struct SectionView {
    std::uint32_t virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data, characteristics;
    std::string name;
};

// Headers read back the way the tools read them: the cleaner at the lower half of
// e_lfanew, the scanner at the whole of it.
struct View {
    std::uint32_t e_lfanew = 0;
    std::uint32_t pe = 0;
    std::uint16_t sections = 0;
    std::uint32_t entry = 0, image_base = 0, size_of_headers = 0;
    std::vector<SectionView> table;
};

View view(const Bytes& b, std::uint32_t pe_at) {
    View v;
    v.e_lfanew = u32(b, pe::e_lfanew_offset);
    v.pe = pe_at;
    v.sections = u16(b, pe_at + pe::file_header_offset + pe::fh_number_of_sections);
    const std::uint64_t oh = pe_at + pe::optional_header_offset;
    v.entry = u32(b, oh + pe::oh_address_of_entry_point);
    v.image_base = u32(b, oh + pe::oh_image_base);
    v.size_of_headers = u32(b, oh + pe::oh_size_of_headers);
    for (unsigned i = 0; i < v.sections && pe::section_table_end(pe_at, i + 1) <= b.size(); ++i) {
        const std::uint64_t sh = pe_at + pe::section_table_offset + pe::section_header_size * i;
        SectionView s{u32(b, sh + pe::sh_virtual_size), u32(b, sh + pe::sh_virtual_address),
                      u32(b, sh + pe::sh_size_of_raw_data), u32(b, sh + pe::sh_pointer_to_raw_data),
                      u32(b, sh + pe::sh_characteristics),
                      std::string(reinterpret_cast<const char*>(b.data() + sh), 8)};
        s.name = s.name.substr(0, s.name.find('\0'));
        v.table.push_back(s);
    }
    return v;
}

std::vector<SectionShape> sections(unsigned n) { return fixtures::numbered_sections(n, 0x80, 0x10, 0x10); }

// ---- the entry sequences -------------------------------------------------------

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

TEST(EntrySequences, UnmaskToTheEntryCodeTheToolsLookFor) {
    // Known by their hashes only, so that no clear copy stands in the source.
    const std::uint64_t expected[cih::entry_sequence_count] = {0xe3bb7e7e1446ba6bull, 0xe9cbb41f829ac9f3ull};
    cih::EntrySequence a, b;
    cih::unmask_entry_sequence(0, a);
    cih::unmask_entry_sequence(1, b);
    EXPECT_EQ(fnv1a(a.data(), a.size()), expected[0]);
    EXPECT_EQ(fnv1a(b.data(), b.size()), expected[1]);
    for (std::size_t i = 0; i < cih::entry_sequence_size; ++i) {
        if (i == 5) {
            EXPECT_EQ(a[i], 0x33);
            EXPECT_EQ(b[i], 0x2B);
        } else {
            EXPECT_EQ(a[i], b[i]) << i;
        }
    }
    cih::wipe_sequence(a);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0; }));
    cih::wipe_sequence(b);
}

// ---- build_image read back field by field -----------------------------------

struct ImageCase {
    const char* name;
    ImageShape shape;
    std::uint32_t pe_at;              // where the headers must stand
    std::uint16_t declared_sections;  // NumberOfSections in the file header
    std::uint64_t min_size;           // the file is at least this long
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

ImageShape with(std::function<void(ImageShape&)> change) {
    ImageShape s;
    change(s);
    return s;
}

std::vector<ImageCase> image_cases() {
    return {
        {.name = "default", .shape = ImageShape{}, .pe_at = 0x80, .declared_sections = 1, .min_size = 0x600},
        {.name = "zm_magic", .shape = with([](ImageShape& s) { s.magic0 = 'Z'; s.magic1 = 'M'; }), .pe_at = 0x80,
         .declared_sections = 1, .min_size = 0x600},
        {.name = "relocations", .shape = with([](ImageShape& s) { s.e_crlc = 3; s.e_lfarlc = 63; }), .pe_at = 0x80,
         .declared_sections = 1, .min_size = 0x600},
        {.name = "lfanew_upper_half_headers_at_lower",
         .shape = with([](ImageShape& s) { s.e_lfanew = 0x00010080; s.pe_offset = 0x80; }), .pe_at = 0x80, .declared_sections = 1, .min_size = 0x600},
        {.name = "lfanew_upper_half_headers_at_whole", .shape = with([](ImageShape& s) { s.e_lfanew = 0x00010080; }),
         .pe_at = 0x00010080, .declared_sections = 1,
         .min_size = 0x00010080 + 248 + 40},
        {.name = "no_sections", .shape = with([](ImageShape& s) { s.sections.clear(); }), .pe_at = 0x80,
         .declared_sections = 0, .min_size = 0x400},
        {.name = "twenty_sections",
         .shape = with([](ImageShape& s) { s.sections = sections(20); s.size_of_headers = 0x600; }), .pe_at = 0x80,
         .declared_sections = 20,
         .min_size = 0x600 + 20 * 0x200},
        {.name = "twenty_one_sections",
         .shape = with([](ImageShape& s) { s.sections = sections(21); s.size_of_headers = 0x600; }), .pe_at = 0x80,
         .declared_sections = 21, .min_size = 0x600 + 21 * 0x200},
        // The table grows past SizeOfHeaders: raw data must start after it.
        {.name = "table_beyond_headers", .shape = with([](ImageShape& s) { s.sections = sections(21); }),
         .pe_at = 0x80, .declared_sections = 21,
         .min_size = 0x600 + 21 * 0x200},
        {.name = "declared_count_differs",
         .shape = with([](ImageShape& s) { s.sections = sections(2); s.number_of_sections = 21; }), .pe_at = 0x80,
         .declared_sections = 21, .min_size = 0x800},
        {.name = "odd_optional_header_size", .shape = with([](ImageShape& s) { s.size_of_optional_header = 0xF0; }),
         .pe_at = 0x80, .declared_sections = 1, .min_size = 0x600},
        {.name = "signature_third_byte", .shape = with([](ImageShape& s) { s.signature[2] = 1; }), .pe_at = 0x80,
         .declared_sections = 1, .min_size = 0x600},
        {.name = "explicit_addresses", .shape = with([](ImageShape& s) {
             s.sections = sections(2);
             s.sections[1].virtual_address = 0x8000;
             s.sections[1].pointer_to_raw_data = 0x1000;
         }), .pe_at = 0x80, .declared_sections = 2, .min_size = 0x1200},
    };
}

class ImageLayout : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageLayout, FieldsReadBackWhereTheLayoutPutsThem) {
    const ImageCase& c = GetParam();
    const Bytes b = fixtures::build_image(c.shape);
    ASSERT_GE(b.size(), c.min_size);

    EXPECT_EQ(b[0], c.shape.magic0);
    EXPECT_EQ(b[1], c.shape.magic1);
    EXPECT_EQ(u16(b, pe::e_crlc_offset), c.shape.e_crlc);
    EXPECT_EQ(u16(b, pe::e_lfarlc_offset), c.shape.e_lfarlc);
    EXPECT_EQ(u32(b, pe::e_lfanew_offset), c.shape.e_lfanew);
    EXPECT_EQ(0, std::memcmp(b.data() + c.pe_at, c.shape.signature, 4));

    const View v = view(b, c.pe_at);
    EXPECT_EQ(v.sections, c.declared_sections);
    EXPECT_EQ(u16(b, c.pe_at + pe::file_header_offset + pe::fh_machine), 0x14C);
    EXPECT_EQ(u16(b, c.pe_at + pe::file_header_offset + pe::fh_size_of_optional_header),
              c.shape.size_of_optional_header);
    EXPECT_EQ(u16(b, c.pe_at + pe::optional_header_offset + pe::oh_magic), 0x10B);
    EXPECT_EQ(v.entry, c.shape.address_of_entry_point);
    EXPECT_EQ(v.image_base, c.shape.image_base);
    EXPECT_EQ(v.size_of_headers, c.shape.size_of_headers);
    EXPECT_EQ(u32(b, c.pe_at + pe::optional_header_offset + pe::oh_number_of_rva_and_sizes), 16u);

    // The table stands at e_lfanew + 248 whatever SizeOfOptionalHeader says;
    // raw data lies after it, in table order, without overlap.
    const std::uint64_t table_end = pe::section_table_end(c.pe_at, c.shape.sections.size());
    std::uint64_t raw_floor = std::max<std::uint64_t>(table_end, c.shape.size_of_headers);
    std::uint64_t va_floor = 0x1000;
    const std::size_t described = std::min<std::size_t>(c.shape.sections.size(), c.declared_sections);
    ASSERT_GE(v.table.size(), described);
    for (std::size_t i = 0; i < described; ++i) {
        SCOPED_TRACE("section " + std::to_string(i));
        const SectionShape& s = c.shape.sections[i];
        const SectionView& got = v.table[i];
        EXPECT_EQ(got.name, s.name);
        EXPECT_EQ(got.virtual_size, s.virtual_size);
        EXPECT_EQ(got.size_of_raw_data, s.size_of_raw_data);
        EXPECT_EQ(got.characteristics, s.characteristics);
        if (s.virtual_address) {
            EXPECT_EQ(got.virtual_address, s.virtual_address);
        }
        EXPECT_EQ(got.virtual_address % 0x1000, 0u);
        EXPECT_GE(got.virtual_address, va_floor);
        va_floor = got.virtual_address + std::max(got.virtual_size, got.size_of_raw_data);
        if (s.pointer_to_raw_data) {
            EXPECT_EQ(got.pointer_to_raw_data, s.pointer_to_raw_data);
        }
        EXPECT_GE(got.pointer_to_raw_data, raw_floor);
        raw_floor = got.pointer_to_raw_data + got.size_of_raw_data;
        ASSERT_LE(raw_floor, b.size());
        const auto raw = b.begin() + got.pointer_to_raw_data;
        EXPECT_TRUE(std::all_of(raw, raw + std::min(s.virtual_size, s.size_of_raw_data),
                                [&](std::uint8_t x) { return x == s.fill; }));
        EXPECT_TRUE(std::all_of(raw + std::min(s.virtual_size, s.size_of_raw_data), raw + s.size_of_raw_data,
                                [](std::uint8_t x) { return x == 0; }))
            << "slack must be zero";
    }
    // The area after the table up to SizeOfHeaders is free for the virus to use.
    if (table_end < c.shape.size_of_headers) {
        EXPECT_TRUE(std::all_of(b.begin() + static_cast<std::ptrdiff_t>(table_end),
                                b.begin() + c.shape.size_of_headers, [](std::uint8_t x) { return x == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Builder, ImageLayout, ::testing::ValuesIn(image_cases()), case_name<ImageCase>);

TEST(ImageLayout, TotalSizeCutsOrPads) {
    ImageShape shape;
    shape.total_size = 0x90;  // ends inside the optional header
    Bytes cut = fixtures::build_image(shape);
    ASSERT_EQ(cut.size(), 0x90u);
    EXPECT_EQ(0, std::memcmp(cut.data() + 0x80, "PE\0\0", 4));
    EXPECT_EQ(u16(cut, 0x80 + 4 + pe::fh_number_of_sections), 1);

    shape.total_size = 0x2000;
    EXPECT_EQ(fixtures::build_image(shape).size(), 0x2000u);
}

TEST(ImageLayout, HugeLfanewLeavesTheHeadersOut) {
    ImageShape shape;
    shape.e_lfanew = 0xFFFFFFF0u;
    const Bytes b = fixtures::build_image(shape);
    EXPECT_LT(b.size(), 0x10000u);
    EXPECT_EQ(u32(b, pe::e_lfanew_offset), 0xFFFFFFF0u);
}

// ---- the cleaner's reading of the layout, as a reference --------------------

// Undoes an infection the way the cleaner reads the layout: 16-bit header-piece
// and gap lengths, the first fragment's size at virus_entry - 12, the further
// fragments' start addresses at virus_entry - 16 - 8k, VirtualSize rebuilt in
// its lower half. Every region is checked to lie inside the image.
bool clean_like_the_cleaner(Bytes& b) {
    if (b.size() < 64) return false;
    const std::uint32_t pe_at = u16(b, pe::e_lfanew_offset);
    if (pe::section_table_end(pe_at, 0) > b.size()) return false;
    const std::uint16_t n = u16(b, pe_at + pe::file_header_offset + pe::fh_number_of_sections);
    if (n > pe::max_sections || pe::section_table_end(pe_at, n) > b.size() || n == 0) return false;
    const std::uint64_t oh = pe_at + pe::optional_header_offset;
    const std::uint32_t ve = u32(b, oh + pe::oh_address_of_entry_point);
    const std::uint32_t base = u32(b, oh + pe::oh_image_base);
    auto sh = [&](unsigned i) { return pe_at + pe::section_table_offset + pe::section_header_size * i; };
    auto zero = [&](std::uint64_t at, std::int32_t len) {
        if (len <= 0 || at + static_cast<std::uint32_t>(len) > b.size()) return false;
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), len, 0);
        return true;
    };
    if (ve + cih::saved_entry_va_end > b.size() || ve < cih::fragment_address_back) return false;
    const std::uint32_t saved = u32(b, ve + cih::saved_entry_va_offset);
    // The fragment table is read whole before any region is zeroed.
    std::vector<unsigned> frag;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint32_t vs = u32(b, sh(i) + pe::sh_virtual_size), srd = u32(b, sh(i) + pe::sh_size_of_raw_data);
        if (srd != 0 && vs == srd) frag.push_back(i);
    }
    std::vector<std::uint16_t> table;
    for (std::size_t k = 0; k < frag.size(); ++k)
        table.push_back(k == 0 ? u16(b, ve - cih::first_fragment_size_back)
                               : u16(b, ve - cih::fragment_address_back - cih::fragment_address_stride * (k - 1)));

    pe::put_u32(b.data() + oh + pe::oh_address_of_entry_point, saved - base);
    const std::uint32_t prd0 = u32(b, sh(0) + pe::sh_pointer_to_raw_data);
    if (!zero(ve, static_cast<std::int16_t>(static_cast<std::uint16_t>(prd0 - ve)))) return false;
    for (std::size_t k = 0; k < frag.size(); ++k) {
        const unsigned i = frag[k];
        std::uint32_t vs = u32(b, sh(i) + pe::sh_virtual_size);
        const std::uint32_t va = u32(b, sh(i) + pe::sh_virtual_address);
        const std::uint32_t srd = u32(b, sh(i) + pe::sh_size_of_raw_data);
        const std::uint32_t prd = u32(b, sh(i) + pe::sh_pointer_to_raw_data);
        std::int32_t len;
        if (k == 0) {
            vs -= table[0];
            len = static_cast<std::int16_t>(table[0]);
        } else {
            const auto w = static_cast<std::uint16_t>(table[k] - static_cast<std::uint16_t>(va));
            vs = (vs & 0xFFFF0000u) | w;
            len = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(srd) - w));
        }
        if (vs > srd || prd + vs + static_cast<std::uint32_t>(std::max(len, 0)) > prd + srd) return false;
        pe::put_u32(b.data() + sh(i) + pe::sh_virtual_size, vs);
        if (!zero(std::uint64_t{prd} + vs, len)) return false;
    }
    const std::uint64_t table_end = pe::section_table_end(pe_at, n);
    return zero(table_end, static_cast<std::int16_t>(static_cast<std::uint16_t>(ve - table_end)));
}

bool entry_code_matches(const Bytes& b, std::uint32_t at, int which, std::size_t length) {
    cih::EntrySequence seq;
    cih::unmask_entry_sequence(static_cast<std::size_t>(which), seq);
    const bool same = at + length <= b.size() && std::equal(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(length),
                                                            b.begin() + at);
    cih::wipe_sequence(seq);
    return same;
}

bool nonzero(const Bytes& b, std::uint64_t from, std::uint64_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t x) { return x != 0; });
}

// Every field and byte that the infection must have set, and nothing else changed.
void expect_infection_layout(const Bytes& clean, const Bytes& b, const InfectionShape& shape,
                             const InfectionResult& r) {
    ASSERT_EQ(b.size(), clean.size());
    const View before = view(clean, r.pe_offset), after = view(b, r.pe_offset);
    const std::uint64_t table_end = pe::section_table_end(r.pe_offset, before.sections);

    EXPECT_EQ(after.entry, r.virus_entry);
    EXPECT_EQ(r.original_entry_point, before.entry);
    EXPECT_EQ(r.header_piece_end, before.table[0].pointer_to_raw_data);
    EXPECT_GE(r.virus_entry, table_end + cih::fragment_table_room(static_cast<std::uint32_t>(shape.fragment_sections.size())));
    EXPECT_LE(r.virus_entry + cih::saved_entry_va_end, r.header_piece_end);
    // Both tools' views of the entry code: all 20 bytes, and the first 16 within SizeOfHeaders.
    EXPECT_TRUE(entry_code_matches(b, r.virus_entry, shape.sequence, cih::entry_sequence_size));
    EXPECT_FALSE(entry_code_matches(b, r.virus_entry, 1 - shape.sequence, cih::entry_sequence_size));
    EXPECT_LT(after.entry, after.size_of_headers);
    EXPECT_EQ(u32(b, r.virus_entry + cih::saved_entry_va_offset), before.entry + before.image_base);
    // Beside the entry code and the saved entry point, the body fills the header piece whole.
    EXPECT_TRUE(nonzero(b, r.virus_entry + cih::entry_sequence_size, r.virus_entry + cih::saved_entry_va_offset));
    EXPECT_TRUE(nonzero(b, r.virus_entry + cih::saved_entry_va_end, r.header_piece_end));

    std::vector<unsigned> order = shape.fragment_sections;
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < before.table.size(); ++i) {
        const bool chosen = std::find(order.begin(), order.end(), i) != order.end();
        const SectionView &s0 = before.table[i], &s1 = after.table[i];
        EXPECT_EQ(s1.virtual_size, chosen ? s0.size_of_raw_data : s0.virtual_size) << "section " << i;
        if (chosen) {
            EXPECT_TRUE(nonzero(b, s0.pointer_to_raw_data + s0.virtual_size, s0.pointer_to_raw_data + s0.size_of_raw_data));
        }
    }
    for (std::size_t k = 0; k < shape.fragment_sections.size(); ++k) {
        const SectionView& s0 = before.table[shape.fragment_sections[k]];
        EXPECT_EQ(r.fragment_begin[k], s0.pointer_to_raw_data + s0.virtual_size);
        EXPECT_EQ(r.fragment_size[k], s0.size_of_raw_data - s0.virtual_size);
    }
    if (!order.empty()) {
        const SectionView& first = before.table[order[0]];
        EXPECT_EQ(u16(b, r.virus_entry - 12), first.size_of_raw_data - first.virtual_size);
    }
    for (std::size_t k = 1; k < order.size(); ++k) {
        const SectionView& s0 = before.table[order[k]];
        EXPECT_EQ(u16(b, r.virus_entry - 16 - 8 * (k - 1)),
                  static_cast<std::uint16_t>(s0.virtual_address + s0.virtual_size));
    }
    for (const InfectionShape::Text& t : shape.texts) {
        const std::uint64_t at = t.region < 0 ? r.virus_entry + t.offset
                                              : r.fragment_begin[static_cast<std::size_t>(t.region)] + t.offset;
        EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                              b.begin() + static_cast<std::ptrdiff_t>(at + t.text.size())),
                  t.text);
    }

    // A cleaning as the cleaner reads the layout gives the original back.
    Bytes cleaned = b;
    ASSERT_TRUE(clean_like_the_cleaner(cleaned));
    EXPECT_TRUE(cleaned == clean) << "cleaning did not restore the image byte for byte";
}

// ---- infect() on synthetic images --------------------------------------------

// Five sections: 0, 1, 3 and 4 have slack; 2 has none (VirtualSize above SizeOfRawData).
ImageShape five_sections() {
    ImageShape shape;
    shape.sections = sections(5);
    shape.sections[2].virtual_size = 0x300;
    shape.sections[4].size_of_raw_data = 0x400;
    shape.address_of_entry_point = 0x1010;
    return shape;
}

struct InfectCase {
    const char* name;
    ImageShape image;
    InfectionShape infection;
};
void PrintTo(const InfectCase& c, std::ostream* os) { *os << c.name; }

InfectionShape infection(std::vector<unsigned> fragments, int sequence = 0,
                        std::vector<InfectionShape::Text> texts = {}) {
    InfectionShape s;
    s.fragment_sections = std::move(fragments);
    s.sequence = sequence;
    s.texts = std::move(texts);
    return s;
}

std::vector<InfectCase> infect_cases() {
    ImageShape wrap = five_sections();
    wrap.image_base = 0xFFFFF000u;  // old entry point + ImageBase wraps modulo 2^32
    ImageShape upper = five_sections();
    upper.e_lfanew = 0x00020080;
    upper.pe_offset = 0x80;
    ImageShape big_headers = five_sections();
    big_headers.size_of_headers = 0x1000;
    InfectionShape at_entry = infection({1});
    at_entry.virus_entry = 0x400 - 98;  // the header piece just holds the saved entry point
    InfectionShape seeded = infection({0, 1, 3, 4});
    seeded.body_seed = 0;
    return {
        {.name = "header_piece_only", .image = five_sections(), .infection = infection({})},
        {.name = "one_fragment", .image = five_sections(), .infection = infection({3})},
        {.name = "fragments_1_3_4", .image = five_sections(), .infection = infection({1, 3, 4})},
        {.name = "every_slack_section_given_out_of_order", .image = five_sections(),
         .infection = infection({4, 0, 3, 1})},
        {.name = "second_sequence", .image = five_sections(), .infection = infection({0, 1}, 1)},
        {.name = "texts_in_header_and_fragments", .image = five_sections(),
         .infection = infection({1, 3, 4}, 0, {{"CIH v1.3", -1, 0x100}, {"CIH v1.2", 2, 0}, {"CIH v1.4", 0, 0x10}})},
        {.name = "text_ends_at_region_end", .image = five_sections(),
         .infection = infection({1}, 0, {{"CIH v1.4", 0, 0x200 - 0x90 - 8}})},
        {.name = "saved_entry_wraps", .image = wrap, .infection = infection({1})},
        {.name = "lfanew_upper_half", .image = upper, .infection = infection({0, 4})},
        {.name = "large_header_area", .image = big_headers, .infection = infection({0, 1, 3, 4})},
        {.name = "explicit_virus_entry", .image = five_sections(), .infection = at_entry},
        {.name = "seed_zero", .image = five_sections(), .infection = seeded},
    };
}

class Infect : public ::testing::TestWithParam<InfectCase> {};

TEST_P(Infect, LaysOutTheVirusAndTheCleaningUndoesIt) {
    const InfectCase& c = GetParam();
    const Bytes clean = fixtures::build_image(c.image);
    Bytes b = clean;
    InfectionResult r;
    ASSERT_TRUE(fixtures::infect(b, c.infection, &r));
    if (c.infection.virus_entry) {
        EXPECT_EQ(r.virus_entry, *c.infection.virus_entry);
    }
    expect_infection_layout(clean, b, c.infection, r);
}

INSTANTIATE_TEST_SUITE_P(Synthetic, Infect, ::testing::ValuesIn(infect_cases()), case_name<InfectCase>);

TEST(Infect, BodySeedChangesTheBodyNotTheLayout) {
    const Bytes clean = fixtures::build_image(five_sections());
    Bytes a = clean, b = clean;
    InfectionShape s = infection({1, 3});
    ASSERT_TRUE(fixtures::infect(a, s));
    s.body_seed = 0x77;
    ASSERT_TRUE(fixtures::infect(b, s));
    EXPECT_NE(a, b);
    ASSERT_TRUE(clean_like_the_cleaner(a));
    ASSERT_TRUE(clean_like_the_cleaner(b));
    EXPECT_EQ(a, b);
}

// ---- infect() refuses what it cannot lay out ---------------------------------

struct RefuseCase {
    const char* name;
    std::function<void(ImageShape&, InfectionShape&)> change;  // before building
    std::function<void(Bytes&)> poke = [](Bytes&) {};      // the bytes after building
};
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefuseCase> refuse_cases() {
    using I = ImageShape&;
    using S = InfectionShape&;
    auto none = [](I, S) {};
    return {
        {.name = "section_without_slack", .change = [](I, S s) { s.fragment_sections = {2}; }},
        {.name = "section_index_outside_table", .change = [](I, S s) { s.fragment_sections = {5}; }},
        {.name = "same_section_twice", .change = [](I, S s) { s.fragment_sections = {1, 1}; }},
        {.name = "other_section_already_full",
         .change = [](I i, S s) { i.sections[3].virtual_size = 0x200; s.fragment_sections = {1}; }},
        {.name = "no_sections", .change = [](I i, S s) { i.sections.clear(); s.fragment_sections = {}; }},
        {.name = "header_area_not_zero", .change = none, .poke = [](Bytes& b) { b[0x3F0] = 0x90; }},
        {.name = "gap_not_zero", .change = none, .poke = [](Bytes& b) { b[0x80 + 248 + 5 * 40] = 1; }},
        {.name = "slack_not_zero", .change = [](I, S s) { s.fragment_sections = {1}; },
         .poke = [](Bytes& b) { b[0x600 + 0x1FF] = 1; }},
        {.name = "slack_longer_than_a_region",
         .change = [](I i, S s) { i.sections[4].size_of_raw_data = 0x8200; s.fragment_sections = {4}; }},
        {.name = "upper_halves_differ_in_a_further_fragment",
         .change = [](I i, S s) {
             i.sections[4].virtual_size = 0xFF00;
             i.sections[4].size_of_raw_data = 0x10200;
             s.fragment_sections = {0, 4};
         }},
        {.name = "section_beyond_file", .change = [](I i, S s) { i.total_size = 0xF00; s.fragment_sections = {4}; }},
        {.name = "no_room_for_header_piece", .change = [](I, S s) { s.virus_entry = 0x400 - 97; }},
        {.name = "virus_entry_in_fragment_table_room", .change = [](I, S s) { s.virus_entry = 0x80 + 248 + 200 + 16; }},
        {.name = "section_data_in_header_area",
         .change = [](I i, S) { i.sections[2].pointer_to_raw_data = 0x300; i.sections[2].size_of_raw_data = 0x80; }},
        {.name = "first_section_before_table", .change = [](I i, S) { i.sections[0].pointer_to_raw_data = 0x100; }},
        {.name = "header_piece_longer_than_a_region", .change = [](I i, S) { i.size_of_headers = 0x8400; }},
        {.name = "text_overlapping_saved_entry", .change = [](I, S s) { s.texts = {{"CIH v1.2", -1, 90}}; }},
        {.name = "text_past_header_piece", .change = [](I, S s) { s.texts = {{"CIH v1.2", -1, 0x400 - 0x260 - 7}}; }},
        {.name = "text_past_fragment",
         .change = [](I, S s) { s.fragment_sections = {1}; s.texts = {{"CIH v1.2", 0, 0x200 - 0x90 - 7}}; }},
        {.name = "text_in_missing_fragment",
         .change = [](I, S s) { s.fragment_sections = {1}; s.texts = {{"CIH v1.2", 1, 0}}; }},
        {.name = "unknown_sequence", .change = [](I, S s) { s.sequence = 2; }},
        {.name = "not_a_pe_file", .change = [](I i, S) { i.signature[0] = 'N'; }},
        {.name = "table_outside_file", .change = [](I i, S) { i.number_of_sections = 400; }},
    };
}

class InfectRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(InfectRefuses, AndLeavesTheImageUnchanged) {
    ImageShape image = five_sections();
    InfectionShape shape = infection({0, 1, 3});  // virus_entry 0x260 by default
    GetParam().change(image, shape);
    Bytes b = fixtures::build_image(image);
    GetParam().poke(b);
    const Bytes before = b;
    EXPECT_FALSE(fixtures::infect(b, shape));
    EXPECT_TRUE(b == before);
}

INSTANTIATE_TEST_SUITE_P(Synthetic, InfectRefuses, ::testing::ValuesIn(refuse_cases()),
                         case_name<RefuseCase>);

// ---- the mingw-built hosts ----------------------------------------------------

class Hosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtures::mingw_host_paths().empty()) GTEST_SKIP() << "no mingw cross compiler in this build";
    }
};

TEST_F(Hosts, HaveRoomForTheHeaderPieceAndSlackInTheirSections) {
    for (const char* name : {"console", "sections", "gui"}) {
        SCOPED_TRACE(name);
        const std::string path = fixtures::mingw_host(name);
        ASSERT_FALSE(path.empty());
        const Bytes b = testsupport::read_bytes(path);
        ASSERT_GT(b.size(), 0x400u);
        ASSERT_EQ(b[0], 'M');
        ASSERT_EQ(b[1], 'Z');
        const View v = view(b, u32(b, pe::e_lfanew_offset));
        ASSERT_EQ(0, std::memcmp(b.data() + v.pe, pe::pe_signature, 4));
        ASSERT_LE(v.sections, pe::max_sections);
        ASSERT_EQ(v.table.size(), v.sections);
        const std::vector<unsigned> slack = fixtures::slack_sections(b);
        const std::uint64_t table_end = pe::section_table_end(v.pe, v.sections);
        EXPECT_EQ(v.table[0].pointer_to_raw_data, v.size_of_headers);
        EXPECT_GE(v.size_of_headers, table_end + cih::fragment_table_room(static_cast<std::uint32_t>(slack.size())) +
                                         cih::saved_entry_va_end)
            << "no room after the section table for the header piece and the fragment table";
        EXPECT_GE(slack.size(), std::string(name) == "sections" ? 4u : 2u);
        for (const SectionView& s : v.table)
            EXPECT_FALSE(s.size_of_raw_data != 0 && s.virtual_size == s.size_of_raw_data)
                << s.name << " would be taken for a fragment section";
        EXPECT_LT(v.entry, b.size());
        EXPECT_GE(v.entry, v.size_of_headers);
    }
}

TEST_F(Hosts, InfectEverySlackSectionAndCleanBack) {
    int sequence = 0;
    for (const std::string& path : fixtures::mingw_host_paths()) {
        SCOPED_TRACE(path);
        const Bytes clean = testsupport::read_bytes(path);
        Bytes b = clean;
        InfectionShape shape = infection(fixtures::slack_sections(clean), sequence, {{"CIH v1.3", 1, 4}});
        sequence = 1 - sequence;
        InfectionResult r;
        ASSERT_TRUE(fixtures::infect(b, shape, &r));
        expect_infection_layout(clean, b, shape, r);
    }
}

TEST_F(Hosts, SectionsHostHasItsOwnSections) {
    const Bytes b = testsupport::read_bytes(fixtures::mingw_host("sections"));
    const View v = view(b, u32(b, pe::e_lfanew_offset));
    std::vector<std::string> names;
    for (const SectionView& s : v.table) names.push_back(s.name);
    for (const char* want : {".text", ".data", ".rdata", ".kdat", ".kdat2"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

}  // namespace
