// Where the files of a walk live, as the find and open services ask it: list
// a directory, tell what one name is, open or pin a file; and what the
// services then do with a file opened or pinned (FileHandles). The host's
// file system is one such source (host_files.cpp, host_handles.cpp); each
// container a path leads into is another (containers/container_entries.cpp),
// and the walks and engines above the DOS services never learn which one
// answered. Paths here are host paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_types.h"

namespace dos {

// A folder as it was when it was read: its identity, and the times that any
// change of its entries (or of its permission bits) moves.
struct FolderStamp {
    DirectoryId id;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FolderStamp& o) const {
        return id.device == o.id.device && id.inode == o.id.inode && modified_ns == o.modified_ns &&
               changed_ns == o.changed_ns;
    }
};

class FileSource {
public:
    virtual ~FileSource() = default;

    // Every regular file and directory of one directory, nothing else (no
    // links, devices, FIFOs or sockets, no name holding a "\").
    struct ListRequest {
        std::string_view dir;                   // "" the current directory, else ending in "/"
        bool not_through_link = false;          // its last component is not reached through a link
        const DirectoryId* expected = nullptr;  // it must be this directory, as it is opened
        // A worker read the folder's entries ahead from the folder with this
        // identity and these times: when the one opened is it, unchanged
        // since, they are not read again.
        const FolderStamp* listed_ahead = nullptr;
        // When set, receives what the folder read was (identity and times, as
        // before its entries were read); empty (inode 0) where its times
        // could not tell a later change.
        FolderStamp* read_as = nullptr;
    };
    struct EntrySink {
        void* context = nullptr;
        // Asked by name first, so that an entry not wanted costs nothing more.
        bool (*wants)(void* context, std::string_view name) = nullptr;
        // Each wanted entry with its DOS bits (directory or archive; hidden
        // and system where the source keeps them); false (no room) makes the
        // listing fail as unreadable.
        bool (*take)(void* context, std::string_view name, std::uint8_t attributes) = nullptr;
    };
    // read_ahead: the folder opened is the one listed_ahead names; the sink
    // was given nothing.
    enum class Listed { all, no_directory, unreadable, read_ahead };
    // The sink may throw std::bad_alloc; the listing is then given up and the
    // exception passes on.
    virtual Listed list(const ListRequest& request, const EntrySink& sink) = 0;

    // What path names, a link in its last component taken for what it leads
    // to (a path the user typed); dir is its directory part. *attributes,
    // when given, receives the DOS bits of a file or directory found.
    enum class Named { file, directory, other, no_such_name, no_directory, inaccessible };
    virtual Named look_up(const std::string& path, std::string_view dir, std::uint8_t* attributes) = 0;

    // Whether path names a regular file of its directory dir by that very
    // name, not a link, told by looking the one name up: the directory is
    // opened and held as a listing of it would open and hold it. A source
    // that can tell only by listing says unknown.
    enum class Entry { file, not_a_file, unknown };
    virtual Entry plain_file(const std::string& /*path*/, std::string_view /*dir*/) { return Entry::unknown; }

    // Whether path (a path the user typed) names a regular file, told by one
    // lookup of the whole path that does not follow a link in its last
    // component; a source that cannot tell so says unknown.
    virtual Entry typed_plain_file(const std::string& /*path*/) { return Entry::unknown; }
    // look_up for a path that typed_plain_file has just found to be a regular
    // file: the source that can take that answer gives the file without a
    // second lookup.
    virtual Named found_file(const std::string& path, std::string_view dir, std::uint8_t* attributes) {
        return look_up(path, dir, attributes);
    }

    // Opens a regular file, never creating one, never through a link in the
    // last component unless follow_link: a descriptor, or -1 with errno.
    // *length, when given, receives the length the open saw.
    virtual int open(const std::string& path, OpenMode mode, bool follow_link, std::int64_t* length) = 0;

    // A pin of the file or directory at path, never through a link in its
    // last component: a number its attributes are read and set through, and
    // the file opened again by (FileHandles::open_pinned); -1 with errno.
    virtual int pin(const std::string& path) = 0;

    // The identity of the directory at path, a link in its last component
    // followed only when follow_link (a path the user typed).
    virtual DirectoryKind identity(const std::string& path, DirectoryId& out, bool follow_link) = 0;
    // A directory that can be searched (whether it can be listed is not asked).
    virtual bool searchable_directory(const std::string& path) = 0;
    // Something that is neither a regular file nor a directory (a FIFO, a
    // device, a socket), a link followed; false for what names nothing.
    virtual bool special_file(const std::string& /*path*/) { return false; }
};

// What is done with the files a source opened and the pins it made, by the
// numbers it gave them (each source gives numbers of its own range). The DOS
// services ask the fault seam before each call here, but for the reads and
// writes, which ask it themselves, each where its bytes move.
class FileHandles {
public:
    virtual ~FileHandles() = default;

    // The handle form keeps the position of a handle just opened, from 0,
    // and forgets it before the handle is closed (the stream form, which
    // keeps its own and may close on another thread, never asks either).
    virtual int keep_position(int handle) { return handle; }
    virtual void forget_position(int /*handle*/) {}
    // The handle form's position: the new position, or -1 with errno.
    virtual std::int64_t seek(int handle, std::int64_t position) = 0;
    // Up to count bytes at *at, or at the handle's own position (which then
    // moves on) when at is null: the count moved, fewer only at the end, or
    // -1 with errno. A read that failed, or moved fewer bytes than asked
    // before the end, is counted (failed_reads); known_length is the length
    // the open saw, where nothing can have changed it since, else -1.
    virtual long read(int handle, char* buffer, std::size_t count, const std::int64_t* at,
                      std::int64_t known_length) = 0;
    // Never past the file's end as it is now. *uncertain is set when any of
    // the count bytes may have changed although not all were written.
    virtual long write(int handle, const char* buffer, std::size_t count, const std::int64_t* at,
                       bool* uncertain) = 0;
    // The bytes of the file (key_length from key) that the next writes must
    // change last, and whether such a write would be taken (with the bytes
    // to be written, also not refused for a byte other than zero that would
    // land in a hole); a source whose files lie in one place takes every one.
    virtual void set_key_last(int /*handle*/, std::uint64_t /*key*/, std::uint64_t /*key_length*/) {}
    virtual bool key_fits(int /*handle*/, std::uint64_t /*position*/, std::size_t /*count*/, std::uint64_t /*key*/,
                          std::uint64_t /*key_length*/, const void* /*bytes*/) {
        return true;
    }
    // fsync; a source whose writes go into an image also reads the file back
    // through its file system and compares it with what was written.
    virtual bool sync_and_verify(int handle) = 0;
    virtual bool close(int handle) = 0;  // releases the handle also when it fails
    virtual std::int64_t length(int handle) = 0;  // the file's length now; -1 (counted as failed) on failure
    virtual bool time(int handle, FileTime& out) = 0;
    virtual bool set_time(int handle, const FileTime& time) = 0;  // writes nothing when it is the same
    // Whether a file opened for reading would open for writing.
    virtual bool could_write(int /*handle*/) { return false; }

    virtual void unpin(int pin) = 0;
    virtual bool attributes(int pin, FileAttributes& out) = 0;
    virtual bool set_attributes(int pin, std::uint16_t dos_word) = 0;
    virtual bool restore_attributes(int pin, const FileAttributes& saved) = 0;
    virtual int open_pinned(int pin, OpenMode mode) = 0;
};

// The host's own file system, and what is done with its files and pins.
FileSource& host_files();
FileHandles& host_handles();

}  // namespace dos
