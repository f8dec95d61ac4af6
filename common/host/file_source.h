// Where the files of a walk live, as the find and open services ask it: list
// a directory, tell what one name is, open a file. The host's file system is
// one such source (host_files.cpp); the file system of a disk image or of an
// archive can be another, and the walks and engines above the find and open
// services never learn which one answered. Paths here are host paths.
#pragma once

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
        // Each wanted entry; false (no room) makes the listing fail as unreadable.
        bool (*take)(void* context, std::string_view name, bool directory) = nullptr;
    };
    // read_ahead: the folder opened is the one listed_ahead names; the sink
    // was given nothing.
    enum class Listed { all, no_directory, unreadable, read_ahead };
    // The sink may throw std::bad_alloc; the listing is then given up and the
    // exception passes on.
    virtual Listed list(const ListRequest& request, const EntrySink& sink) = 0;

    // What path names, a link in its last component taken for what it leads
    // to (a path the user typed); dir is its directory part.
    enum class Named { file, directory, other, no_such_name, no_directory, inaccessible };
    virtual Named look_up(const std::string& path, std::string_view dir) = 0;

    // Opens a regular file, never creating one, never through a link in the
    // last component unless follow_link: a descriptor, or -1 with errno.
    // *length, when given, receives the length the open saw.
    virtual int open(const std::string& path, OpenMode mode, bool follow_link, std::int64_t* length) = 0;
};

// The host's own file system.
FileSource& host_files();

}  // namespace dos
