// Windows PE32 image layout: the MZ header, the PE signature, the file header,
// the fields of the optional header, the 136-byte block (signature, file header
// and the first 112 bytes of the optional header),
// and IMAGE_SECTION_HEADER. Every field is read and written through explicit
// little-endian accessors; nothing relies on struct packing or host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pe {

// ---- little-endian access -------------------------------------------------

inline std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Bounded forms: false (and out untouched) when the field does not lie wholly
// inside the buffer. A malformed file is an answer, never a crash.
bool read_u16(std::span<const std::uint8_t> buf, std::size_t offset, std::uint16_t& out);
bool read_u32(std::span<const std::uint8_t> buf, std::size_t offset, std::uint32_t& out);
bool write_u16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value);
bool write_u32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value);

// ---- MZ header (at file position 0) -----------------------------------------

inline constexpr std::size_t mz_header_size = 64;
inline constexpr std::size_t e_magic_offset = 0;      // 2 bytes
inline constexpr std::size_t e_crlc_offset = 6;       // u16, number of relocations
inline constexpr std::size_t e_lfarlc_offset = 0x18;  // u16, position of the relocation table
inline constexpr std::size_t e_lfanew_offset = 0x3C;  // u32, position of the PE signature

// ---- PE headers, positions relative to e_lfanew ------------------------------

inline constexpr std::size_t pe_signature_size = 4;         // 'P' 'E' 0 0
inline constexpr std::size_t file_header_offset = 4;
inline constexpr std::size_t file_header_size = 20;
inline constexpr std::size_t optional_header_offset = 24;
inline constexpr std::size_t optional_header_fields_size = 96;  // Magic .. NumberOfRvaAndSizes
inline constexpr std::size_t optional_header_size = 224;        // PE32 form, 16 directories
inline constexpr std::size_t section_table_offset = 248;
inline constexpr std::size_t section_header_size = 40;
inline constexpr std::size_t pe_block_size = 136;  // signature, file header, 112 optional bytes

inline constexpr std::uint8_t pe_signature[pe_signature_size] = {0x50, 0x45, 0x00, 0x00};

// File header field offsets (within the 20-byte IMAGE_FILE_HEADER).
inline constexpr std::size_t fh_machine = 0;
inline constexpr std::size_t fh_number_of_sections = 2;
inline constexpr std::size_t fh_size_of_optional_header = 16;
inline constexpr std::size_t fh_characteristics = 18;

// Optional header field offsets (within IMAGE_OPTIONAL_HEADER).
inline constexpr std::size_t oh_magic = 0;
inline constexpr std::size_t oh_address_of_entry_point = 16;
inline constexpr std::size_t oh_image_base = 28;
inline constexpr std::size_t oh_section_alignment = 32;
inline constexpr std::size_t oh_file_alignment = 36;
inline constexpr std::size_t oh_size_of_image = 56;
inline constexpr std::size_t oh_size_of_headers = 60;
inline constexpr std::size_t oh_checksum = 64;
inline constexpr std::size_t oh_number_of_rva_and_sizes = 92;

// Offsets of the same fields within the 136-byte block read at e_lfanew.
inline constexpr std::size_t block_address_of_entry_point = optional_header_offset + oh_address_of_entry_point;
inline constexpr std::size_t block_image_base = optional_header_offset + oh_image_base;
inline constexpr std::size_t block_size_of_headers = optional_header_offset + oh_size_of_headers;

// IMAGE_SECTION_HEADER field offsets (within one 40-byte entry).
inline constexpr std::size_t sh_name = 0;  // 8 bytes
inline constexpr std::size_t sh_virtual_size = 8;
inline constexpr std::size_t sh_virtual_address = 12;
inline constexpr std::size_t sh_size_of_raw_data = 16;
inline constexpr std::size_t sh_pointer_to_raw_data = 20;
inline constexpr std::size_t sh_pointer_to_relocations = 24;
inline constexpr std::size_t sh_pointer_to_linenumbers = 28;
inline constexpr std::size_t sh_number_of_relocations = 32;
inline constexpr std::size_t sh_number_of_linenumbers = 34;
inline constexpr std::size_t sh_characteristics = 36;

inline constexpr unsigned max_sections = 20;
inline constexpr unsigned no_section = 256;

// Position of the end of the section table for a given e_lfanew and section count,
// computed in 64 bits so that it never wraps.
inline constexpr std::uint64_t section_table_end(std::uint64_t e_lfanew, std::uint64_t sections) {
    return e_lfanew + section_table_offset + section_header_size * sections;
}

}  // namespace pe
