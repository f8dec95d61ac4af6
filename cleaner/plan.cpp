#include "plan.h"

#include <algorithm>
#include <cstring>

#include "pe/infection_layout.h"

namespace dervane {

bool find_pattern(const std::uint8_t* buffer, std::size_t length, const std::uint8_t* pattern,
                  std::size_t pattern_length) {
    if (pattern_length == 0 || pattern_length > length) return false;
    const std::size_t last_start = length - pattern_length;
    for (std::size_t at = 0; at <= last_start; ++at) {
        const void* hit = std::memchr(buffer + at, pattern[0], last_start - at + 1);
        if (hit == nullptr) return false;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer);
        if (std::memcmp(buffer + at, pattern, pattern_length) == 0) return true;
    }
    return false;
}

unsigned find_fragment_section(const Headers* table, unsigned start) {
    if (table == nullptr) return pe::no_section;
    const unsigned count = table->number_of_sections();
    for (unsigned i = start; i < count && i < pe::max_sections; ++i) {
        const std::uint32_t raw = table->section_u32(i, pe::sh_size_of_raw_data);
        if (raw != 0 && table->section_u32(i, pe::sh_virtual_size) == raw) return i;
    }
    return pe::no_section;
}

int find_version_text(std::span<const std::uint8_t> bytes) {
    for (std::size_t v = 0; v < cih::version_texts.size(); ++v) {
        const auto& text = cih::version_texts[v];
        if (find_pattern(bytes.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            return static_cast<int>(v);
    }
    return -1;
}

std::string_view plan_error_name(PlanError error) {
    switch (error) {
    case PlanError::none: return "none";
    case PlanError::headers_unreadable: return "headers_unreadable";
    case PlanError::entry_unreadable: return "entry_unreadable";
    case PlanError::entry_out_of_image: return "entry_out_of_image";
    case PlanError::header_piece_length: return "header_piece_length";
    case PlanError::header_piece_place: return "header_piece_place";
    case PlanError::fragment_table_unreadable: return "fragment_table_unreadable";
    case PlanError::fragment_length: return "fragment_length";
    case PlanError::fragment_place: return "fragment_place";
    case PlanError::fragment_choice: return "fragment_choice";
    case PlanError::gap_length: return "gap_length";
    case PlanError::gap_place: return "gap_place";
    case PlanError::outside_file: return "outside_file";
    case PlanError::overlap: return "overlap";
    case PlanError::region_unreadable: return "region_unreadable";
    }
    return "unknown";
}

namespace {

// A region length as the cleaning counts it: a signed 16-bit value, usable only
// when positive.
bool positive_length(std::uint16_t raw, std::uint16_t& out) {
    if (raw == 0 || raw > 0x7FFF) return false;
    out = raw;
    return true;
}

bool read_u16_at(const ByteSource& source, std::uint32_t position, std::uint16_t& out) {
    std::uint8_t bytes[2] = {};
    if (!read_at(source, position, bytes, sizeof bytes)) return false;
    out = pe::get_u16(bytes);
    return true;
}

std::uint64_t end_of(const Region& r) { return std::uint64_t{r.position} + r.length; }

void add_region(CleaningPlan& plan, RegionKind kind, unsigned section, std::uint32_t position,
                std::uint16_t length) {
    Region region;
    region.kind = kind;
    region.section = section;
    region.position = position;
    region.length = length;
    plan.regions.push_back(std::move(region));
}

// A section that looks like a fragment section, its fields decoded once.
struct Candidate {
    unsigned index = 0;
    std::uint32_t virtual_size = 0;  // equal to raw_size: raised by the virus, or full before
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_pointer = 0;
};

Candidate decode(const Headers& h, unsigned i) {
    return {i, h.section_u32(i, pe::sh_virtual_size), h.section_u32(i, pe::sh_virtual_address),
            h.section_u32(i, pe::sh_size_of_raw_data), h.section_u32(i, pe::sh_pointer_to_raw_data)};
}

std::uint16_t low_half(std::uint32_t v) { return static_cast<std::uint16_t>(v); }
std::uint32_t high_half(std::uint32_t v) { return v & 0xFFFF0000u; }

// What a slot says about the section it is read for, once checked.
struct Fragment {
    std::uint32_t lowered_size = 0;  // the VirtualSize before the infection
    Region region;
};

// The fragment of section c once its VirtualSize is lowered to new_size: the
// raw data from PointerToRawData + new_size, raw_length bytes, which must end
// exactly where the section's raw data ends and stay inside it, and leave the
// section a VirtualSize above 0.
PlanError fragment_of(const Candidate& c, std::uint32_t new_size, std::uint16_t raw_length, Fragment& out) {
    std::uint16_t length = 0;
    if (!positive_length(raw_length, length)) return PlanError::fragment_length;
    const std::uint64_t raw_begin = c.raw_pointer;
    const std::uint64_t begin = raw_begin + new_size;
    if (new_size == 0 || new_size > c.raw_size || begin > UINT32_MAX || begin + length > raw_begin + c.raw_size)
        return PlanError::fragment_place;
    out.lowered_size = new_size;
    out.region.kind = RegionKind::fragment;
    out.region.section = c.index;
    out.region.position = static_cast<std::uint32_t>(begin);
    out.region.length = length;
    return PlanError::none;
}

// The fragment table as far as it lies in the gap: slot 0 holds the size of
// the first fragment, slot k > 0 the lower 16 bits of the address at which the
// fragment of the (k+1)-th fragment section begins.
struct FragmentTable {
    std::vector<std::uint16_t> slots;
};

// What slot k says about candidate c, when it is read for that section.
PlanError fragment_for(const Candidate& c, const FragmentTable& table, std::size_t k, Fragment& out) {
    if (k >= table.slots.size()) return PlanError::fragment_table_unreadable;
    const std::uint16_t value = table.slots[k];
    if (k == 0) {
        // A size: the fragment is the last `value` bytes of the raw data.
        return fragment_of(c, c.virtual_size - value, value, out);
    }
    // An address: only its lower half is kept, so the size before the
    // infection is rebuilt in the lower half, and the fragment runs from it
    // to the end of the raw data, counted in 16 bits.
    const auto begin_offset = static_cast<std::uint16_t>(value - low_half(c.virtual_address));
    const std::uint32_t lowered = high_half(c.virtual_size) | begin_offset;
    const auto length = static_cast<std::uint16_t>(low_half(c.raw_size) - begin_offset);
    return fragment_of(c, lowered, length, out);
}

bool fits(const Candidate& c, const FragmentTable& table, std::size_t k) {
    Fragment unused;
    return fragment_for(c, table, k, unused) == PlanError::none;
}

// Which of the sections that look like fragment sections (candidates, in
// table order) held the fragments. A section that was exactly full before
// the infection looks like one too, so the slots are matched against the
// candidates: slot by slot, in order, each to a section whose raw data its
// value fits, skipping sections it does not fit. The longest such match is
// taken; none, or two of the same length (the slots cannot tell which section
// is which), and nothing is chosen (fragment_choice; fragment_length when
// nothing fits at all). Every candidate matched slot for slot, the common
// case, is the only longest match.
PlanError choose_fragment_sections(const FragmentTable& table, const std::vector<Candidate>& candidates,
                                   std::vector<Fragment>& chosen) {
    const std::size_t n = candidates.size();
    // best[c][k]: the most slots from k on matched with candidates from c
    // on; ways[c][k]: how many matches reach that many (2 stands for more).
    std::vector<std::vector<unsigned>> best(n + 1, std::vector<unsigned>(n + 1, 0));
    std::vector<std::vector<unsigned>> ways(n + 1, std::vector<unsigned>(n + 1, 1));
    for (std::size_t c = n; c-- > 0;) {
        for (std::size_t k = 0; k < n; ++k) {
            unsigned b = best[c + 1][k], w = ways[c + 1][k];
            if (fits(candidates[c], table, k)) {
                const unsigned taken = 1 + best[c + 1][k + 1];
                if (taken > b) {
                    b = taken;
                    w = ways[c + 1][k + 1];
                } else if (taken == b) {
                    w = std::min(2u, w + ways[c + 1][k + 1]);
                }
            }
            best[c][k] = b;
            ways[c][k] = w;
        }
    }
    chosen.clear();
    if (best[0][0] == 0) return PlanError::fragment_length;
    if (ways[0][0] != 1) return PlanError::fragment_choice;
    for (std::size_t c = 0, k = 0; c < n && k < n; ++c) {
        Fragment f;
        if (fragment_for(candidates[c], table, k, f) == PlanError::none && 1 + best[c + 1][k + 1] == best[c][k]) {
            chosen.push_back(std::move(f));
            ++k;
        }
    }
    return PlanError::none;
}

PlanError plan_fragments(const ByteSource& source, CleaningPlan& plan) {
    Headers& h = plan.new_headers;
    const std::uint32_t entry = plan.virus_entry;
    std::vector<Candidate> candidates;
    for (unsigned i = find_fragment_section(&h, 0); i != pe::no_section; i = find_fragment_section(&h, i + 1))
        candidates.push_back(decode(h, i));
    if (candidates.empty()) return PlanError::none;

    // The slots the candidates could use, as far as they lie below the entry
    // code and above the section table.
    FragmentTable table;
    const std::uint64_t table_end = plan.old_headers.section_table_end();
    for (std::uint32_t k = 0; k < candidates.size(); ++k) {
        const std::uint32_t back = cih::fragment_table_room(k + 1);
        if (entry < back || entry - back < table_end) break;
        std::uint16_t value = 0;
        if (!read_u16_at(source, entry - back, value)) return PlanError::fragment_table_unreadable;
        table.slots.push_back(value);
    }

    std::vector<Fragment> chosen;
    if (PlanError e = choose_fragment_sections(table, candidates, chosen); e != PlanError::none) {
        if (e == PlanError::fragment_choice) return e;
        // Nothing fits: said as what the slots read for every candidate in
        // turn get wrong first.
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            Fragment unused;
            if (PlanError first = fragment_for(candidates[k], table, k, unused); first != PlanError::none)
                return first;
        }
        return e;
    }
    for (Fragment& f : chosen) {
        h.set_section_u32(f.region.section, pe::sh_virtual_size, f.lowered_size);
        plan.regions.push_back(std::move(f.region));
    }
    return PlanError::none;
}

// The header area from the optional header up to area_end (where the header
// piece ends), as it is and as the cleaning leaves it: new optional-header
// fields and section table, then the gap and the header piece zeroed (they
// follow the table without a break).
PlanError plan_header_area(const ByteSource& source, CleaningPlan& plan, std::uint32_t area_end) {
    const Headers& h = plan.new_headers;
    HeaderArea& area = plan.header_area;
    area.position = static_cast<std::uint32_t>(h.e_lfanew + pe::optional_header_offset);
    const std::size_t length = area_end - area.position;
    area.old_bytes.resize(length);
    if (!read_at(source, area.position, area.old_bytes.data(), length)) return PlanError::region_unreadable;
    area.new_bytes = area.old_bytes;
    std::memcpy(area.new_bytes.data(), h.optional_header.data(), h.optional_header.size());
    const std::size_t table_at = pe::section_table_offset - pe::optional_header_offset;
    std::memcpy(area.new_bytes.data() + table_at, h.section_table.data(),
                h.number_of_sections() * pe::section_header_size);
    const std::size_t table_end = table_at + h.number_of_sections() * pe::section_header_size;
    std::memset(area.new_bytes.data() + table_end, 0, length - table_end);
    return PlanError::none;
}

PlanError check_regions(const ByteSource& source, CleaningPlan& plan) {
    const std::int64_t length = source_length(source);
    plan.file_length = length;
    if (length < 0) return PlanError::outside_file;
    const std::uint64_t headers_end = plan.old_headers.section_table_end();
    for (std::size_t a = 0; a < plan.regions.size(); ++a) {
        const Region& r = plan.regions[a];
        if (end_of(r) > static_cast<std::uint64_t>(length)) return PlanError::outside_file;
        if (r.position < headers_end) return PlanError::overlap;
        for (std::size_t b = 0; b < a; ++b) {
            const Region& o = plan.regions[b];
            if (r.position < end_of(o) && o.position < end_of(r)) return PlanError::overlap;
        }
    }
    return PlanError::none;
}

PlanError plan_steps(const ByteSource& source, CleaningPlan& plan) {
    Headers& h = plan.new_headers;
    const std::uint32_t entry = plan.virus_entry;

    std::uint8_t saved[4] = {};
    if (!read_at(source, std::uint64_t{entry} + cih::saved_entry_va_offset, saved, sizeof saved))
        return PlanError::entry_unreadable;
    plan.restored_entry_point = pe::get_u32(saved) - h.optional_u32(pe::oh_image_base);
    const std::uint32_t restored = plan.restored_entry_point;
    if (restored != 0 &&
        (restored < h.optional_u32(pe::oh_size_of_headers) || restored >= h.optional_u32(pe::oh_size_of_image)))
        return PlanError::entry_out_of_image;
    pe::put_u32(h.optional_header.data() + pe::oh_address_of_entry_point, restored);

    // The header piece ends where the raw data of section entry 0 begins.
    const std::uint32_t first_raw = h.section_u32(0, pe::sh_pointer_to_raw_data);
    std::uint16_t piece = 0;
    if (!positive_length(static_cast<std::uint16_t>(first_raw - entry), piece)) return PlanError::header_piece_length;
    if (std::uint64_t{entry} + piece > first_raw) return PlanError::header_piece_place;
    add_region(plan, RegionKind::header_piece, pe::no_section, entry, piece);

    if (PlanError e = plan_fragments(source, plan); e != PlanError::none) return e;

    // The gap from the end of the section table up to the entry code, with
    // the fragment table in it.
    const std::uint64_t table_end = plan.old_headers.section_table_end();
    std::uint16_t gap = 0;
    if (!positive_length(static_cast<std::uint16_t>(entry - table_end), gap)) return PlanError::gap_length;
    // The gap reaches the entry code: the fragment table lies right below it,
    // and the header area is written as one piece.
    if (table_end + gap != entry || table_end + gap > first_raw) return PlanError::gap_place;
    add_region(plan, RegionKind::gap, pe::no_section, static_cast<std::uint32_t>(table_end), gap);

    if (PlanError e = check_regions(source, plan); e != PlanError::none) return e;

    for (Region& r : plan.regions) {
        r.old_bytes.resize(r.length);
        if (!read_at(source, r.position, r.old_bytes.data(), r.length)) return PlanError::region_unreadable;
        if (plan.version < 0) plan.version = find_version_text(r.old_bytes);
    }
    return plan_header_area(source, plan, entry + piece);
}

}  // namespace

PlanError plan_cleaning(const ByteSource& source, const Headers& headers, CleaningPlan& plan) {
    plan.old_headers = headers;
    plan.new_headers = headers;
    plan.virus_entry = headers.optional_u32(pe::oh_address_of_entry_point);
    plan.restored_entry_point = 0;
    plan.regions.clear();
    plan.header_area = HeaderArea{};
    plan.file_length = 0;
    plan.version = -1;
    return plan_steps(source, plan);
}

PlanError plan_cleaning(std::span<const std::uint8_t> image, CleaningPlan& plan) {
    const ByteSource source = memory_source(image);
    Headers headers;
    if (!read_pe_headers(source, headers) || !read_optional_and_sections(source, headers)) {
        plan = CleaningPlan{};
        return PlanError::headers_unreadable;
    }
    return plan_cleaning(source, headers, plan);
}

bool apply_cleaning(std::span<std::uint8_t> image, const CleaningPlan& plan) {
    const HeaderArea& area = plan.header_area;
    if (std::uint64_t{area.position} + area.new_bytes.size() > image.size()) return false;
    for (const Region& r : plan.regions) {
        if (end_of(r) > image.size()) return false;
    }
    for (const Region& r : plan.regions) {
        if (r.kind == RegionKind::fragment) std::memset(image.data() + r.position, 0, r.length);
    }
    std::memcpy(image.data() + area.position, area.new_bytes.data(), area.new_bytes.size());
    return true;
}

}  // namespace dervane
