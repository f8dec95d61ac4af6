#include "scanner/headers.h"

#include <cstring>

namespace quarnel {
namespace {

// The first 16 bytes of the virus's two entry sequences (sixth byte 0x33, then
// 0x2B). The first two bytes of each are kept combined with pattern_mask by
// exclusive or, so the patterns never stand whole in clear; the bytes read are
// masked the same way before they are compared. The mask is volatile so that
// the compiler cannot fold it into the patterns.
volatile const std::uint8_t pattern_mask = 0x9C;
constexpr std::size_t pattern_count = 2;
constexpr std::size_t masked_bytes = 2;
const std::uint8_t detection_pattern[pattern_count][pattern_size] = {
    {0xC9, 0x11, 0x44, 0x24, 0xF8, 0x33, 0xDB, 0x64, 0x87, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B},
    {0xC9, 0x11, 0x44, 0x24, 0xF8, 0x2B, 0xDB, 0x64, 0x87, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B},
};

// Where the headers are read from: an open stream, or an image in memory.
// read_at fills exactly count bytes at position or fails; length gives the
// file's length.
struct StreamSource {
    dos::Stream* stream;
    bool read_at(std::uint64_t position, std::uint8_t* out, std::size_t count) const {
        return dos::stream_read_at(stream, position, out, count);
    }
    bool length(std::uint64_t& out) const {
        const std::int64_t at = dos::stream_length(stream);
        if (at < 0) return false;
        out = static_cast<std::uint64_t>(at);
        return true;
    }
};

struct MemorySource {
    std::span<const std::uint8_t> image;
    bool read_at(std::uint64_t position, std::uint8_t* out, std::size_t count) const {
        if (position > image.size() || count > image.size() - position) return false;
        std::memcpy(out, image.data() + position, count);
        return true;
    }
    bool length(std::uint64_t& out) const {
        out = image.size();
        return true;
    }
};

template <class Source>
bool read_headers_from(const Source& source, ExeHeaders& h, std::uint64_t& file_length) {
    if (!source.read_at(0, h.mz.data(), h.mz.size())) return false;
    if (!mz_signature_accepted(h)) return false;
    if (!mz_fields_accepted(h)) return false;
    if (!source.length(file_length)) return false;
    if (!pe_block_fits(h, file_length)) return false;
    if (!source.read_at(h.e_lfanew(), h.pe.data(), h.pe.size())) return false;
    return pe_signature_accepted(h);
}

}  // namespace

bool mz_signature_accepted(const ExeHeaders& h) {
    const std::uint8_t b0 = h.mz[0], b1 = h.mz[1];
    return (b0 == 'M' || b1 == 'M') && (b0 == 'Z' || b1 == 'Z');
}

bool mz_fields_accepted(const ExeHeaders& h) {
    const std::uint16_t relocations = pe::get_u16(h.mz.data() + pe::e_crlc_offset);
    const std::uint16_t relocation_table = pe::get_u16(h.mz.data() + pe::e_lfarlc_offset);
    if (relocations != 0 && relocation_table < pe::mz_header_size) return false;
    return h.e_lfanew() != 0;
}

bool pe_block_fits(const ExeHeaders& h, std::uint64_t file_length) {
    return file_length > static_cast<std::uint64_t>(h.e_lfanew()) + pe::pe_block_size;
}

bool pe_signature_accepted(const ExeHeaders& h) { return h.pe[0] == 'P' && h.pe[1] == 'E'; }

bool read_exe_headers(dos::Stream* stream, ExeHeaders& h, std::uint64_t& file_length) {
    if (stream == nullptr) return false;
    return read_headers_from(StreamSource{stream}, h, file_length);
}

bool read_exe_headers(std::span<const std::uint8_t> image, ExeHeaders& h) {
    std::uint64_t length = 0;
    return read_headers_from(MemorySource{image}, h, length);
}

bool entry_in_header_area(const ExeHeaders& h, std::uint32_t& virus_entry) {
    if (h.address_of_entry_point() >= h.size_of_headers()) return false;
    virus_entry = h.address_of_entry_point();
    return true;
}

bool entry_matches_pattern(const std::uint8_t (&bytes)[pattern_size]) {
    const std::uint8_t mask = pattern_mask;
    for (const auto& pattern : detection_pattern) {
        bool same = true;
        for (std::size_t i = 0; i < pattern_size && same; ++i) {
            const std::uint8_t b = i < masked_bytes ? static_cast<std::uint8_t>(bytes[i] ^ mask) : bytes[i];
            same = b == pattern[i];
        }
        if (same) return true;
    }
    return false;
}

bool entry_matches_pattern(dos::Stream* stream, std::uint32_t offset) {
    if (stream == nullptr) return false;
    if (dos::stream_seek(stream, offset, dos::seek_set) != 0) return false;
    std::uint8_t bytes[pattern_size];
    if (dos::stream_read(bytes, 1, pattern_size, stream) != pattern_size) return false;
    return entry_matches_pattern(bytes);
}

ExeTest test_exe(dos::Stream* stream, ExeHeaders& headers, std::uint64_t& file_length) {
    std::uint32_t virus_entry = 0;
    const dos::ReadWatch watch;
    ExeTest test;
    test.infected = read_exe_headers(stream, headers, file_length) && entry_in_header_area(headers, virus_entry) &&
                    entry_matches_pattern(stream, virus_entry);
    test.unread = watch.failed();
    return test;
}

}  // namespace quarnel
