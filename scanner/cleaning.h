// Quarnel's cleaning of one infected file, in two steps.
//
// The plan is a plain value computed from what was read, before anything is
// written: the range to wipe (from virus_entry up to SizeOfHeaders), the bytes
// it holds now, the bytes between the 136-byte block and virus_entry, and the
// header blocks with the entry point restored from the value the virus saved
// at virus_entry + 94. Every check is made while planning; a plan that is
// refused leaves the file alone.
//
// Applying it writes the header area from e_lfanew up to SizeOfHeaders in one
// write (the block with the entry point restored, the bytes between as they
// are, the range zeroed), so that a run stopped at any point leaves the file
// either as it was or cleaned; then it checks that the file's length is still
// the one planned for, flushes and syncs. When any of that fails the old bytes
// are written back, so the file is left as it was. Only the header area is
// touched: the MZ header, the section table, the virus's fragments in section
// slack and the raised VirtualSize stay as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dos/dos_files.h"
#include "scanner/headers.h"

namespace quarnel {

// The longest range a cleaning wipes; the old bytes are kept in one buffer of this size.
inline constexpr std::size_t max_wipe_length = 64 * 1024;
// The most bytes between the end of the 136-byte block and virus_entry (the
// rest of the optional header, the section table, and what follows it), which
// the one write of the header area carries as they are.
inline constexpr std::size_t max_between_length = 64 * 1024;

enum class PlanError {
    none,
    not_an_exe,            // (in memory) the headers fail the rules, or the entry point is not in the header area
    header_area_short,     // SizeOfHeaders is below virus_entry + 98: no whole saved entry point
    past_end_of_file,      // SizeOfHeaders lies beyond the end of the file
    over_section_table,    // virus_entry lies before the end of the section table
    wipe_too_long,         // more than max_wipe_length bytes to wipe
    header_area_too_long,  // more than max_between_length bytes between the block and virus_entry
    range_unreadable,      // the bytes of the range could not be read
    entry_outside_image,   // the restored entry point is not 0 and not in [SizeOfHeaders, SizeOfImage)
};

std::string_view plan_error_name(PlanError error);

struct CleaningPlan {
    ExeHeaders old_headers;  // as read
    ExeHeaders new_headers;  // AddressOfEntryPoint restored, nothing else changed
    std::uint32_t virus_entry = 0;
    std::uint32_t wipe_end = 0;  // SizeOfHeaders: the range is [virus_entry, wipe_end)
    std::uint32_t saved_entry_va = 0;
    std::uint32_t restored_entry_point = 0;
    std::uint64_t file_length = 0;  // as the plan saw it; the cleaning checks it again
    std::array<std::uint8_t, max_wipe_length> old_bytes{};   // the first wipe_length() are the range's
    std::array<std::uint8_t, max_between_length> between{};  // the first between_length() lie before it

    std::uint32_t wipe_length() const { return wipe_end - virus_entry; }
    // The header area the cleaning writes: from e_lfanew up to wipe_end.
    std::uint32_t area_begin() const { return old_headers.e_lfanew(); }
    std::uint32_t between_length() const {
        return virus_entry - area_begin() - static_cast<std::uint32_t>(pe::pe_block_size);
    }
    std::uint32_t area_length() const { return wipe_end - area_begin(); }
};

// Plans the cleaning of an open file whose headers were read and whose entry
// code matched. Reads the range; writes nothing.
PlanError plan_cleaning(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length, CleaningPlan& plan);

// The same for a whole image in memory: reads and checks its headers first
// (the entry code itself is not compared).
PlanError plan_cleaning(std::span<const std::uint8_t> image, CleaningPlan& plan);

// Applies a plan to an image in memory, as the file form below does to a file
// (the image must hold the header area).
void apply_cleaning(std::span<std::uint8_t> image, const CleaningPlan& plan);

enum class CleanResult {
    cleaned,           // every write reached the file
    left_as_it_was,    // a write failed, or the length changed, and the old bytes were put back
    may_be_corrupted,  // a write failed and so did putting the old bytes back
};

// *failure, when given, gets the errno of the write, flush or sync that
// failed first (0 when none did: the length had changed, or nothing failed).
CleanResult apply_cleaning(dos::Stream* stream, const CleaningPlan& plan, int* failure = nullptr);

}  // namespace quarnel
