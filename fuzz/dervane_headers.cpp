// Dervane's header reader on arbitrary bytes: it never reads outside the
// image, and what it accepts is what the file holds: the lower half of
// e_lfanew, all four signature bytes, the file header, the 96 optional-header
// bytes and at most 20 section headers, the entries after them zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "cleaner/headers.h"
#include "fuzz/fuzz_require.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    const dervane::ByteSource source = dervane::memory_source(image);
    dervane::Headers h;
    if (!dervane::read_pe_headers(source, h)) return 0;

    require(size >= pe::e_lfanew_offset + 2);
    require(h.e_lfanew == pe::get_u16(data + pe::e_lfanew_offset));
    const std::size_t at = h.e_lfanew;
    require(at + pe::optional_header_offset <= size);
    require(std::memcmp(data + at, pe::pe_signature, pe::pe_signature_size) == 0);
    require(std::memcmp(data + at + pe::file_header_offset, h.file_header.data(), h.file_header.size()) == 0);

    const bool read = dervane::read_optional_and_sections(source, h);
    const unsigned sections = h.number_of_sections();
    const std::size_t table_end = at + pe::section_table_offset + sections * pe::section_header_size;
    const bool fits = at + pe::optional_header_offset + pe::optional_header_fields_size <= size &&
                      sections <= pe::max_sections && (sections == 0 || table_end <= size);
    require(read == fits);
    if (!read) return 0;
    require(std::memcmp(data + at + pe::optional_header_offset, h.optional_header.data(), h.optional_header.size()) == 0);
    const std::size_t table_bytes = sections * pe::section_header_size;
    require(std::memcmp(data + at + pe::section_table_offset, h.section_table.data(), table_bytes) == 0);
    require(std::all_of(h.section_table.begin() + static_cast<std::ptrdiff_t>(table_bytes), h.section_table.end(),
                        [](std::uint8_t b) { return b == 0; }));
    return 0;
}
