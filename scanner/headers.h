// The two header blocks that Quarnel reads from a file (the 64-byte MZ header
// at 0 and the 136-byte block at e_lfanew), the rules a file must pass before
// its entry code is looked at, and the test of that entry code.
//
// Every reader comes in two forms: on an open stream, as the scan does it, and
// on an image in memory, for tests and fuzzing. Both apply the same rules in
// the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dos/dos_files.h"
#include "pe/pe_image.h"

namespace quarnel {

struct ExeHeaders {
    std::array<std::uint8_t, pe::mz_header_size> mz{};
    std::array<std::uint8_t, pe::pe_block_size> pe{};

    std::uint32_t e_lfanew() const { return pe::get_u32(mz.data() + pe::e_lfanew_offset); }
    std::uint16_t number_of_sections() const {
        return pe::get_u16(pe.data() + pe::file_header_offset + pe::fh_number_of_sections);
    }
    std::uint32_t address_of_entry_point() const { return pe::get_u32(pe.data() + pe::block_address_of_entry_point); }
    std::uint32_t image_base() const { return pe::get_u32(pe.data() + pe::block_image_base); }
    std::uint32_t size_of_headers() const { return pe::get_u32(pe.data() + pe::block_size_of_headers); }
    std::uint32_t size_of_image() const {
        return pe::get_u32(pe.data() + pe::optional_header_offset + pe::oh_size_of_image);
    }
};

// ---- the rules, each on what has been read so far ----------------------------------

// "MZ" or "ZM": (byte 0 or byte 1 is 'M') and (byte 0 or byte 1 is 'Z').
bool mz_signature_accepted(const ExeHeaders& h);
// No relocations, or a relocation table at 64 or later; and a nonzero e_lfanew.
bool mz_fields_accepted(const ExeHeaders& h);
// The file is longer than e_lfanew + 136 bytes (computed without wrapping).
bool pe_block_fits(const ExeHeaders& h, std::uint64_t file_length);
// The block begins with 'P' 'E'; the two bytes after them are not looked at.
bool pe_signature_accepted(const ExeHeaders& h);

// ---- reading the headers ------------------------------------------------------------

// Reads both blocks and checks every rule above; true when the file passes.
// file_length receives the file's length once it is known.
bool read_exe_headers(dos::Stream* stream, ExeHeaders& h, std::uint64_t& file_length);
bool read_exe_headers(std::span<const std::uint8_t> image, ExeHeaders& h);

// ---- the entry code ---------------------------------------------------------------

inline constexpr std::size_t pattern_size = 16;

// The entry point lies in the header area (AddressOfEntryPoint below
// SizeOfHeaders); virus_entry is then AddressOfEntryPoint as a file position.
bool entry_in_header_area(const ExeHeaders& h, std::uint32_t& virus_entry);

// True when the 16 bytes equal one of the two detection patterns.
bool entry_matches_pattern(const std::uint8_t (&bytes)[pattern_size]);
// The same for the 16 bytes at offset in the stream; false when they cannot be read.
bool entry_matches_pattern(dos::Stream* stream, std::uint32_t offset);

// ---- the test of a file --------------------------------------------------------------

// What the test of an open file found: infected when its headers pass and its
// entry code is the virus's; unread when a read failed on the way (a file
// not found infected is then not known to be clean).
struct ExeTest {
    bool infected = false;
    bool unread = false;
};

// The test of a file, the same for the workers and the walk's thread: reads
// the headers from the stream, checks the rules and tests the entry code.
// headers and file_length receive what was read, for a cleaning.
ExeTest test_exe(dos::Stream* stream, ExeHeaders& headers, std::uint64_t& file_length);

}  // namespace quarnel
