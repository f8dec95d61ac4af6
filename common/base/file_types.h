// The plain types and rules of DOS files that every layer shares: attribute
// bits, the path syntax (no system call), directory identity, attributes and
// times as they are saved and put back, open modes, the folders a walk holds.
// Nothing here touches the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dos {

// ---- attribute bits ---------------------------------------------------------
inline constexpr std::uint8_t attr_read_only = 0x01;
inline constexpr std::uint8_t attr_hidden = 0x02;
inline constexpr std::uint8_t attr_system = 0x04;
inline constexpr std::uint8_t attr_volume = 0x08;
inline constexpr std::uint8_t attr_directory = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;

// A search keeps an entry when each of its hidden, system, directory and
// volume bits is also set in the mask; read-only and archive never keep one out.
inline constexpr bool mask_keeps(std::uint8_t attributes, std::uint8_t mask) {
    constexpr std::uint8_t guarded = attr_hidden | attr_system | attr_directory | attr_volume;
    return (attributes & guarded & static_cast<std::uint8_t>(~mask)) == 0;
}

// ---- path helpers (no system call) ----------------------------------------------
inline bool is_separator(char c) { return c == '/' || c == '\\'; }

struct PathParts {
    std::string drive;  // "C:" or empty
    std::string dir;    // up to and including the last separator, or empty
    std::string name;   // wildcards kept
    std::string ext;    // from the last dot of the final component, with the dot, or empty
};
// The DOS path split, without cut lengths. A final component "." or ".."
// counts wholly as directory.
PathParts split_path(std::string_view path);

// True when the pattern text (a name, no separators) matches name, ignoring
// ASCII case; "*.*" matches every name. With exact set, letter case must agree.
bool name_matches(std::string_view pattern, std::string_view name, bool exact = false);

// Host path for a DOS-style path: "C:\X" -> "/X", "C:X" -> "X"; backslashes become
// "/". Returns false for a path on a drive that does not exist.
bool host_path(std::string_view path, std::string& out);

// ---- directories, attributes, times, open modes ------------------------------------
struct DirectoryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
enum class DirectoryKind { missing, normal, pseudo };  // pseudo: proc, sysfs and the like

struct FileAttributes {
    std::uint16_t dos = 0;        // read-only, hidden, archive as the host shows them
    std::uint32_t host_mode = 0;  // exact permission bits, to put back
    bool valid = false;
};

struct FileTime {
    std::int64_t atime_sec = 0, atime_nsec = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
};

enum class OpenMode { read_only, read_write };
inline constexpr int invalid_handle = -1;

// ---- the folders a walk holds open (dos/dos_files.h says how) ----------------------------
struct Folder;
using FolderRef = std::shared_ptr<const Folder>;
// A file inside an image or archive as a worker opens it (dos/dos_files.h).
struct AheadPlace;
using AheadRef = std::shared_ptr<const AheadPlace>;
// The names of a folder inside an image, read by a worker for the walk.
struct FolderListing;
using FolderListingRef = std::shared_ptr<const FolderListing>;

// ---- disk images and archives (dos/dos_files.h says how) ----------------------------------
inline constexpr int max_container_depth = 4;

enum class ContainerCheck {
    none,        // no image or archive (a program, "MZ", never is one)
    container,   // roots holds the paths of its trees
    unreadable,  // it looks like one but cannot be read (errno says why)
    too_deep,    // it lies inside max_container_depth containers already
};

// Where a file inside a disk image or archive lies, for the cleaning record:
// the host file of the outermost container as the path names it, the rest of
// the path after its "!", the volume of a partitioned image (0: none), the
// number of the file's record in the file system that holds it (inode, MFT
// entry; -1: none), and the place of its first byte in the image file where
// the image is a raw one on the host (-1: none).
struct ImageAddress {
    std::string image;
    std::string inside;
    int volume = 0;
    std::int64_t record = -1;
    std::int64_t first_byte_offset = -1;
};

}  // namespace dos
