// Quarnel's decisions on arbitrary bytes, three ways: read through a stream on
// a real file (as a scan reads it), read from the image in memory, and re-read
// here plainly from the raw bytes by the rules of the format. All three accept
// and refuse the same files, find the same headers and entry code, and plan
// the same cleaning; planning writes nothing, and the file is as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "dos/dos_files.h"
#include "seam/fault_injector.h"
#include "pe/infection_layout.h"
#include "scanner/cleaning.h"
#include "scanner/headers.h"
#include "fuzz/scratch_file.h"
#include "fuzz/fuzz_require.h"

namespace {

using fuzzsupport::require;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The rules as the format states them, straight from the bytes.
struct PlainRead {
    bool accepted = false;      // MZ header and PE block pass
    bool in_header_area = false;
    bool infected = false;      // the entry code is one of the two sequences (first 16 bytes)
    bool cleanable = false;     // every check of a cleaning passes
};

PlainRead plain_read(const std::uint8_t* d, std::size_t size) {
    PlainRead r;
    if (size < 64) return r;
    if (!((d[0] == 'M' || d[1] == 'M') && (d[0] == 'Z' || d[1] == 'Z'))) return r;
    if (u16(d + 6) != 0 && u16(d + 0x18) < 64) return r;
    const std::uint64_t lfanew = u32(d + 0x3C);
    if (lfanew == 0 || size <= lfanew + 136) return r;
    const std::uint8_t* pe = d + lfanew;
    if (pe[0] != 'P' || pe[1] != 'E') return r;
    r.accepted = true;
    const std::uint32_t entry = u32(pe + 24 + 16), image_base = u32(pe + 24 + 28);
    const std::uint32_t size_of_image = u32(pe + 24 + 56), size_of_headers = u32(pe + 24 + 60);
    if (entry >= size_of_headers) return r;
    r.in_header_area = true;
    if (std::uint64_t{entry} + 16 <= size) {
        for (std::size_t which = 0; which < cih::entry_sequence_count && !r.infected; ++which) {
            cih::EntrySequence seq;
            cih::unmask_entry_sequence(which, seq);
            r.infected = std::memcmp(d + entry, seq.data(), 16) == 0;
            cih::wipe_sequence(seq);
        }
    }
    const std::uint64_t table_end = lfanew + 248 + 40ull * u16(pe + 4 + 2);
    if (std::uint64_t{entry} + 98 > size_of_headers || size_of_headers > size || entry < table_end ||
        size_of_headers - entry > 64 * 1024)
        return r;
    const std::uint32_t restored = u32(d + entry + 94) - image_base;
    r.cleanable = restored == 0 || (restored >= size_of_headers && restored < size_of_image);
    return r;
}


quarnel::CleaningPlan from_file, from_memory;  // 64 KiB each: kept out of the stack

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    const PlainRead plain = plain_read(data, size);

    quarnel::ExeHeaders in_memory;
    const bool memory_ok = quarnel::read_exe_headers(image, in_memory);
    require(memory_ok == plain.accepted);

    const std::string& path = fuzzsupport::scratch();
    require(fuzzsupport::write_scratch(data, size));
    // Read-only, as a detecting scan opens it: a write would fail, and none is tried.
    dos::Stream* stream = dos::stream_open(path, "rb");
    require(stream != nullptr);
    const std::uint64_t writes_before = injector::calls(fault::Op::write);
    quarnel::ExeHeaders in_file;
    std::uint64_t length = 0;
    const bool file_ok = quarnel::read_exe_headers(stream, in_file, length);
    require(file_ok == memory_ok);
    if (file_ok) {
        require(length == size && in_file.mz == in_memory.mz && in_file.pe == in_memory.pe);
        std::uint32_t virus_entry = 0;
        require(quarnel::entry_in_header_area(in_file, virus_entry) == plain.in_header_area);
        if (plain.in_header_area) {
            require(quarnel::entry_matches_pattern(stream, virus_entry) == plain.infected);
            const quarnel::PlanError by_file = quarnel::plan_cleaning(stream, in_file, length, from_file);
            const quarnel::PlanError by_memory = quarnel::plan_cleaning(image, from_memory);
            require(by_file == by_memory);
            require((by_file == quarnel::PlanError::none) == plain.cleanable);
            if (by_file == quarnel::PlanError::none) {
                require(from_file.virus_entry == from_memory.virus_entry && from_file.wipe_end == from_memory.wipe_end);
                require(from_file.restored_entry_point == from_memory.restored_entry_point);
                require(from_file.new_headers.pe == from_memory.new_headers.pe);
                require(std::memcmp(from_file.old_bytes.data(), from_memory.old_bytes.data(),
                                    from_file.wipe_length()) == 0);
            }
        }
    }
    require(injector::calls(fault::Op::write) == writes_before);
    require(dos::stream_close(stream) == 0);
    require(fuzzsupport::scratch_holds(data, size));
    return 0;
}
