// What the host file source shares with the layers above it in the platform
// and nothing outside it sees: the folders a walk opened, what is kept about
// the host's names between calls, and the host's side of looking up and
// opening a name.
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_types.h"
#include "host/file_source.h"

namespace dos {

// A folder of the host that a walk opened: its descriptor (O_RDONLY |
// O_DIRECTORY) and its host path ("" the current directory, else ending in
// "/"). It never changes once made, so workers may use it at once.
struct Folder {
    int fd = -1;
    std::string dir;
    bool counted = true;
    // What the folder was when a listed path's folder was opened as it
    // (identity and times; inode 0 when unknown or too fresh to tell a later
    // change), so that the next listed path in it may look its name up here.
    FolderStamp opened_as;
    // Not counted among the folders held for files: a folder a worker
    // listed ahead, held for the folders below it (counted by the workers).
    struct Ahead {};
    Folder(int fd_, std::string dir_, Ahead);
    Folder(int fd_, std::string dir_);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

}  // namespace dos

namespace dos::detail {

// The folders held for files, as the programs reach them through
// dos::folder_of, dos::set_file_folder and dos::folders_held_for_files
// (dos/dos_files.h says how a walk uses them).
FolderRef held_folder_of(std::string_view path);
void set_folder_in_hand(FolderRef folder);
std::size_t folders_held_off_the_way_down();

// ---- what is kept about the host's names (host_files.cpp, dos_directories.cpp) ----

// The kind of file system of a device met in this run.
struct DeviceKind {
    std::uint64_t device = 0;
    bool pseudo = false;
};

struct HostNames {
    // The folders of the walk's way down, from the one it started at (opened
    // as the host resolves a typed path) to the one it listed last, each one
    // below the first opened relative to the one above it without following a
    // link: the names found in them are looked up and opened relative to them.
    std::vector<FolderRef> chain;
    // The folder of the file the walk's thread has in hand, when a worker
    // took it from a folder the walk has left since (set_file_folder).
    FolderRef in_hand;
    // The host form of the path of a file being pinned or opened: one buffer
    // for every call, so that a file costs no allocation.
    std::string path;
    // The buffer a directory is read into, one for every listing.
    std::unique_ptr<char[]> entries;
    // A device number names one super block while it is mounted, and its type
    // does not change: a walk reads it once per device.
    std::vector<DeviceKind> devices;
};
HostNames& host_names();

// A host path split into the descriptor to resolve it against and the name
// to give with it: the held folder the path lies directly in (the one of the
// file in hand, else one on the walk's way down), else the current directory
// and the whole path.
struct Located {
    int dirfd = AT_FDCWD;
    const char* name = nullptr;
};
Located locate(const std::string& host);
// The held folder whose host path is dir: the one of the file in hand, else
// the nearest on the way down; nullptr for none.
const FolderRef* held_folder(std::string_view dir);

// The name's last component begins with "." (not "." or "..").
bool base_is_hidden(std::string_view host);

// Opens without following a link (unless follow) and without blocking, then
// keeps only a regular file (and, for writing, one whose owner may write it);
// the length the check saw goes to *length when asked. -1 with errno.
int open_checked(int dirfd, const char* name, OpenMode mode, bool follow, std::int64_t* length = nullptr);

// Reads the folder `name` directly below parent whole into the sink, as a
// listing reads it: opened relative to parent, never through a link. Safe from
// any thread (a buffer of its own per thread, nothing kept here); its identity
// and times as it was opened go to stamp (a folder changed in the last second
// is not read: false), and the folder itself, kept open, to *opened
// when asked. False when it could not be opened or read.
bool read_folder_ahead(const Folder& parent, const std::string& name, const FileSource::EntrySink& sink,
                       FolderStamp& stamp, FolderRef* opened = nullptr);
FolderStamp stamp_of(const struct stat& st);
// Whether the stamp's times can tell a later change of the folder (it did
// not change in the last 20 ms).
bool telling_stamp(const FolderStamp& stamp);

}  // namespace dos::detail
