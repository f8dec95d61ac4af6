// Telling a disk image or an archive from any other file by its first bytes
// (and a VHD by its last ones), before a library is asked to open it: a walk
// that enters containers asks this of every file it meets, so that it must
// cost one read, and a file that only happens to end a sector with 55 AA must
// not be taken for a disk.
#include <algorithm>
#include <cstring>
#include <vector>

#include "containers/container.h"

namespace dos {
namespace {

// Up to the ISO 9660 volume descriptor (sector 16 of 2048 bytes) and a little past it.
constexpr std::size_t sniff_bytes = 0x8000 + 0x800;

struct Bytes {
    const std::vector<unsigned char>& b;
    bool has(std::size_t at, const char* text, std::size_t n) const {
        return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
    }
    unsigned u8(std::size_t at) const { return at < b.size() ? b[at] : 0; }
    unsigned u16(std::size_t at) const { return u8(at) | (u8(at + 1) << 8); }
};

bool is_power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// A FAT, exFAT or NTFS boot sector, or a master boot record with at least one
// partition whose entry is well formed.
bool boot_sector(const Bytes& s) {
    if (s.u8(510) != 0x55 || s.u8(511) != 0xAA) return false;
    if (s.has(3, "NTFS    ", 8) || s.has(3, "EXFAT   ", 8)) return true;
    const unsigned sector = s.u16(11), cluster = s.u8(13), reserved = s.u16(14), fats = s.u8(16);
    if ((sector == 512 || sector == 1024 || sector == 2048 || sector == 4096) && is_power_of_two(cluster) &&
        reserved != 0 && (fats == 1 || fats == 2))
        return true;
    bool any = false;
    for (std::size_t e = 446; e < 510; e += 16) {
        const unsigned status = s.u8(e), type = s.u8(e + 4);
        if (status != 0x00 && status != 0x80) return false;
        any = any || type != 0;
    }
    return any;
}

bool image_start(const Bytes& s) {
    if (s.has(0, "EVF\x09\x0d\x0a\xff\x00", 8)) return true;              // E01
    if (s.has(0, "KDMV", 4) || s.has(0, "# Disk DescriptorFile", 21)) return true;  // VMDK
    if (s.has(0, "conectix", 8)) return true;                              // VHD, dynamic
    if (s.has(512, "EFI PART", 8)) return true;                            // GPT
    if (s.has(0x8001, "CD001", 5)) return true;                            // ISO 9660
    if (s.u16(1080) == 0xEF53 && s.b.size() >= 2048) return true;          // ext2-4
    if (s.has(1024, "H+", 2) || s.has(1024, "HX", 2)) return true;         // HFS+
    return boot_sector(s);
}

bool compressed_start(const Bytes& s) {
    return s.has(0, "\x1f\x8b", 2) || s.has(0, "BZh", 3) || s.has(0, "\xfd" "7zXZ\x00", 6) || s.has(0, "\x1f\x9d", 2) ||
           s.has(0, "\x28\xb5\x2f\xfd", 4);
}

bool archive_start(const Bytes& s) {
    return s.has(0, "PK\x03\x04", 4) || s.has(0, "PK\x05\x06", 4) ||        // ZIP
           s.has(0, "7z\xbc\xaf\x27\x1c", 6) || s.has(0, "MSCF", 4) ||      // 7z, CAB
           s.has(0, "Rar!\x1a\x07", 6) ||                                    // RAR
           (s.has(2, "-lh", 3) && s.u8(6) == '-') || (s.has(2, "-lz", 3) && s.u8(6) == '-') ||  // LHA
           s.has(257, "ustar", 5) ||                                         // tar
           s.has(0, "070707", 6) || s.has(0, "070701", 6) || s.has(0, "070702", 6) ||  // cpio
           s.u16(0) == 0x71C7 || s.u16(0) == 0xC771 || compressed_start(s);
}

// The first bytes; false when there are too few to tell anything, and then
// *failed when that is because the read failed.
bool read_head(ByteReader& bytes, std::vector<unsigned char>& head, bool* failed = nullptr) {
    const std::int64_t size = bytes.size();
    if (size < 4) return false;
    head.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, sniff_bytes)));
    const long got = bytes.read_at(0, head.data(), head.size());
    if (got < 0 && failed != nullptr) *failed = true;
    if (got < 2) return false;
    head.resize(static_cast<std::size_t>(got));
    return true;
}

}  // namespace

bool compressed_stream(ByteReader& bytes) {
    std::vector<unsigned char> head;
    return read_head(bytes, head) && compressed_start(Bytes{head});
}

std::size_t sniffed_bytes() { return sniff_bytes; }

ContainerKind sniff_container(ByteReader& bytes) {
    if (bytes.holds_no_container()) return ContainerKind::none;
    std::vector<unsigned char> head;
    bool failed = false;
    if (!read_head(bytes, head, &failed)) return failed ? ContainerKind::unreadable : ContainerKind::none;
    const std::int64_t size = bytes.size();
    const Bytes s{head};
    // A program is tested as the program it is, whatever it carries.
    if (s.has(0, "MZ", 2) || s.has(0, "ZM", 2)) return ContainerKind::none;
    if (archive_start(s)) return ContainerKind::archive;
    if (image_start(s)) return ContainerKind::image;
    // A fixed VHD keeps its footer only at its end.
    if (size > 0 && static_cast<std::uint64_t>(size) >= 2 * footer_back) {
        char footer[footer_span] = {};
        const long got = bytes.read_at(static_cast<std::uint64_t>(size) - footer_back, footer, sizeof footer);
        if (got < 0) return ContainerKind::unreadable;
        if (got == sizeof footer && std::memcmp(footer, "conectix", 8) == 0) return ContainerKind::image;
    }
    return ContainerKind::none;
}

std::unique_ptr<Container> open_container(std::unique_ptr<ByteReader> bytes, ContainerKind kind,
                                          const std::string& host_path) {
    switch (kind) {
    case ContainerKind::image: return open_image(std::move(bytes), host_path);
    case ContainerKind::archive: return open_archive(std::move(bytes));
    case ContainerKind::none:
    case ContainerKind::unreadable: break;
    }
    return nullptr;
}

}  // namespace dos
