// Opening files and reading and writing them: the handle form, which keeps
// each handle's position here so that a seek is no system call, and the
// stream form, unbuffered, one stream at a time without allocation.
//
// State kept between calls (OpenFiles): the position of each handle and the
// one stream slot.
#include "dos_internal.h"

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

#include "container_paths.h"
#include "file_source.h"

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

namespace {

using namespace detail;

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
int open_host(std::string_view path, OpenMode mode, bool follow_link = false, std::int64_t* length = nullptr) {
    std::string& host = host_names().path;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    if (may_lead_inside(host) && resolve_inside(host, follow_link).where != Inside::Where::host)
        return entry_open(host, mode, follow_link, length);
    return host_files().open(host, mode, follow_link, length);
}

}  // namespace

int open_file(std::string_view path, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
    return track_handle(open_host(path, mode));
}

// ---- the handle form -------------------------------------------------------------------------------

namespace {

enum class Direction { in, out };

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

constexpr std::size_t max_transfer = static_cast<std::size_t>(std::numeric_limits<long>::max());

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
void check_short_read(int fd, std::int64_t position, std::int64_t known_length = -1) {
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

}  // namespace

// ---- writes into the host's files ---------------------------------------------------------------
//
// The bytes go through a shared mapping of the pages of the file that hold
// them, as the file is at the length check: a store through a mapping never
// makes a file longer, so a file cut short between that check and the copy
// stays as short as it was cut (a page it no longer has raises SIGBUS, caught
// around the copy and said as a short write). A file system that cannot map
// the file gets the bytes by pwrite; there a file cut short between the check
// and the write can still grow back. The sync after the writes (fsync) takes
// the mapped pages to the disk once they are unmapped; no msync here, which
// would take the error of a failed write-back that the sync must report.

namespace {

// The copy in progress on this thread, the place a SIGBUS returns to
// (volatile: the handler reads it, the compiler does not see that).
thread_local sigjmp_buf* volatile t_copy_guard = nullptr;
// The action for SIGBUS before the copy took it over.
struct sigaction g_bus_before {};

}  // namespace

extern "C" void dos_mapped_copy_fault(int sig) {
    if (t_copy_guard != nullptr) siglongjmp(*t_copy_guard, 1);
    // Not a fault of a copy: the access faults again under the action that was there.
    ::sigaction(sig, &g_bus_before, nullptr);
}

namespace {

enum class Copy { done, not_begun, cut_short };

// Copies count bytes into a mapping of a file: cut_short when the file lost
// a page of them meanwhile (any of them that the file still has may then have
// changed), not_begun when the fault could not be made catchable.
Copy guarded_copy(char* to, const char* from, std::size_t count) {
    struct sigaction catcher {};
    catcher.sa_handler = dos_mapped_copy_fault;
    sigemptyset(&catcher.sa_mask);
    if (::sigaction(SIGBUS, &catcher, &g_bus_before) != 0) return Copy::not_begun;
    sigjmp_buf guard;
    volatile bool copied = false;
    if (sigsetjmp(guard, 1) == 0) {
        t_copy_guard = &guard;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(to, from, count);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        copied = true;
    }
    t_copy_guard = nullptr;
    ::sigaction(SIGBUS, &g_bus_before, nullptr);
    return copied ? Copy::done : Copy::cut_short;
}

// Writes up to count bytes at *at (the descriptor's own position when at is
// null) and gives the bytes written, fewer on a failure, or -1 when nothing
// was written; the first bytes given are the only ones that may have changed,
// but for a copy the file was cut short under: -1, and *uncertain set (any of
// the bytes may have changed where the file still has them). The seam's check
// comes after the length check and the mapping, right before the bytes move.
long host_write(int fd, const char* p, std::size_t count, const std::int64_t* at, bool* uncertain) {
    const std::int64_t position = at != nullptr ? *at : static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR));
    const std::size_t inside = inside_file(fd, position, std::min(count, max_transfer));
    const long page = ::sysconf(_SC_PAGESIZE);
    void* map = MAP_FAILED;
    std::size_t lead = 0;
    if (inside > 0 && at != nullptr && page > 0) {
        lead = static_cast<std::size_t>(position % page);
        map = ::mmap(nullptr, lead + inside, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(position) - static_cast<off_t>(lead));
    }
    const fault::Verdict verdict = fault::check(fault::Op::write);
    long moved = -1;
    if (verdict == fault::Verdict::fail) {
        errno = EIO;
    } else if (map == MAP_FAILED) {
        moved = transfer_all(Direction::out, fd, const_cast<char*>(p), std::min(allowed_bytes(verdict, count), inside), at);
    } else {
        const std::size_t allowed = std::min(allowed_bytes(verdict, count), inside);
        const Copy copy = guarded_copy(static_cast<char*>(map) + lead, p, allowed);
        if (copy == Copy::done) moved = static_cast<long>(allowed);
        else errno = EIO;
        if (copy == Copy::cut_short && uncertain != nullptr) *uncertain = true;
    }
    if (map != MAP_FAILED) ::munmap(map, lead + inside);
    return moved;
}

}  // namespace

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

bool sync_file(int handle) {
    if (seam_fails(fault::Op::sync)) return false;
    if (is_entry(handle)) return entry_sync(handle);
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

// ---- the stream form ---------------------------------------------------------------------------------

namespace {

using namespace detail;

Stream* new_stream() {
    OpenFiles& files = open_files();
    if (!files.spare_stream_in_use) {
        files.spare_stream_in_use = true;
        files.spare_stream = Stream{};
        return &files.spare_stream;
    }
    return new (std::nothrow) Stream;
}

void delete_stream(Stream* s) {
    OpenFiles& files = open_files();
    if (s == &files.spare_stream) files.spare_stream_in_use = false;
    else delete s;
}

}  // namespace

namespace {

bool stream_mode(const char* mode, OpenMode& open_mode) {
    const std::string_view m(mode != nullptr ? mode : "");
    if (m == "rb") open_mode = OpenMode::read_only;
    else if (m == "r+b" || m == "rb+") open_mode = OpenMode::read_write;
    else {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

Stream* stream_open(std::string_view path, const char* mode, bool follow_link) {
    OpenMode open_mode;
    if (!stream_mode(mode, open_mode)) return nullptr;
    if (seam_fails(fault::Op::open)) return nullptr;
    Stream* s = new_stream();
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = open_host(path, open_mode, follow_link, &s->length);
    if (s->fd < 0) {
        delete_stream(s);
        return nullptr;
    }
    s->writable = open_mode == OpenMode::read_write;
    return s;
}

Stream* stream_open_ahead(const FolderRef& folder, std::string_view path, const char* mode, bool follow_link) {
    OpenMode open_mode;
    if (!stream_mode(mode, open_mode)) return nullptr;
    if (seam_fails(fault::Op::open)) return nullptr;
    std::string host;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return nullptr;
    }
    if (may_lead_inside(host) || (folder == nullptr && !follow_link)) {
        errno = ENOTSUP;
        return nullptr;
    }
    int dirfd = AT_FDCWD;
    const char* name = host.c_str();
    if (folder != nullptr) {
        // Directly in the folder, or the walk's thread opens it.
        const std::size_t slash = host.rfind('/');
        const std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
        if (std::string_view(host).substr(0, dir_len) != folder->dir || dir_len == host.size()) {
            errno = ENOTSUP;
            return nullptr;
        }
        dirfd = folder->fd;
        name += dir_len;
        follow_link = false;
    }
    auto* s = new (std::nothrow) Stream;
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = open_checked(dirfd, name, open_mode, follow_link, &s->length);
    if (s->fd < 0) {
        const int error = errno;
        delete s;
        errno = error;
        return nullptr;
    }
    s->writable = open_mode == OpenMode::read_write;
    return s;
}

bool stream_could_write(Stream* s) {
    if (s == nullptr || is_entry(s->fd)) return false;
    struct stat st {};
    if (::fstat(s->fd, &st) != 0 || (st.st_mode & S_IWUSR) == 0) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(s->fd);
    // Without /proc the write bit is all that can be told here.
    return ::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

int stream_seek(Stream* s, std::int64_t offset, int whence) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::seek)) {
        note_failed_read();
        return -1;
    }
    std::int64_t base = 0;
    if (whence == seek_end && !s->writable) {
        base = s->length;
    } else if (whence == seek_end && is_entry(s->fd)) {
        base = entry_length(s->fd);
        if (base < 0) return -1;
    } else if (whence == seek_end) {
        // The file may have changed since it was opened: ask the system.
        struct stat st {};
        if (::fstat(s->fd, &st) != 0) {
            note_failed_read();
            return -1;
        }
        base = st.st_size;
    } else if (whence != seek_set) {
        errno = EINVAL;
        return -1;
    }
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s->position = base + offset;
    return 0;
}

std::int64_t stream_tell(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::tell)) {
        note_failed_read();
        return -1;
    }
    return s->position;
}

namespace {

// Whole items in, whole items out; the position moves by the bytes moved,
// which *bytes gets when given. A write into a host file asks the seam in
// host_write, after its length check.
std::size_t stream_transfer(Direction direction, char* buffer, std::size_t size, std::size_t count, Stream* s,
                            std::size_t* bytes = nullptr) {
    if (bytes != nullptr) *bytes = 0;
    if (s == nullptr) return 0;
    const bool host_out = direction == Direction::out && !is_entry(s->fd);
    fault::Verdict verdict = fault::Verdict::proceed;
    if (!host_out) verdict = fault::check(direction == Direction::in ? fault::Op::read : fault::Op::write);
    if (verdict == fault::Verdict::fail) {
        if (direction == Direction::in) note_failed_read();
        errno = EIO;
        return 0;
    }
    const int refused = direction == Direction::out && !s->writable ? EBADF
                        : size != 0 && count > max_transfer / size  ? EINVAL
                                                                    : 0;
    if (refused != 0 || size == 0 || count == 0) {
        if (host_out) fault::check(fault::Op::write);  // counted as every write is
        if (refused != 0) errno = refused;
        return 0;
    }
    long moved = 0;
    if (host_out) {
        bool uncertain = false;
        moved = host_write(s->fd, buffer, size * count, &s->position, &uncertain);
        if (bytes != nullptr && uncertain) *bytes = size * count;
    } else if (is_entry(s->fd)) {
        // The file's own length bounds these writes.
        const std::size_t allowed = allowed_bytes(verdict, size * count);
        moved = direction == Direction::in ? entry_read_at(s->fd, s->position, buffer, allowed)
                                           : entry_write_at(s->fd, s->position, buffer, allowed);
        // A write into an image that failed may have changed any of its bytes.
        if (bytes != nullptr && direction == Direction::out && moved != static_cast<long>(size * count))
            *bytes = size * count;
    } else {
        moved = transfer_all(direction, s->fd, buffer, allowed_bytes(verdict, size * count), &s->position);
    }
    if (direction == Direction::in && moved >= 0 && static_cast<std::size_t>(moved) < size * count) {
        const std::int64_t end = s->position + moved;
        if (is_entry(s->fd)) check_short_entry_read(verdict, end, entry_length(s->fd));
        else check_short_read(s->fd, end, s->writable ? -1 : s->length);
    }
    if (direction == Direction::in && moved < 0 && is_entry(s->fd) && errno != EFBIG) note_failed_read();
    if (moved <= 0) return 0;
    s->position += moved;
    if (bytes != nullptr && *bytes == 0) *bytes = static_cast<std::size_t>(moved);
    return static_cast<std::size_t>(moved) / size;
}

}  // namespace

std::size_t stream_read(void* buffer, std::size_t size, std::size_t count, Stream* s) {
    return stream_transfer(Direction::in, static_cast<char*>(buffer), size, count, s);
}

std::size_t stream_write(const void* buffer, std::size_t size, std::size_t count, Stream* s) {
    // The buffer is only read from on this path.
    return stream_transfer(Direction::out, const_cast<char*>(static_cast<const char*>(buffer)), size, count, s);
}

bool stream_read_at(Stream* s, std::uint64_t position, void* buffer, std::size_t count) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        stream_seek(s, static_cast<std::int64_t>(position), seek_set) != 0)
        return false;
    return count == 0 || stream_read(buffer, count, 1, s) == 1;
}

bool stream_write_at(Stream* s, std::uint64_t position, const void* buffer, std::size_t count, std::size_t* written) {
    if (written != nullptr) *written = 0;
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        stream_seek(s, static_cast<std::int64_t>(position), seek_set) != 0)
        return false;
    if (count == 0) return true;
    // The buffer is only read from on this path.
    return stream_transfer(Direction::out, const_cast<char*>(static_cast<const char*>(buffer)), count, 1, s, written) == 1;
}

bool stream_key_last_fits(Stream* s, std::uint64_t position, std::size_t count, std::uint64_t key,
                          std::uint64_t key_length) {
    return s == nullptr || !is_entry(s->fd) || entry_key_fits(s->fd, position, count, key, key_length);
}

bool stream_write_at_key_last(Stream* s, std::uint64_t position, const void* buffer, std::size_t count,
                              std::uint64_t key, std::uint64_t key_length, std::size_t* written) {
    if (s == nullptr || !is_entry(s->fd)) return stream_write_at(s, position, buffer, count, written);
    entry_key_last(s->fd, key, key_length);
    const bool put = stream_write_at(s, position, buffer, count, written);
    entry_key_last(s->fd, 0, 0);
    return put;
}

std::int64_t stream_length(Stream* s) {
    if (stream_seek(s, 0, seek_end) != 0) return -1;
    return stream_tell(s);
}

int stream_flush(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::flush)) return -1;
    return 0;
}

int stream_sync(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::sync)) return -1;
    if (is_entry(s->fd)) return entry_sync(s->fd) ? 0 : -1;
    return ::fsync(s->fd) == 0 ? 0 : -1;
}

int stream_close(Stream* s) {
    if (s == nullptr) return -1;
    bool failed = seam_fails(fault::Op::close);
    int r = is_entry(s->fd) ? (entry_close(s->fd) ? 0 : -1) : ::close(s->fd);
    delete_stream(s);
    if (r != 0) return -1;
    if (failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace dos
