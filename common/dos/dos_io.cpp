// Opening files and reading and writing them in the handle form: each call
// goes to the source that serves the handle (the host's descriptors, whose
// positions it keeps so that a seek is no system call, or a container's
// files), after the fault seam.
#include "dos/dos_internal.h"

#include <cerrno>
#include <cstdint>
#include <limits>

#include "containers/container_paths.h"

namespace dos {

std::uint64_t failed_reads() { return detail::read_failures_now(); }

namespace detail {

int open_host(std::string_view path, OpenMode mode, bool follow_link, std::int64_t* length) {
    std::string& host = host_names().path;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    const std::shared_ptr<FileSource> source = source_for(host, follow_link);
    if (!source) return -1;
    return source->open(host, mode, follow_link, length);
}

}  // namespace detail

using namespace detail;

int open_file(std::string_view path, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
    const int handle = open_host(path, mode);
    return handle < 0 ? handle : handles_of(handle).keep_position(handle);
}

// ---- the handle form -------------------------------------------------------------------------------

std::int64_t seek_file(int handle, std::uint32_t position) {
    if (seam_fails(fault::Op::seek)) {
        note_failed_read();
        return -1;
    }
    return handles_of(handle).seek(handle, position);
}

namespace {

// *uncertain, when given, is set when a write into an image failed after it
// began, or one into a host file was cut short under its copy: any of its
// bytes may then have changed.
long handle_transfer(Direction direction, int handle, char* buffer, std::size_t count, bool* uncertain = nullptr) {
    FileHandles& files = handles_of(handle);
    if (direction == Direction::out) return files.write(handle, buffer, count, nullptr, uncertain);
    return files.read(handle, buffer, count, nullptr, -1);
}

}  // namespace

long read_file(int handle, void* buffer, std::size_t count) {
    return handle_transfer(Direction::in, handle, static_cast<char*>(buffer), count);
}

long write_file(int handle, const void* buffer, std::size_t count) {
    // The buffer is only read from on this path.
    return handle_transfer(Direction::out, handle, const_cast<char*>(static_cast<const char*>(buffer)), count);
}

bool read_exact_at(int handle, std::uint64_t position, void* buffer, std::size_t count) {
    if (position > UINT32_MAX || seek_file(handle, static_cast<std::uint32_t>(position)) != static_cast<std::int64_t>(position))
        return false;
    const long moved = read_file(handle, buffer, count);
    return moved >= 0 && static_cast<std::size_t>(moved) == count;
}

bool write_exact_at(int handle, std::uint64_t position, const void* buffer, std::size_t count, std::size_t* written) {
    if (written != nullptr) *written = 0;
    if (position > UINT32_MAX || seek_file(handle, static_cast<std::uint32_t>(position)) != static_cast<std::int64_t>(position))
        return false;
    bool uncertain = false;
    // The buffer is only read from on this path.
    const long moved = handle_transfer(Direction::out, handle, const_cast<char*>(static_cast<const char*>(buffer)),
                                       count, &uncertain);
    if (written != nullptr && moved > 0) *written = static_cast<std::size_t>(moved);
    if (written != nullptr && uncertain) *written = count;
    return moved >= 0 && static_cast<std::size_t>(moved) == count;
}

bool write_exact_at_key_last(int handle, std::uint64_t position, const void* buffer, std::size_t count,
                             std::uint64_t key, std::uint64_t key_length, std::size_t* written) {
    FileHandles& files = handles_of(handle);
    files.set_key_last(handle, key, key_length);
    const bool put = write_exact_at(handle, position, buffer, count, written);
    files.set_key_last(handle, 0, 0);
    return put;
}

bool key_last_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                   const void* bytes) {
    return handles_of(handle).key_fits(handle, position, count, key, key_length, bytes);
}

bool sync_and_verify(int handle) {
    if (seam_fails(fault::Op::sync)) return false;
    return handles_of(handle).sync_and_verify(handle);
}

bool close_file(int handle) {
    // A failed close still releases the descriptor, as the system's does.
    bool failed = seam_fails(fault::Op::close);
    FileHandles& files = handles_of(handle);
    files.forget_position(handle);
    if (!files.close(handle)) return false;
    if (failed) errno = EIO;
    return !failed;
}

std::int64_t file_length(int handle) {
    if (seam_fails(fault::Op::tell)) {
        note_failed_read();
        return -1;
    }
    return handles_of(handle).length(handle);
}

}  // namespace dos
