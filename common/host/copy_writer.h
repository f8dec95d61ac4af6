// Copies written into the folder of copies (--output-dir, --backup-dir), on
// the host: each under its own path below that folder, reached from the
// folder's descriptor one folder at a time (made where missing, entered
// without following a link), into a temporary file beside its name that is
// renamed onto the name only when it is whole and synced, never over
// anything that is already there. Every system call asks the fault seam
// first (an unlink that clears away a temporary file does not).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_types.h"

namespace dos::detail {

class CopyWriter {
public:
    CopyWriter() = default;
    CopyWriter(const CopyWriter&) = delete;
    CopyWriter& operator=(const CopyWriter&) = delete;
    ~CopyWriter() { abandon(); }

    // Makes and enters the folders of `relative` ("a/b/NAME", from
    // dos::copy_relative_path: never empty here, no trailing "/") below the
    // folder open as folder_fd, checks that nothing is at NAME, and creates
    // the temporary file ".NAME.partial-XXXXXX" beside it (mode 0600, open
    // for reading and writing). shown is how the reasons name the target
    // ("DIR/a/b/NAME", ending in relative). For a writer that holds nothing
    // (new, finished or abandoned). False, with reason() said, when any of
    // it fails; nothing is left then.
    bool begin(int folder_fd, std::string_view relative, std::string shown);
    // Takes the descriptor away: whoever took it closes it (finish and
    // abandon then close nothing, but still rename or remove the file).
    int release_fd();
    // count bytes at position.
    bool write_at(std::uint64_t position, const void* bytes, std::size_t count);
    // Gives the temporary file its mode (permission bits) and times, syncs it,
    // renames it onto its name (never replacing what is there meanwhile) and
    // syncs the folder. On failure the temporary file is removed and
    // nothing is at the name.
    bool finish(std::uint32_t mode, const FileTime& times);
    // Removes the temporary file (if any) and closes what is open.
    void abandon();

    // Why the last call failed, in words for the user ("a file is already
    // at DIR/a/NAME; nothing was written").
    const std::string& reason() const { return reason_; }

private:
    bool fail(int error, const char* what);
    bool enter_folders(int folder_fd, std::string_view relative);
    bool make_temporary();
    void close_all();

    int fd_ = -1;
    bool fd_released_ = false;
    int folder_ = -1;          // the folder the target lies in (ours to close)
    std::string name_;         // the target's name in it
    std::string temporary_;    // the temporary file's name in it; "" none
    std::string shown_;
    std::string reason_;
};

}  // namespace dos::detail
