// Header access: the copies of a file's PE headers that the examination
// decides on and changes, and how they are filled from a file (the cleaning
// writes them back as part of its header area, see plan.h).
//
// Reads go through a ByteSource, which is either an open file whose first
// bytes have been read once into a buffer (most header reads are then answered
// without a system call), or an image in memory. A read is whole or it fails:
// a range that runs past the end of the file is a short read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pe/pe_image.h"

namespace dos {
struct Stream;
}

namespace dervane {

// The bytes of the file read at open, from position 0.
inline constexpr std::size_t head_capacity = 4096;

struct ByteSource {
    // An open file: handle is valid. head holds what one read from position 0
    // gave; when that was fewer than head_capacity bytes the file ends there.
    int handle = -1;
    // Or a stream of a worker thread (dos::stream_open_ahead), read the same way.
    dos::Stream* stream = nullptr;
    std::span<const std::uint8_t> head;
    // False when that read gave fewer bytes although the file goes on (a file
    // inside an image whose later bytes cannot be read): the rest is read
    // from the file.
    bool head_ends_file = true;
    // An image in memory (no handle, no stream): the whole file.
    std::span<const std::uint8_t> image;
};

ByteSource memory_source(std::span<const std::uint8_t> image);

// Fills out with count bytes from position; false when any of them is not there
// or a seek or read fails. A read of no bytes succeeds wherever it starts.
bool read_at(const ByteSource& source, std::uint64_t position, std::uint8_t* out, std::size_t count);
// The file's length, or -1 when it cannot be told.
std::int64_t source_length(const ByteSource& source);

inline constexpr std::size_t section_table_capacity = pe::max_sections * pe::section_header_size;

// The header copies of one file.
struct Headers {
    std::uint16_t e_lfanew = 0;  // the lower half of the MZ field
    std::array<std::uint8_t, pe::file_header_size> file_header{};
    std::array<std::uint8_t, pe::optional_header_fields_size> optional_header{};
    std::array<std::uint8_t, section_table_capacity> section_table{};

    unsigned number_of_sections() const { return pe::get_u16(file_header.data() + pe::fh_number_of_sections); }
    std::uint32_t optional_u32(std::size_t offset) const { return pe::get_u32(optional_header.data() + offset); }
    std::uint32_t section_u32(unsigned index, std::size_t field) const {
        return pe::get_u32(section_table.data() + index * pe::section_header_size + field);
    }
    void set_section_u32(unsigned index, std::size_t field, std::uint32_t value) {
        pe::put_u32(section_table.data() + index * pe::section_header_size + field, value);
    }
    // e_lfanew + 248 + 40 x NumberOfSections, without wrapping.
    std::uint64_t section_table_end() const { return pe::section_table_end(e_lfanew, number_of_sections()); }
};

// The e_lfanew copy (lower 16 bits of the field at 0x3C), the four signature
// bytes "PE\0\0" at it, and the file header after them.
bool read_pe_headers(const ByteSource& source, Headers& headers);
// The 96 bytes of optional-header fields at e_lfanew + 24, then at most 20
// section headers at e_lfanew + 248; entries past NumberOfSections stay zero.
bool read_optional_and_sections(const ByteSource& source, Headers& headers);

}  // namespace dervane
