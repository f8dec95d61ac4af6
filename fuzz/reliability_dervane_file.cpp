// Dervane's header access and cleaning plan on arbitrary bytes, read through a
// handle on a real file (as the walk reads it: the first bytes once, the rest
// by seek and read) and from the image in memory. Both reach the same
// decisions, the same headers and the same plan, and accept exactly the files
// that a plain re-read of the rules finds cleanable; a plan that is accepted keeps
// every region inside the file, off the headers and off the other regions,
// each fragment inside its section's raw data; planning writes nothing, and
// the file is as it was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/headers.h"
#include "cleaner/plan.h"
#include "dos/dos_files.h"
#include "seam/fault_injector.h"
#include "fuzz/scratch_file.h"
#include "fuzz/fuzz_require.h"

namespace {

using fuzzsupport::require;


bool same_headers(const dervane::Headers& a, const dervane::Headers& b) {
    return a.e_lfanew == b.e_lfanew && a.file_header == b.file_header && a.optional_header == b.optional_header &&
           a.section_table == b.section_table;
}

std::uint64_t end_of(const dervane::Region& r) { return std::uint64_t{r.position} + r.length; }

// What an accepted plan must hold, checked from the plan and the raw bytes.
void check_accepted(const dervane::CleaningPlan& plan, const std::uint8_t* data, std::size_t size) {
    const dervane::Headers& old_h = plan.old_headers;
    const dervane::Headers& new_h = plan.new_headers;
    const std::uint64_t table_end = old_h.section_table_end();
    const std::uint32_t first_raw = old_h.number_of_sections() > 0 ? old_h.section_u32(0, pe::sh_pointer_to_raw_data) : 0;
    require(!plan.regions.empty());
    for (std::size_t i = 0; i < plan.regions.size(); ++i) {
        const dervane::Region& r = plan.regions[i];
        require(r.length > 0 && r.length <= 0x7FFF);
        require(end_of(r) <= size);
        require(r.position >= table_end);  // off the headers and the section table
        require(r.old_bytes.size() == r.length && std::memcmp(r.old_bytes.data(), data + r.position, r.length) == 0);
        for (std::size_t j = 0; j < i; ++j) {
            const dervane::Region& o = plan.regions[j];
            require(end_of(r) <= o.position || end_of(o) <= r.position);
        }
        if (r.kind == dervane::RegionKind::fragment) {
            require(r.section < old_h.number_of_sections());
            const std::uint64_t raw = old_h.section_u32(r.section, pe::sh_pointer_to_raw_data);
            const std::uint64_t raw_size = old_h.section_u32(r.section, pe::sh_size_of_raw_data);
            require(r.position >= raw && end_of(r) <= raw + raw_size);
            require(new_h.section_u32(r.section, pe::sh_virtual_size) <= raw_size);
        } else {
            require(end_of(r) <= first_raw);  // header piece and gap lie below section 0's raw data
        }
    }
    const std::uint32_t entry = plan.restored_entry_point;
    require(entry == new_h.optional_u32(pe::oh_address_of_entry_point));
    require(entry == 0 || (entry >= old_h.optional_u32(pe::oh_size_of_headers) &&
                           entry < old_h.optional_u32(pe::oh_size_of_image)));
    // Applied in memory, it changes only the regions, the entry point and the lowered sizes.
    std::vector<std::uint8_t> cleaned(data, data + size);
    require(dervane::apply_cleaning(cleaned, plan));
    // The ranges it may change, in order; every byte between them stays.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> may_change;
    for (const dervane::Region& r : plan.regions) may_change.emplace_back(r.position, end_of(r));
    const std::uint64_t entry_field =
        std::uint64_t{old_h.e_lfanew} + pe::optional_header_offset + pe::oh_address_of_entry_point;
    may_change.emplace_back(entry_field, entry_field + 4);
    const std::uint64_t table_at = std::uint64_t{old_h.e_lfanew} + pe::section_table_offset;
    for (unsigned s = 0; s < old_h.number_of_sections(); ++s) {
        const std::uint64_t v = table_at + s * pe::section_header_size + pe::sh_virtual_size;
        may_change.emplace_back(v, v + 4);
    }
    std::sort(may_change.begin(), may_change.end());
    std::uint64_t at = 0;
    for (const auto& [begin, end] : may_change) {
        const std::uint64_t stop = std::min<std::uint64_t>(begin, size);
        if (stop > at) require(std::memcmp(cleaned.data() + at, data + at, stop - at) == 0);
        at = std::max(at, end);
    }
    if (at < size) require(std::memcmp(cleaned.data() + at, data + at, size - at) == 0);
}

// The cleaning as the format and the all-or-nothing rules state it, re-read
// plainly from the raw bytes: whether a plan is to be accepted at all.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct PlainRegion {
    std::uint64_t begin, end;
};

// A slot of the fragment table read for a section: the fragment it gives, or
// nothing when it does not fit the section's raw data.
bool slot_fits(const std::uint8_t* d, std::uint32_t ve, std::uint64_t table_end, unsigned k, std::uint32_t vs,
               std::uint32_t va, std::uint32_t raw_size, std::uint32_t raw, PlainRegion& out) {
    const std::uint32_t back = k == 0 ? 12 : 16 + 8 * (k - 1);
    if (ve < back || ve - back < table_end) return false;  // the table lies in the gap
    const std::uint16_t value = u16(d + ve - back);
    std::uint32_t lowered;
    std::int16_t length;
    if (k == 0) {
        lowered = vs - value;
        length = static_cast<std::int16_t>(value);
    } else {
        const auto w = static_cast<std::uint16_t>(value - static_cast<std::uint16_t>(va));
        lowered = (vs & 0xFFFF0000u) | w;
        length = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(raw_size) - w));
    }
    if (length <= 0 || lowered == 0 || lowered > raw_size) return false;
    const std::uint64_t begin = std::uint64_t{raw} + lowered;
    // A fragment begins at a 32-bit file position, inside its section's raw data.
    if (begin > 0xFFFFFFFFu || begin + static_cast<std::uint64_t>(length) > std::uint64_t{raw} + raw_size) return false;
    out = {begin, begin + static_cast<std::uint64_t>(length)};
    return true;
}

// Whether a plan is to be accepted; nullopt where the input has too many
// sections that look like fragment sections to try every choice of them.
std::optional<bool> plainly_cleanable(const std::uint8_t* d, std::size_t size) {
    auto has = [size](std::uint64_t at, std::uint64_t n) { return at + n <= size; };
    if (!has(0x3C, 2)) return false;
    const std::uint64_t e = u16(d + 0x3C);
    if (!has(e, 24) || std::memcmp(d + e, "PE\0\0", 4) != 0) return false;
    const unsigned n = u16(d + e + 6);
    if (!has(e + 24, 96) || n > 20 || (n > 0 && !has(e + 248, 40ull * n))) return false;
    const std::uint8_t* oh = d + e + 24;
    auto sec = [&](unsigned i, std::size_t field) -> std::uint32_t {
        return i < n ? u32(d + e + 248 + 40ull * i + field) : 0;
    };
    const std::uint32_t ve = u32(oh + 16);
    if (!has(ve, 98)) return false;
    const std::uint32_t restored = u32(d + ve + 94) - u32(oh + 28);
    if (restored != 0 && (restored < u32(oh + 60) || restored >= u32(oh + 56))) return false;

    const std::uint64_t table_end = e + 248 + 40ull * n;
    const std::uint32_t first_raw = sec(0, 20);
    std::vector<PlainRegion> regions;
    const auto piece = static_cast<std::int16_t>(static_cast<std::uint16_t>(first_raw - ve));
    if (piece <= 0 || std::uint64_t{ve} + static_cast<std::uint64_t>(piece) > first_raw) return false;
    regions.push_back({ve, std::uint64_t{ve} + static_cast<std::uint64_t>(piece)});

    // Sections that look like fragment sections: raw data not empty and
    // VirtualSize equal to it, in table order. The slots go to them in
    // order, each to a section it fits, passing over the others: every
    // choice is tried, and the longest must be the only one of its length.
    std::vector<unsigned> candidates;
    for (unsigned i = 0; i < n; ++i)
        if (sec(i, 16) != 0 && sec(i, 8) == sec(i, 16)) candidates.push_back(i);
    if (candidates.size() > 14) return std::nullopt;
    std::size_t best = 0, ways = 0;
    std::vector<PlainRegion> chosen;
    for (std::uint32_t subset = 0; subset < (1u << candidates.size()); ++subset) {
        std::vector<PlainRegion> fragments;
        bool fits = true;
        for (std::size_t c = 0; c < candidates.size() && fits; ++c) {
            if ((subset & (1u << c)) == 0) continue;
            const unsigned i = candidates[c];
            PlainRegion r{};
            fits = slot_fits(d, ve, table_end, static_cast<unsigned>(fragments.size()), sec(i, 8), sec(i, 12), sec(i, 16),
                             sec(i, 20), r);
            fragments.push_back(r);
        }
        if (!fits) continue;
        if (fragments.size() > best) {
            best = fragments.size();
            ways = 1;
            chosen = fragments;
        } else if (fragments.size() == best) {
            ++ways;
        }
    }
    if (!candidates.empty() && (best == 0 || ways != 1)) return false;
    regions.insert(regions.end(), chosen.begin(), chosen.end());

    const auto gap = static_cast<std::int16_t>(static_cast<std::uint16_t>(ve - static_cast<std::uint32_t>(table_end)));
    if (gap <= 0 || table_end + static_cast<std::uint64_t>(gap) != ve || ve > first_raw) return false;
    regions.push_back({table_end, table_end + static_cast<std::uint64_t>(gap)});

    for (std::size_t a = 0; a < regions.size(); ++a) {
        if (regions[a].end > size || regions[a].begin < table_end) return false;
        for (std::size_t b = 0; b < a; ++b) {
            if (regions[a].begin < regions[b].end && regions[b].begin < regions[a].end) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    const dervane::ByteSource memory = dervane::memory_source(image);

    const std::string& path = fuzzsupport::scratch();
    require(fuzzsupport::write_scratch(data, size));
    const int handle = dos::open_file(path, dos::OpenMode::read_only);
    require(handle != dos::invalid_handle);
    const std::uint64_t writes_before = injector::calls(fault::Op::write);
    std::array<std::uint8_t, dervane::head_capacity> head{};
    const long got = dos::read_file(handle, head.data(), head.size());
    require(got >= 0);
    dervane::ByteSource file;
    file.handle = handle;
    file.head = std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(got));

    // Both copies start from zero for every input: a failed read may leave part of
    // its bytes in a copy, and a copy must not carry them into the next input.
    static dervane::Headers from_file, from_memory;
    from_file = dervane::Headers{};
    from_memory = dervane::Headers{};
    const bool pe_file = dervane::read_pe_headers(file, from_file);
    require(pe_file == dervane::read_pe_headers(memory, from_memory));
    if (pe_file) {
        require(same_headers(from_file, from_memory));
        const bool tables = dervane::read_optional_and_sections(file, from_file);
        require(tables == dervane::read_optional_and_sections(memory, from_memory));
        if (tables) {
            require(same_headers(from_file, from_memory));
            const std::uint32_t entry = from_file.optional_u32(pe::oh_address_of_entry_point);
            std::uint8_t code_file[20] = {}, code_memory[20] = {};
            const bool code = dervane::read_at(file, entry, code_file, sizeof code_file);
            require(code == dervane::read_at(memory, entry, code_memory, sizeof code_memory));
            require(!code || std::memcmp(code_file, code_memory, sizeof code_file) == 0);

            static dervane::CleaningPlan plan_file, plan_memory;
            const dervane::PlanError by_file = dervane::plan_cleaning(file, from_file, plan_file);
            require(by_file == dervane::plan_cleaning(memory, from_memory, plan_memory));
            if (const std::optional<bool> cleanable = plainly_cleanable(data, size))
                require((by_file == dervane::PlanError::none) == *cleanable);
            if (by_file == dervane::PlanError::none) {
                require(plan_file.version == plan_memory.version);
                require(plan_file.restored_entry_point == plan_memory.restored_entry_point);
                require(same_headers(plan_file.new_headers, plan_memory.new_headers));
                require(plan_file.regions.size() == plan_memory.regions.size());
                for (std::size_t i = 0; i < plan_file.regions.size(); ++i) {
                    const dervane::Region &a = plan_file.regions[i], &b = plan_memory.regions[i];
                    require(a.kind == b.kind && a.section == b.section && a.position == b.position &&
                            a.length == b.length && a.old_bytes == b.old_bytes);
                }
                check_accepted(plan_file, data, size);
            }
        }
    }
    require(injector::calls(fault::Op::write) == writes_before);
    require(dos::close_file(handle));
    require(fuzzsupport::scratch_holds(data, size));
    return 0;
}
