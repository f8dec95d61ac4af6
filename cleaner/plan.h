// The cleaning of one infected file, in two steps: a plan, computed from what
// was read and checked before anything is written, and its application.
//
// The plan is a plain value: the restored entry point, the new optional-header
// fields and section table, the regions to fill with zero bytes in their order
// (header piece, fragments in section-table order, the gap below the entry
// code) with the bytes they held, and the version text found in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cleaner/headers.h"

namespace dervane {

// True when the pattern_length bytes of pattern occur wholly inside the first
// length bytes of buffer.
bool find_pattern(const std::uint8_t* buffer, std::size_t length, const std::uint8_t* pattern,
                  std::size_t pattern_length);

// The index of the first section at or after start whose SizeOfRawData is not
// zero and equals its VirtualSize, or pe::no_section. A null table has none.
unsigned find_fragment_section(const Headers* table, unsigned start);

// The first version text (in their fixed order) found in bytes: its index in
// cih::version_texts, or -1.
int find_version_text(std::span<const std::uint8_t> bytes);

enum class RegionKind { header_piece, fragment, gap };

struct Region {
    RegionKind kind = RegionKind::header_piece;
    unsigned section = pe::no_section;  // for a fragment: its section-table index
    std::uint32_t position = 0;
    std::uint16_t length = 0;           // 1 to 32767
    std::vector<std::uint8_t> old_bytes;
};

enum class PlanError {
    none,
    headers_unreadable,      // (in memory) not a PE image with a readable section table
    entry_unreadable,        // the saved entry point cannot be read
    entry_out_of_image,      // the restored entry point is not 0 and not in [SizeOfHeaders, SizeOfImage)
    header_piece_length,     // not a positive 16-bit count
    header_piece_place,      // not below the raw data of section 0
    fragment_table_unreadable,
    fragment_length,         // not a positive 16-bit count
    fragment_place,          // outside its section's raw data, or a VirtualSize of 0 or above SizeOfRawData
    fragment_choice,         // the table fits more than one choice of fragment sections
    gap_length,
    gap_place,               // not ending at the entry code, or past the raw data of section 0
    outside_file,            // a region runs past the end of the file
    overlap,                 // regions overlap each other or the headers
    region_unreadable,
};

std::string_view plan_error_name(PlanError error);

// Every change in the header area, as the one write that makes it: from the
// optional header up to the raw data of section entry 0 (the end of the header
// piece), with the entry point restored, the VirtualSizes lowered, the gap and
// the header piece zeroed; the data directories between keep their bytes.
struct HeaderArea {
    std::uint32_t position = 0;  // e_lfanew + 24
    std::vector<std::uint8_t> old_bytes;
    std::vector<std::uint8_t> new_bytes;
};

struct CleaningPlan {
    Headers old_headers;  // as read
    Headers new_headers;  // entry point restored, VirtualSize lowered
    std::uint32_t virus_entry = 0;
    std::uint32_t restored_entry_point = 0;
    std::vector<Region> regions;  // in zeroing order
    HeaderArea header_area;
    std::int64_t file_length = 0;  // as the plan saw it; a cleaning checks it again
    int version = -1;              // index in cih::version_texts, -1 none found
};

// Computes the cleaning of a file whose headers have been read (and whose
// entry code has been recognised). Reads the saved entry point, the fragment
// table and every region; writes nothing. On an error the plan is not to be
// applied.
PlanError plan_cleaning(const ByteSource& source, const Headers& headers, CleaningPlan& plan);

// The same for a whole image in memory: reads its headers first.
PlanError plan_cleaning(std::span<const std::uint8_t> image, CleaningPlan& plan);

// Applies a plan to an image in memory (zeroes the fragments, puts the new
// header area in place), as a cleaning of a file does; false when the image is
// too small for it.
bool apply_cleaning(std::span<std::uint8_t> image, const CleaningPlan& plan);

}  // namespace dervane
