// Where the virus sits in an infected PE32 file, as both tools rely on it.
//
// virus_entry is AddressOfEntryPoint taken directly as a file position (the
// headers are mapped at relative address 0). The entry code stands there; the
// host's original entry point, as a virtual address, is the u32 at
// virus_entry + 94. Just below virus_entry, in the gap after the section table,
// lies the table of fragments: the size of the first fragment at
// virus_entry - 12, and for every further fragment section k = 0, 1, ... the
// low 16 bits of the address where its fragment begins at virus_entry - 16 - 8k.
//
// The two entry sequences are kept masked in every byte and unmasked only at
// run time into the caller's buffer, so that neither the sources nor the built
// programs carry them in clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cih {

inline constexpr std::size_t entry_sequence_size = 20;
inline constexpr std::size_t entry_sequence_count = 2;  // sixth byte 0x33, then 0x2B

inline constexpr std::uint32_t saved_entry_va_offset = 94;      // virus_entry + 0x5E
inline constexpr std::uint32_t saved_entry_va_end = 98;         // the value ends here
inline constexpr std::uint32_t first_fragment_size_back = 12;   // virus_entry - 12
inline constexpr std::uint32_t fragment_address_back = 16;      // virus_entry - 16 - 8k
inline constexpr std::uint32_t fragment_address_stride = 8;

// Bytes below virus_entry that the fragment table takes for n fragment sections.
inline constexpr std::uint32_t fragment_table_room(std::uint32_t n) {
    if (n == 0) return 0;
    if (n == 1) return first_fragment_size_back;
    return fragment_address_back + fragment_address_stride * (n - 2);
}

inline constexpr std::size_t version_text_size = 8;
inline constexpr std::size_t version_text_count = 3;
// Tried in this order; the first one found names the version.
inline constexpr std::array<std::string_view, version_text_count> version_texts = {
    "CIH v1.2", "CIH v1.3", "CIH v1.4"};

using EntrySequence = std::array<std::uint8_t, entry_sequence_size>;

// Writes entry sequence `which` (0 or 1) in clear into `out`. The clear bytes
// exist only in the caller's memory; callers that keep them should wipe them
// (wipe_sequence) once they are done.
void unmask_entry_sequence(std::size_t which, EntrySequence& out);
void wipe_sequence(EntrySequence& seq);

// The masked form of a byte at index i of a sequence: clear ^ mask_key(i).
std::uint8_t mask_key(std::size_t i);

}  // namespace cih
