// Looking at a FAT image after a cleaning inside it, with the tools a user
// has (mtools, fsck.vfat) and the image's own boot sector: a file copied out,
// the clusters a file holds, and the image a cleaning should leave (the
// cleaned bytes written over the file's clusters, nothing else changed).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/pe_builder.h"
#include "support/disk_images.h"

namespace ctest_support {

using fixtures::Bytes;

// One FAT file system in an image file: the image and where the volume begins.
struct FatVolume {
    std::string image;
    std::uint64_t offset = 0;
    // The image as mtools names it ("IMAGE@@OFFSET" for a partition).
    std::string mtools_name() const;
};

// The file at inside ("/"-separated), copied out of the volume with mcopy.
Bytes copied_out(const FatVolume& v, const std::string& inside);
// The file's clusters in the order of the file, as mshowfat lists them.
std::vector<std::uint32_t> clusters_of(const FatVolume& v, const std::string& inside);
// image with bytes written over the clusters of the file at inside, as a
// cleaning in place writes them (bytes no longer than the file).
void write_over_file(Bytes& image, const FatVolume& v, const std::string& inside, const Bytes& bytes);
// The same over clusters already listed (clusters_of): the file's places do
// not change while it is cleaned.
void write_over_clusters(Bytes& image, const FatVolume& v, const std::vector<std::uint32_t>& clusters,
                         const Bytes& bytes);
// Puts more of a tree into the volume (folders and files with their
// attributes), as the image makers do.
void copy_into(const FatVolume& v, const testsupport::ImageTree& steps);
// Makes FAT32's hint of the next free cluster unknown, so that the next file
// copied in takes the first free clusters, holes left by deletions first, as
// on FAT12 and FAT16.
void forget_next_free(const FatVolume& v);
// "" when fsck.vfat -n finds nothing wrong with the volume, else what it says.
std::string fsck_problems(const FatVolume& v);

inline std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

// The FATs of a FAT image held in memory (the volume at its start), read
// from its boot sector, to damage them as an old disk has them.
struct Fats {
    Bytes& b;
    int bits;
    std::size_t sector = le16(b, 11), reserved = le16(b, 14), count = b.at(16);
    std::size_t per_fat = le16(b, 22) != 0 ? le16(b, 22) : static_cast<std::size_t>(le16(b, 36) | le16(b, 38) << 16);

    std::size_t at(std::size_t copy, std::uint32_t cluster) const {
        return (reserved + copy * per_fat) * sector + std::size_t{cluster} * static_cast<std::size_t>(bits) / 8;
    }
    std::uint32_t get(std::size_t copy, std::uint32_t cluster) const {
        const std::size_t a = at(copy, cluster);
        if (bits == 12) return (cluster & 1) != 0 ? le16(b, a) >> 4 : le16(b, a) & 0xFFFu;
        if (bits == 16) return le16(b, a);
        return (le16(b, a) | std::uint32_t{le16(b, a + 2)} << 16) & 0x0FFFFFFFu;
    }
    void set(std::size_t copy, std::uint32_t cluster, std::uint32_t value) {
        const std::size_t a = at(copy, cluster);
        if (bits == 12 && (cluster & 1) != 0) {
            b.at(a) = static_cast<std::uint8_t>((b.at(a) & 0x0F) | (value << 4 & 0xF0));
            b.at(a + 1) = static_cast<std::uint8_t>(value >> 4);
        } else if (bits == 12) {
            b.at(a) = static_cast<std::uint8_t>(value);
            b.at(a + 1) = static_cast<std::uint8_t>((b.at(a + 1) & 0xF0) | (value >> 8 & 0x0F));
        } else {
            for (int i = 0; i < bits / 8; ++i) b.at(a + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    void set_every_copy(std::uint32_t cluster, std::uint32_t value) {
        for (std::size_t copy = 0; copy < count; ++copy) set(copy, cluster, value);
    }
    // Where the cluster's bytes lie in the image, and how many there are.
    std::size_t cluster_bytes() const { return std::size_t{b.at(13)} * sector; }
    std::size_t cluster_at(std::uint32_t cluster) const {
        const std::size_t root = (std::size_t{le16(b, 17)} * 32 + sector - 1) / sector;
        return (reserved + count * per_fat + root) * sector + std::size_t{cluster - 2} * cluster_bytes();
    }
    std::uint32_t end_mark() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // The clusters of data, numbered from 2 on.
    std::uint32_t data_clusters() const {
        const std::size_t sectors = le16(b, 19) != 0 ? le16(b, 19) : static_cast<std::size_t>(le16(b, 32) | le16(b, 34) << 16);
        return static_cast<std::uint32_t>((sectors * sector - cluster_at(2)) / cluster_bytes());
    }
    std::uint32_t first_free() const {
        for (std::uint32_t c = 2;; ++c)
            if (get(0, c) == 0) return c;
    }
};

// ---- ext2-4 and NTFS, through their own tools (debugfs, ntfsinfo, ntfscat) ----------

// A stretch of the image that holds a file's bytes.
struct Place {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
// Where the bytes of the file at inside lie in the image, cut at its length.
std::vector<Place> ext_places(const std::string& image, const std::string& inside);
std::vector<Place> ntfs_places(const std::string& image, const std::string& inside);
// The file at inside as the file system's own tool reads it out.
Bytes ext_copied_out(const std::string& image, const std::string& inside);
Bytes ntfs_copied_out(const std::string& image, const std::string& inside);
// "" when e2fsck -fn, or ntfsfix -n, finds nothing wrong, else what it says.
std::string ext_problems(const std::string& image);
std::string ntfs_problems(const std::string& image);
// Whether the NTFS file's data lives in its MFT record (resident).
bool ntfs_resident(const std::string& image, const std::string& inside);
// "" when before and after differ only inside the places, else where not.
std::string difference_outside(const Bytes& before, const Bytes& after, const std::vector<Place>& places);
// Deallocates the n-th block of the file (debugfs punch): the file gets a hole.
void ext_punch(const std::string& image, const std::string& inside, std::uint64_t block);

}  // namespace ctest_support
