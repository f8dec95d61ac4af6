// Dervane's cleaning planner on arbitrary bytes: a plan it accepts zeroes
// only bytes inside the file, after the section table, in regions that do not
// overlap; the header piece comes first and ends below the first section's
// raw data, each fragment lies inside its own section's raw data and ends
// where that data ends, the gap runs from the section table to the entry
// code; the restored entry point lies inside the image; the old bytes are the
// file's; and applied, the plan changes nothing but the regions, the entry
// point and the lowered VirtualSize fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "cleaner/plan.h"
#include "pe/infection_layout.h"
#include "fuzz/fuzz_require.h"

namespace {

using fuzzsupport::require;

dervane::CleaningPlan plan;

bool inside(std::uint64_t at, std::uint64_t from, std::uint64_t to) { return at >= from && at < to; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    if (dervane::plan_cleaning(image, plan) != dervane::PlanError::none) return 0;

    const dervane::Headers& old_h = plan.old_headers;
    const dervane::Headers& new_h = plan.new_headers;
    const std::uint64_t table_end = old_h.section_table_end();
    const std::uint32_t first_raw = old_h.section_u32(0, pe::sh_pointer_to_raw_data);
    require(plan.virus_entry == old_h.optional_u32(pe::oh_address_of_entry_point));
    require(plan.regions.size() >= 2);
    require(plan.regions.front().kind == dervane::RegionKind::header_piece);
    require(plan.regions.back().kind == dervane::RegionKind::gap);

    unsigned last_section = 0;
    bool any_fragment = false;
    for (std::size_t i = 0; i < plan.regions.size(); ++i) {
        const dervane::Region& r = plan.regions[i];
        const std::uint64_t end = std::uint64_t{r.position} + r.length;
        require(r.length > 0 && r.length <= 0x7FFF);
        require(end <= size && r.position >= table_end);
        require(r.old_bytes.size() == r.length && std::memcmp(r.old_bytes.data(), data + r.position, r.length) == 0);
        for (std::size_t j = 0; j < i; ++j) {
            const dervane::Region& o = plan.regions[j];
            require(end <= o.position || std::uint64_t{o.position} + o.length <= r.position);
        }
        switch (r.kind) {
        case dervane::RegionKind::header_piece:
            require(i == 0 && r.position == plan.virus_entry && end <= first_raw);
            break;
        case dervane::RegionKind::gap:
            require(i + 1 == plan.regions.size() && r.position == table_end && end <= first_raw);
            break;
        case dervane::RegionKind::fragment: {
            require(r.section < old_h.number_of_sections() && (!any_fragment || r.section > last_section));
            any_fragment = true;
            last_section = r.section;
            const std::uint64_t raw = old_h.section_u32(r.section, pe::sh_pointer_to_raw_data);
            const std::uint32_t raw_size = old_h.section_u32(r.section, pe::sh_size_of_raw_data);
            const std::uint32_t lowered = new_h.section_u32(r.section, pe::sh_virtual_size);
            require(old_h.section_u32(r.section, pe::sh_virtual_size) == raw_size && raw_size != 0);
            require(lowered > 0 && lowered <= raw_size && r.position == raw + lowered && end == raw + raw_size);
            break;
        }
        }
    }
    const std::uint32_t restored = plan.restored_entry_point;
    require(restored == 0 || (restored >= old_h.optional_u32(pe::oh_size_of_headers) &&
                              restored < old_h.optional_u32(pe::oh_size_of_image)));
    if (plan.version >= 0) {
        const auto& text = cih::version_texts[static_cast<std::size_t>(plan.version)];
        bool seen = false;
        for (const dervane::Region& r : plan.regions) {
            if (dervane::find_version_text(r.old_bytes) >= 0) {
                require(dervane::find_version_text(r.old_bytes) == plan.version);
                seen = true;
                break;
            }
        }
        require(seen && text.size() == cih::version_text_size);
    }

    // Applied: the regions are zero, the headers hold the new entry point and
    // sizes, and every other byte is as it was.
    std::vector<std::uint8_t> cleaned(data, data + size);
    require(dervane::apply_cleaning(cleaned, plan));
    const std::uint64_t optional_at = std::uint64_t{old_h.e_lfanew} + pe::optional_header_offset;
    const std::uint64_t table_at = std::uint64_t{old_h.e_lfanew} + pe::section_table_offset;
    std::vector<bool> zeroed(size, false);
    for (const dervane::Region& r : plan.regions) {
        for (std::uint64_t i = r.position; i < std::uint64_t{r.position} + r.length; ++i) zeroed[i] = true;
    }
    for (std::uint64_t i = 0; i < size; ++i) {
        if (zeroed[i]) {
            require(cleaned[i] == 0);
        } else if (inside(i, optional_at, optional_at + pe::optional_header_fields_size)) {
            require(cleaned[i] == new_h.optional_header[i - optional_at]);
        } else if (inside(i, table_at, table_end)) {
            require(cleaned[i] == new_h.section_table[i - table_at]);
        } else {
            require(cleaned[i] == data[i]);
        }
    }
    require(pe::get_u32(cleaned.data() + optional_at + pe::oh_address_of_entry_point) == restored);
    require(std::memcmp(new_h.optional_header.data(), old_h.optional_header.data(), pe::oh_address_of_entry_point) == 0);
    return 0;
}
