// Quarnel's header reader and entry-code test on arbitrary bytes: never a
// read outside the image, and what it accepts obeys every rule it checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "scanner/headers.h"
#include "fuzz/fuzz_require.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    quarnel::ExeHeaders h;
    if (!quarnel::read_exe_headers(image, h)) return 0;

    // Accepted: both blocks are the file's own bytes, and every rule holds.
    require(size >= pe::mz_header_size && std::memcmp(h.mz.data(), data, h.mz.size()) == 0);
    require(quarnel::mz_signature_accepted(h) && quarnel::mz_fields_accepted(h));
    const std::uint64_t lfanew = h.e_lfanew();
    require(lfanew != 0 && lfanew + pe::pe_block_size < size);
    require(std::memcmp(h.pe.data(), data + lfanew, h.pe.size()) == 0);
    require(h.pe[0] == 'P' && h.pe[1] == 'E');

    std::uint32_t virus_entry = 0;
    if (!quarnel::entry_in_header_area(h, virus_entry)) return 0;
    require(virus_entry == h.address_of_entry_point() && virus_entry < h.size_of_headers());
    if (std::uint64_t{virus_entry} + quarnel::pattern_size <= size) {
        std::uint8_t bytes[quarnel::pattern_size];
        std::memcpy(bytes, data + virus_entry, sizeof bytes);
        (void)quarnel::entry_matches_pattern(bytes);
    }
    return 0;
}
