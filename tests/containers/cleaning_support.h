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
