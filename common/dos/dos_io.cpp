// Opening files and reading and writing them: the handle form, which keeps
// each handle's position here so that a seek is no system call, and the
// stream form, unbuffered, one stream at a time without allocation.
//
// State kept between calls (OpenFiles): the position of each handle and the
// one stream slot.
#include "dos/dos_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <limits>
#include <new>

#include "containers/container_paths.h"
#include "host/file_source.h"

namespace dos {

namespace detail {

OpenFiles& open_files() {
    static OpenFiles files;
    return files;
}

namespace {
thread_local std::uint64_t read_failures = 0;
}  // namespace

void note_failed_read() { ++read_failures; }
std::uint64_t read_failures_now() { return read_failures; }

int track_handle(int fd) {
    if (fd < 0 || is_entry(fd)) return fd;
    std::vector<std::int64_t>& positions = open_files().positions;
    try {
        if (static_cast<std::size_t>(fd) >= positions.size()) positions.resize(static_cast<std::size_t>(fd) + 1, -1);
        positions[static_cast<std::size_t>(fd)] = 0;
    } catch (const std::bad_alloc&) {
        // Left to the descriptor's own position, which is also 0 now.
    }
    return fd;
}

}  // namespace detail

std::uint64_t failed_reads() { return detail::read_failures_now(); }

namespace detail {


// A descriptor that was not opened here keeps its own position.
std::int64_t* handle_position(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= open_files().positions.size()) return nullptr;
    std::int64_t& at = open_files().positions[static_cast<std::size_t>(fd)];
    return at < 0 ? nullptr : &at;
}

void untrack_handle(int fd) {
    if (std::int64_t* at = handle_position(fd)) *at = -1;
}

// Byte count for a transfer the seam may shorten: half, and at least one fewer.
std::size_t allowed_bytes(fault::Verdict verdict, std::size_t count) {
    if (verdict != fault::Verdict::shorten || count == 0) return count;
    return std::min(count / 2, count - 1);
}

// Opens path (a DOS-style path) through the file source that serves it.
int open_host(std::string_view path, OpenMode mode, bool follow_link, std::int64_t* length) {
    std::string& host = host_names().path;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    if (may_lead_inside(host) && resolve_inside(host, follow_link).where != Inside::Where::host)
        return entry_open(host, mode, follow_link, length);
    return host_files().open(host, mode, follow_link, length);
}

}  // namespace detail

using namespace detail;

int open_file(std::string_view path, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
    return track_handle(open_host(path, mode));
}

// ---- the handle form -------------------------------------------------------------------------------

namespace detail {

// Moves count bytes (fewer only at end of file or on an error), at *at when
// given, else at the descriptor's own position; -1 when nothing moved because
// of an error.
long transfer_all(Direction direction, int fd, char* p, std::size_t count, const std::int64_t* at) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t left = count - done;
        off_t where = at ? static_cast<off_t>(*at + static_cast<std::int64_t>(done)) : 0;
        ssize_t moved = direction == Direction::in ? (at ? ::pread(fd, p + done, left, where) : ::read(fd, p + done, left))
                                                   : (at ? ::pwrite(fd, p + done, left, where) : ::write(fd, p + done, left));
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (direction == Direction::in) note_failed_read();
            if (done == 0) return -1;
            break;
        }
        if (moved == 0) break;
        done += static_cast<std::size_t>(moved);
        // A regular file reads short only at its end: asking again would
        // only hear that end once more.
        if (direction == Direction::in && static_cast<std::size_t>(moved) < left) break;
    }
    return static_cast<long>(done);
}

// A write never makes a file longer: no cleaning does, and a file cut short
// while it is being cleaned must not grow back with a hole. Of count bytes at
// position, only those that lie inside the file as it is now are written
// (none when its length cannot be told).
std::size_t inside_file(int fd, std::int64_t position, std::size_t count) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || position < 0 || position >= st.st_size) return 0;
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), st.st_size - position));
}

// A read of a host file that moved fewer bytes than asked, ending at
// position: the end of the file, unless the file (as it is now) goes on.
void check_short_read(int fd, std::int64_t position, std::int64_t known_length) {
    std::int64_t length = known_length;
    if (length < 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            note_failed_read();
            return;
        }
        length = static_cast<std::int64_t>(st.st_size);
    }
    if (position < length) note_failed_read();
}

// The same for a file inside a container: a read the seam shortened that
// stopped before the file's end. (Its own readers fail a read they could not
// make whole; a read past the decoded head of an archive entry is short by
// design, and not counted.)
void check_short_entry_read(fault::Verdict verdict, std::int64_t position, std::int64_t length) {
    if (verdict == fault::Verdict::shorten && position < length) note_failed_read();
}

}  // namespace detail

std::int64_t seek_file(int handle, std::uint32_t position) {
    if (seam_fails(fault::Op::seek)) {
        note_failed_read();
        return -1;
    }
    if (is_entry(handle)) return entry_seek(handle, position) ? position : -1;
    if (std::int64_t* at = handle_position(handle)) {
        *at = position;
        return *at;
    }
    off_t r = ::lseek(handle, static_cast<off_t>(position), SEEK_SET);
    if (r < 0) note_failed_read();
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

namespace {

// *uncertain, when given, is set when a write into an image failed after it
// began, or one into a host file was cut short under its copy: any of its
// bytes may then have changed.
long handle_transfer(Direction direction, int handle, char* buffer, std::size_t count, bool* uncertain = nullptr) {
    if (direction == Direction::out && !is_entry(handle)) {
        std::int64_t* at = handle_position(handle);
        const long moved = host_write(handle, buffer, count, at, uncertain);
        if (at != nullptr && moved > 0) *at += moved;
        return moved;
    }
    fault::Verdict verdict = fault::check(direction == Direction::in ? fault::Op::read : fault::Op::write);
    if (verdict == fault::Verdict::fail) {
        if (direction == Direction::in) note_failed_read();
        errno = EIO;
        return -1;
    }
    if (is_entry(handle)) {
        const std::size_t allowed = allowed_bytes(verdict, count);
        if (direction == Direction::in) {
            const long got = entry_read(handle, buffer, allowed);
            if (got < 0 && errno != EFBIG) note_failed_read();
            if (got >= 0 && static_cast<std::size_t>(got) < count)
                check_short_entry_read(verdict, entry_position(handle), entry_length(handle));
            return got;
        }
        const long put = entry_write(handle, buffer, allowed);
        if (uncertain != nullptr) *uncertain = put != static_cast<long>(count);
        return put;
    }
    std::int64_t* at = handle_position(handle);
    const std::size_t allowed = std::min(allowed_bytes(verdict, count), max_transfer);
    long moved = transfer_all(direction, handle, buffer, allowed, at);
    if (at != nullptr && moved > 0) *at += moved;
    if (direction == Direction::in && moved >= 0 && static_cast<std::size_t>(moved) < count)
        check_short_read(handle, at ? *at : ::lseek(handle, 0, SEEK_CUR));
    return moved;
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
    if (!is_entry(handle)) return write_exact_at(handle, position, buffer, count, written);
    entry_key_last(handle, key, key_length);
    const bool put = write_exact_at(handle, position, buffer, count, written);
    entry_key_last(handle, 0, 0);
    return put;
}

bool key_last_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length) {
    return !is_entry(handle) || entry_key_fits(handle, position, count, key, key_length);
}

bool sync_and_verify(int handle) {
    if (seam_fails(fault::Op::sync)) return false;
    if (is_entry(handle)) return entry_sync_and_verify(handle);
    return ::fsync(handle) == 0;
}

bool close_file(int handle) {
    // A failed close still releases the descriptor, as the system's does.
    bool failed = seam_fails(fault::Op::close);
    if (is_entry(handle)) {
        if (!entry_close(handle)) return false;
    } else {
        untrack_handle(handle);
        if (::close(handle) != 0) return false;
    }
    if (failed) errno = EIO;
    return !failed;
}

std::int64_t file_length(int handle) {
    if (seam_fails(fault::Op::tell)) {
        note_failed_read();
        return -1;
    }
    if (is_entry(handle)) return entry_length(handle);
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        note_failed_read();
        return -1;
    }
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace dos
