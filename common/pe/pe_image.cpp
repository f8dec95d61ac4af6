/*
 * Checks that a whole field fits in the span before the unchecked little-endian helpers touch it,
 * so a refused write changes no byte.
 */
#include "pe/pe_image.h"

namespace pe {

bool read_u16(std::span<const std::uint8_t> buf, std::size_t offset, std::uint16_t& out) {
    // Tested first, since the unsigned subtraction would wrap for an offset past the end.
    if (offset > buf.size() || buf.size() - offset < 2) return false;
    out = get_u16(buf.data() + offset);
    return true;
}

bool read_u32(std::span<const std::uint8_t> buf, std::size_t offset, std::uint32_t& out) {
    if (offset > buf.size() || buf.size() - offset < 4) return false;
    out = get_u32(buf.data() + offset);
    return true;
}

bool write_u16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value) {
    if (offset > buf.size() || buf.size() - offset < 2) return false;
    put_u16(buf.data() + offset, value);
    return true;
}

bool write_u32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value) {
    // In a 10-byte buffer offset 6 leaves 4 and passes; 7 leaves 3 and fails.
    if (offset > buf.size() || buf.size() - offset < 4) return false;
    put_u32(buf.data() + offset, value);
    return true;
}

}  // namespace pe
