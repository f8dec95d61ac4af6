// Disk images made at test time with Debian's own tools, never committed:
// FAT12/16/32 images filled with mtools (folders, long names, the DOS
// attributes, files deleted and copied again so that a later one lies in
// pieces), MBR-partitioned images, ISO 9660 images, and the same raw image
// as VMDK, VHD, E01 and split raw. Each maker returns the image's path and
// throws std::runtime_error with the tool's own words when it fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One step in filling an image, done in order: a folder made, a file copied
// in (with the attributes mattrib gives it, e.g. "+h +s", for FAT), a file
// deleted.
struct ImageStep {
    enum class Kind { folder, file, remove } kind = Kind::file;
    std::string path;  // inside the image, "/" between components
    std::vector<std::uint8_t> bytes;
    std::string attributes;
};
using ImageTree = std::vector<ImageStep>;

ImageStep image_folder(const std::string& path);
ImageStep image_file(const std::string& path, std::vector<std::uint8_t> bytes, const std::string& attributes = "");
ImageStep image_remove(const std::string& path);

// The first of the tools that is not installed (looked for on PATH and in
// the sbin folders), or "" when all are.
std::string missing_tool(const std::vector<std::string>& tools);

// A FAT image of the given kind (12: a 1.44 MB floppy, 16: 16 MiB, 32:
// 40 MiB) with the volume label TESTVOL, filled with tree.
std::string make_fat_image(const std::string& dir, int fat_bits, const ImageTree& tree);

// An MBR-partitioned image with one FAT16 partition of 8 MiB per tree, the
// first at sector 2048, each filled with its tree.
std::string make_partitioned_image(const std::string& dir, const std::vector<ImageTree>& trees);
// Where each partition of the image made above begins, in bytes.
std::uint64_t partition_offset(int index);

// An ISO 9660 image with Joliet and Rock Ridge names, of the tree's folders
// and files (deletions and attributes mean nothing here).
std::string make_iso_image(const std::string& dir, const ImageTree& tree);

// An ext4 image of 8 MiB made by mke2fs from the tree (or of the type
// given: "ext2", "ext3"), named after its type.
std::string make_ext4_image(const std::string& dir, const ImageTree& tree, const std::string& type = "ext4");

// An NTFS image of 16 MiB made by mkntfs, the tree's files copied in with
// ntfscp (which makes no folders: its files must lie at the top). With
// sectors of 4096 bytes its MFT records are of 4096 bytes too, and a file of
// up to about 3 KiB lives in its record (resident).
std::string make_ntfs_image(const std::string& dir, const ImageTree& tree, unsigned sector_bytes = 512);

// An empty exFAT image of 32 MiB made by mkfs.exfat (no tool fills one
// without a mount).
std::string make_exfat_image(const std::string& dir);

// The raw image in another format: qemu-img's "vmdk", "vpc" (VHD; options
// "subformat=fixed" or "subformat=dynamic"); named after format and options.
std::string convert_image(const std::string& raw, const std::string& format, const std::string& options = "");
// The raw image as EWF (ewfacquire, unattended): the path of the .E01.
std::string make_ewf_image(const std::string& raw);
// The raw image cut into segments of segment_bytes: RAW.001, RAW.002, ...
// when numeric, else RAW.aa, RAW.ab, ...; the path of the first.
std::string split_image(const std::string& raw, std::uint64_t segment_bytes, bool numeric);

}  // namespace testsupport

// Skips the test, saying which tool is missing.
#define CIH_SKIP_WITHOUT_TOOLS(...)                                                  \
    do {                                                                             \
        const std::string cih_missing = ::testsupport::missing_tool({__VA_ARGS__}); \
        if (!cih_missing.empty()) GTEST_SKIP() << cih_missing << " is not installed"; \
    } while (false)
