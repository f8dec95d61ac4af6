// Dervane's header access and cleaning plan on arbitrary bytes, read through a
// handle on a real file (as the walk reads it: the first bytes once, the rest
// by seek and read) and from the image in memory. Both reach the same
// decisions, the same headers and the same plan; a plan that is accepted keeps
// every region inside the file, off the headers and off the other regions,
// each fragment inside its section's raw data; planning writes nothing, and
// the file is as it was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/headers.h"
#include "cleaner/plan.h"
#include "common/dos_files.h"
#include "common/fault_hooks.h"
#include "fuzz/scratch_file.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}


bool same_headers(const dervane::Headers& a, const dervane::Headers& b) {
    return a.e_lfanew == b.e_lfanew && a.file_header == b.file_header && a.optional_header == b.optional_header &&
           a.section_table == b.section_table;
}

std::uint64_t end_of(const dervane::Region& r) { return std::uint64_t{r.position} + r.length; }

// What B4 asks of an accepted plan, checked from the plan and the raw bytes.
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
    require(dervane::apply_to_image(plan, cleaned));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    const dervane::ByteSource memory = dervane::memory_source(image);

    const std::string& path = fuzzsupport::scratch();
    require(fuzzsupport::write_scratch(data, size));
    const int handle = dos::open_file(path, dos::OpenMode::read_only);
    require(handle != dos::invalid_handle);
    const std::uint64_t writes_before = fault::calls(fault::Op::write);
    std::array<std::uint8_t, dervane::head_capacity> head{};
    const long got = dos::read_file(handle, head.data(), head.size());
    require(got >= 0);
    dervane::ByteSource file;
    file.handle = handle;
    file.head = std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(got));

    static dervane::Headers from_file, from_memory;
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
    require(fault::calls(fault::Op::write) == writes_before);
    require(dos::close_file(handle));
    require(fuzzsupport::scratch_holds(data, size));
    return 0;
}
