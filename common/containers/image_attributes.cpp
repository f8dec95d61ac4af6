// The attributes of the files of a disk image as the file systems keep
// them (FAT and exFAT in their directory entries, NTFS in its standard
// information), and whether a file's bytes lie plainly in the image.
#include <tsk/libtsk.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "containers/image_internal.h"

namespace dos::images {

FatGeometry fat_geometry(TSK_FS_INFO* fs) {
    FatGeometry g;
    std::array<std::uint8_t, 512> boot{};
    if (tsk_fs_read(fs, 0, reinterpret_cast<char*>(boot.data()), boot.size()) != static_cast<ssize_t>(boot.size()))
        return g;
    g.exfat = fs->ftype == TSK_FS_TYPE_EXFAT;
    if (g.exfat) {
        if (boot[108] < 9 || boot[108] > 12) return g;
        g.sector_size = std::uint64_t{1} << boot[108];
        g.first_data_sector = le32(&boot[88]);  // the cluster heap
    } else {
        g.sector_size = le16(&boot[11]);
        const std::uint64_t reserved = le16(&boot[14]);
        const std::uint64_t fats = boot[16];
        std::uint64_t per_fat = le16(&boot[22]);
        if (per_fat == 0) per_fat = le32(&boot[36]);
        g.first_data_sector = reserved + fats * per_fat;
    }
    g.known = g.sector_size >= 512 && g.sector_size % 32 == 0;
    return g;
}

// The read-only and hidden bits as the library keeps them, folded into the
// mode (read-only clears the read bits, hidden the write bits); it does not
// keep the system bit.
std::uint8_t bits_of_mode(const TSK_FS_META& meta) {
    std::uint8_t bits = 0;
    if ((meta.mode & TSK_FS_META_MODE_IRUSR) == 0) bits |= 0x01;
    if ((meta.mode & TSK_FS_META_MODE_IWUSR) == 0) bits |= 0x02;
    return bits;
}

// The attribute byte of a FAT or exFAT file's own directory entry; nothing
// when it cannot be read or does not agree with what the library made of it.
std::optional<std::uint8_t> fat_entry_bits(TSK_FS_INFO* fs, const FatGeometry& g, const TSK_FS_META& meta) {
    constexpr TSK_INUM_T first_slot = 3;
    if (!g.known || meta.addr < first_slot) return std::nullopt;
    const std::uint64_t per_sector = g.sector_size / 32;
    const std::uint64_t slot = meta.addr - first_slot;
    const std::uint64_t at = (g.first_data_sector + slot / per_sector) * g.sector_size + slot % per_sector * 32;
    std::array<std::uint8_t, 32> entry{};
    if (tsk_fs_read(fs, static_cast<TSK_OFF_T>(at), reinterpret_cast<char*>(entry.data()), entry.size()) != 32)
        return std::nullopt;
    // An exFAT file entry (type 0x85) keeps them at 4, a FAT entry at 11.
    if (g.exfat && entry[0] != 0x85) return std::nullopt;
    const std::uint8_t bits = entry[g.exfat ? 4 : 11];
    const bool directory = (bits & 0x10) != 0;
    if (directory != (meta.type == TSK_FS_META_TYPE_DIR) || (bits & 0x03) != bits_of_mode(meta)) return std::nullopt;
    return bits;
}

// NTFS keeps them in the file's standard information record, resident in its
// MFT entry: the DOS flags come after its four times.
std::uint8_t ntfs_attributes(TSK_FS_FILE* file) {
    const TSK_FS_ATTR* info = tsk_fs_file_attr_get_type(file, TSK_FS_ATTR_TYPE_NTFS_SI, 0, 0);
    constexpr std::size_t dos_flags_at = 32;
    if (info == nullptr || (info->flags & TSK_FS_ATTR_RES) == 0 || info->rd.buf == nullptr ||
        info->rd.buf_size < dos_flags_at + 4 || info->size < static_cast<TSK_OFF_T>(dos_flags_at + 4))
        return 0;
    return static_cast<std::uint8_t>(le32(info->rd.buf + dos_flags_at) & attribute_bits);
}

bool is_hole(const TSK_FS_INFO& fs, const TSK_FS_ATTR_RUN& run) {
    return TSK_FS_TYPE_ISEXT(fs.ftype) &&
           (run.flags == TSK_FS_ATTR_RUN_FLAG_SPARSE || run.flags == TSK_FS_ATTR_RUN_FLAG_FILLER);
}

// Whether the file's bytes lie as they are at their places in the image:
// not resident in a record, compressed, encrypted, or sparse but on ext2-4.
// A hole of an ext2-4 file has no place and reads as zeros; the other runs
// are the file's places. A run that begins past the file's end holds none
// of its bytes (ext2 and ext3 end their block lists with a filler run).
std::uint64_t first_block_of(const TSK_FS_INFO& fs, const TSK_FS_META& meta) {
    if (meta.content_ptr == nullptr) return 0;
    if (TSK_FS_TYPE_ISFAT(fs.ftype)) {
        if (meta.content_len < sizeof(TSK_DADDR_T)) return 0;
        return static_cast<const TSK_DADDR_T*>(meta.content_ptr)[0];
    }
    if (!TSK_FS_TYPE_ISEXT(fs.ftype)) return 0;
    if (meta.content_type == TSK_FS_META_CONTENT_TYPE_EXT4_EXTENTS) {
        // The inode's 60 bytes as 32-bit words: a 12-byte header (magic and
        // entries, maximum and depth, generation), then the first extent
        // (logical block, length and start's high 16 bits, start's low 32)
        // or, deeper, the first index (logical block, leaf's low 32, leaf's high 16).
        constexpr std::size_t words = 6;
        if (meta.content_len < words * sizeof(std::uint32_t)) return 0;
        const auto* w = static_cast<const std::uint32_t*>(meta.content_ptr);
        if ((w[0] & 0xffffu) != 0xf30au || (w[0] >> 16) == 0) return 0;
        const bool leaf = (w[1] >> 16) == 0;
        return leaf ? (std::uint64_t{w[4] >> 16} << 32) | w[5] : (std::uint64_t{w[5] & 0xffffu} << 32) | w[4];
    }
    if (meta.content_type != TSK_FS_META_CONTENT_TYPE_DEFAULT || meta.content_len < sizeof(TSK_DADDR_T)) return 0;
    return static_cast<const TSK_DADDR_T*>(meta.content_ptr)[0];
}

bool stored_plainly(TSK_FS_FILE* file) {
    const TSK_FS_ATTR* data = tsk_fs_file_attr_get(file);
    if (data == nullptr || (data->flags & TSK_FS_ATTR_NONRES) == 0) return false;
    if ((data->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) != 0) return false;
    if ((data->flags & TSK_FS_ATTR_SPARSE) != 0 && !TSK_FS_TYPE_ISEXT(file->fs_info->ftype)) return false;
    const std::uint64_t block = file->fs_info->block_size;
    const auto length = static_cast<std::uint64_t>(data->size);
    for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run != nullptr; run = run->next)
        if (run->flags != TSK_FS_ATTR_RUN_FLAG_NONE && !is_hole(*file->fs_info, *run) &&
            (block == 0 || run->offset < (length + block - 1) / block))
            return false;
    return true;
}

bool name_is_fit(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > max_name_bytes) return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace dos::images
