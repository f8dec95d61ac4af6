// Quarnel's cleaning planner on arbitrary bytes: a plan it accepts wipes only
// bytes inside the file, after the section table and below SizeOfHeaders,
// keeps exactly the bytes it wipes, restores an entry point inside the image,
// and applied changes nothing but the wiped range and AddressOfEntryPoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pe/infection_layout.h"
#include "scanner/cleaning.h"
#include "fuzz/fuzz_require.h"

namespace {
using fuzzsupport::require;

// The plan holds a 64 KiB buffer: one, not one per input on the stack.
quarnel::CleaningPlan plan;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    if (quarnel::plan_cleaning(image, plan) != quarnel::PlanError::none) return 0;

    const quarnel::ExeHeaders& h = plan.old_headers;
    const std::uint64_t entry = plan.virus_entry, end = plan.wipe_end;
    require(entry == h.address_of_entry_point() && end == h.size_of_headers());
    require(entry >= pe::section_table_end(h.e_lfanew(), h.number_of_sections()));
    require(entry + cih::saved_entry_va_end <= end && end <= size);
    require(end - entry <= quarnel::max_wipe_length);
    for (std::uint64_t i = entry; i < end; ++i) require(plan.old_bytes[i - entry] == data[i]);
    const std::uint32_t restored = plan.restored_entry_point;
    require(restored == plan.saved_entry_va - h.image_base());
    require(restored == 0 || (restored >= h.size_of_headers() && restored < h.size_of_image()));

    std::vector<std::uint8_t> cleaned(data, data + size);
    quarnel::apply_cleaning(cleaned, plan);
    const std::uint64_t field = std::uint64_t{h.e_lfanew()} + pe::block_address_of_entry_point;
    for (std::uint64_t i = 0; i < size; ++i) {
        if (i >= field && i < field + 4) continue;
        require(cleaned[i] == ((i >= entry && i < end) ? 0 : data[i]));
    }
    require(pe::get_u32(cleaned.data() + field) == restored);
    return 0;
}
