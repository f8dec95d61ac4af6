// What is done with the host's files once opened or pinned: the handles are
// descriptors, whose positions for the handle form are kept here (so that a
// seek is no system call); the pins are O_PATH descriptors of the files
// themselves, opened without following a link, so that attributes are never
// set through a path that could have been swapped, and a pinned file is
// opened again only while its name still leads to it.
//
// State kept between calls: the position of each handle, and what each pin
// knows besides its descriptor.
#include "host/host_io.h"
#include "host/host_names.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "host/file_source.h"

namespace dos::detail {

namespace {
thread_local std::uint64_t read_failures = 0;
}  // namespace

void note_failed_read() { ++read_failures; }
std::uint64_t read_failures_now() { return read_failures; }

std::size_t allowed_bytes(fault::Verdict verdict, std::size_t count) {
    if (verdict != fault::Verdict::shorten || count == 0) return count;
    return std::min(count / 2, count - 1);
}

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

// (Its own readers fail a read they could not make whole; a read past the
// decoded head of an archive entry is short by design, and not counted.)
void check_short_entry_read(fault::Verdict verdict, std::int64_t position, std::int64_t length) {
    if (verdict == fault::Verdict::shorten && position < length) note_failed_read();
}

namespace {

// What a pin knows besides its descriptor: whether the name is hidden, and
// the host path it was made from (to reopen it where /proc is not mounted).
struct PinInfo {
    bool in_use = false;
    bool hidden = false;
    std::string host;
};

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Changes the permission bits of the file behind an O_PATH descriptor.
bool chmod_pinned(int pin, mode_t mode) {
#if defined(__linux__)
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
    if (::syscall(SYS_fchmodat2, pin, "", mode, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL && errno != EBADF && errno != EOPNOTSUPP) return false;
#endif
    return ::chmod(proc_fd_path(pin).c_str(), mode) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The status of the pinned file, which must be a regular file or a directory.
bool pinned_status(int pin, struct stat& st) {
    if (::fstat(pin, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Writes the permission bits only when they differ.
bool change_mode(int pin, const struct stat& st, mode_t wanted) {
    if ((st.st_mode & 07777) == wanted) return true;
    return chmod_pinned(pin, wanted);
}

class HostHandles final : public FileHandles {
public:
    int keep_position(int fd) override { return track(fd); }

    int track(int fd) {
        if (fd < 0) return fd;
        try {
            if (static_cast<std::size_t>(fd) >= positions_.size())
                positions_.resize(static_cast<std::size_t>(fd) + 1, -1);
            positions_[static_cast<std::size_t>(fd)] = 0;
        } catch (const std::bad_alloc&) {
            // Left to the descriptor's own position, which is also 0 now.
        }
        return fd;
    }

    int pin(const std::string& host) {
        Located at = locate(host);
        int pin = ::openat(at.dirfd, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (pin < 0) return -1;
        try {
            if (static_cast<std::size_t>(pin) >= pins_.size()) pins_.resize(static_cast<std::size_t>(pin) + 1);
            PinInfo& info = pins_[static_cast<std::size_t>(pin)];
            info.in_use = true;
            info.hidden = base_is_hidden(host);
            info.host.assign(host);  // into the room the slot kept from its last pin
        } catch (const std::bad_alloc&) {
            ::close(pin);
            errno = ENOMEM;
            return -1;
        }
        return pin;
    }

    std::int64_t seek(int handle, std::int64_t position) override {
        if (std::int64_t* at = position_of(handle)) {
            *at = position;
            return *at;
        }
        off_t r = ::lseek(handle, static_cast<off_t>(position), SEEK_SET);
        if (r < 0) note_failed_read();
        return r < 0 ? -1 : static_cast<std::int64_t>(r);
    }

    long read(int handle, char* buffer, std::size_t count, const std::int64_t* at, std::int64_t known_length) override {
        const fault::Verdict verdict = fault::check(fault::Op::read);
        if (verdict == fault::Verdict::fail) {
            note_failed_read();
            errno = EIO;
            return -1;
        }
        std::int64_t* own = at == nullptr ? position_of(handle) : nullptr;
        const std::int64_t* where = at != nullptr ? at : own;
        const std::size_t allowed = std::min(allowed_bytes(verdict, count), max_transfer);
        const long moved = transfer_all(Direction::in, handle, buffer, allowed, where);
        if (own != nullptr && moved > 0) *own += moved;
        if (moved >= 0 && static_cast<std::size_t>(moved) < count) {
            const std::int64_t end = at != nullptr ? *at + moved : own != nullptr ? *own : ::lseek(handle, 0, SEEK_CUR);
            check_short_read(handle, end, known_length);
        }
        return moved;
    }

    long write(int handle, const char* buffer, std::size_t count, const std::int64_t* at, bool* uncertain) override {
        std::int64_t* own = at == nullptr ? position_of(handle) : nullptr;
        const long moved = host_write(handle, buffer, count, at != nullptr ? at : own, uncertain);
        if (own != nullptr && moved > 0) *own += moved;
        return moved;
    }

    bool sync_and_verify(int handle) override { return ::fsync(handle) == 0; }

    void forget_position(int handle) override {
        if (std::int64_t* at = position_of(handle)) *at = -1;
    }

    bool close(int handle) override { return ::close(handle) == 0; }

    std::int64_t length(int handle) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) {
            note_failed_read();
            return -1;
        }
        return static_cast<std::int64_t>(st.st_size);
    }

    bool time(int handle, FileTime& out) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return false;
        out.atime_sec = st.st_atim.tv_sec;
        out.atime_nsec = st.st_atim.tv_nsec;
        out.mtime_sec = st.st_mtim.tv_sec;
        out.mtime_nsec = st.st_mtim.tv_nsec;
        return true;
    }

    bool set_time(int handle, const FileTime& time) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return false;
        if (st.st_atim.tv_sec == time.atime_sec && st.st_atim.tv_nsec == time.atime_nsec &&
            st.st_mtim.tv_sec == time.mtime_sec && st.st_mtim.tv_nsec == time.mtime_nsec)
            return true;
        struct timespec ts[2] = {};
        ts[0].tv_sec = static_cast<time_t>(time.atime_sec);
        ts[0].tv_nsec = static_cast<long>(time.atime_nsec);
        ts[1].tv_sec = static_cast<time_t>(time.mtime_sec);
        ts[1].tv_nsec = static_cast<long>(time.mtime_nsec);
        return ::futimens(handle, ts) == 0;
    }

    bool could_write(int handle) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0 || (st.st_mode & S_IWUSR) == 0) return false;
        const std::string self = proc_fd_path(handle);
        // Without /proc the write bit is all that can be told here.
        return ::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
    }

    void unpin(int pin) override {
        PinInfo* info = pin_info(pin);
        if (info == nullptr) return;
        info->in_use = false;
        info->host.clear();
        ::close(pin);
    }

    bool attributes(int pin, FileAttributes& out) override {
        struct stat st {};
        if (!pinned_status(pin, st)) return false;
        std::uint16_t dos = S_ISDIR(st.st_mode) ? attr_directory : attr_archive;
        if ((st.st_mode & S_IWUSR) == 0) dos |= attr_read_only;
        if (const PinInfo* info = pin_info(pin); info != nullptr && info->hidden) dos |= attr_hidden;
        out.dos = dos;
        out.host_mode = static_cast<std::uint32_t>(st.st_mode & 07777);
        out.valid = true;
        return true;
    }

    bool set_attributes(int pin, std::uint16_t dos_word) override {
        struct stat st {};
        if (!pinned_status(pin, st)) return false;
        mode_t mode = st.st_mode & 07777;
        return change_mode(pin, st,
                           (dos_word & attr_read_only) ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR));
    }

    bool restore_attributes(int pin, const FileAttributes& saved) override {
        struct stat st {};
        if (!pinned_status(pin, st)) return false;
        if (!saved.valid) {
            errno = EINVAL;
            return false;
        }
        return change_mode(pin, st, static_cast<mode_t>(saved.host_mode & 07777));
    }

    int open_pinned(int pin, OpenMode mode) override {
        struct stat pinned {};
        if (::fstat(pin, &pinned) != 0) return invalid_handle;
        if (!S_ISREG(pinned.st_mode)) {
            errno = S_ISDIR(pinned.st_mode) ? EISDIR : EINVAL;
            return invalid_handle;
        }
        const PinInfo* info = pin_info(pin);
        if (info == nullptr) {
            errno = EBADF;
            return invalid_handle;
        }
        Located at = locate(info->host);
        // Reopen the pinned file itself; where /proc is not there, reopen the
        // name without following a link.
        int fd = open_checked(AT_FDCWD, proc_fd_path(pin).c_str(), mode, true);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) fd = open_checked(at.dirfd, at.name, mode, false);
        if (fd < 0) return invalid_handle;
        // Keep it only while its name still leads to it: a file that was renamed
        // over or removed since it was pinned is no longer the user's file, and
        // changing it would change nothing that anyone sees.
        struct stat opened {}, named {};
        if (::fstat(fd, &opened) != 0 || !same_file(opened, pinned) ||
            ::fstatat(at.dirfd, at.name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, pinned)) {
            ::close(fd);
            errno = ESTALE;
            return invalid_handle;
        }
        return track(fd);
    }

private:
    // A descriptor that was not opened here keeps its own position.
    std::int64_t* position_of(int fd) {
        if (fd < 0 || static_cast<std::size_t>(fd) >= positions_.size()) return nullptr;
        std::int64_t& at = positions_[static_cast<std::size_t>(fd)];
        return at < 0 ? nullptr : &at;
    }

    PinInfo* pin_info(int pin) {
        if (pin < 0 || static_cast<std::size_t>(pin) >= pins_.size() || !pins_[static_cast<std::size_t>(pin)].in_use)
            return nullptr;
        return &pins_[static_cast<std::size_t>(pin)];
    }

    std::vector<std::int64_t> positions_;  // by descriptor (-1: none)
    std::vector<PinInfo> pins_;            // by descriptor
};

HostHandles& the_host_handles() {
    static HostHandles handles;
    return handles;
}

}  // namespace

int host_pin(const std::string& path) { return the_host_handles().pin(path); }

}  // namespace dos::detail

namespace dos {

FileHandles& host_handles() { return detail::the_host_handles(); }

}  // namespace dos
