// What the files of the platform layer share and nothing above them sees: the
// seam check, the two bundles of state kept between calls, and the host's
// side of looking up and opening a name.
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

#include "dos_files.h"
#include "fault_hooks.h"

namespace dos {
class ByteReader;
}

namespace dos {

// Unbuffered: every read and write goes to the file at the tracked position,
// so there is never pending output and a flush has nothing to write. A stream
// for reading only keeps the length its open saw: nothing here changes it.
struct Stream {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t length = 0;
    bool writable = false;
};

// A folder of the host that a walk opened: its descriptor (O_RDONLY |
// O_DIRECTORY) and its host path ("" the current directory, else ending in
// "/"). It never changes once made, so workers may use it at once.
struct Folder {
    int fd = -1;
    std::string dir;
    Folder(int fd_, std::string dir_);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

}  // namespace dos

namespace dos::detail {

// Asks the fault seam; true (with errno EIO) when the call is to fail.
bool seam_fails(fault::Op op);

// Counts a read, seek or length call that failed on this thread (failed_reads).
void note_failed_read();
std::uint64_t read_failures_now();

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

// ---- what is kept about the files open (dos_pins.cpp, dos_io.cpp) -------------------

// What a pin knows besides its descriptor: whether the name is hidden, and
// the host path it was made from (to reopen it where /proc is not mounted).
struct PinInfo {
    bool in_use = false;
    bool hidden = false;
    std::string host;
};

struct OpenFiles {
    std::vector<PinInfo> pins;  // by descriptor
    // The position of each handle opened here, by descriptor (-1: none):
    // reads and writes go to the file at it, so that a seek is no system call.
    std::vector<std::int64_t> positions;
    // A program has one stream open at a time; that one lives here, and only
    // a second one at once is allocated.
    Stream spare_stream;
    bool spare_stream_in_use = false;
};
OpenFiles& open_files();

// Starts keeping the position of a handle just opened (at 0); returns it.
int track_handle(int fd);

// ---- temporary files (byte_readers.cpp) ---------------------------------------------

// An unnamed file of the host, written once from its start and then read:
// where an archive entry wanted whole is decoded to. Every call passes the seam.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    bool open();  // false with errno
    bool append(const void* buffer, std::size_t count);  // false with errno
    std::int64_t length() const { return length_; }
    // A reader over what was written; the file is the reader's from then on.
    std::unique_ptr<ByteReader> into_reader();

private:
    int fd_ = -1;
    std::int64_t length_ = 0;
};

}  // namespace dos::detail
