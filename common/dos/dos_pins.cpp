// Pins, attributes and time stamps. A pin is an O_PATH descriptor of the file
// itself, opened without following a link, so that attributes are never set
// through a path that could have been swapped; a pinned file is opened again
// only while its name still leads to it.
//
// State kept between calls: what each pin knows besides its descriptor
// (OpenFiles::pins).
#include "dos/dos_internal.h"

#include "containers/container_paths.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dos {
namespace {

using namespace detail;

PinInfo* pin_info(int pin) {
    std::vector<PinInfo>& pins = open_files().pins;
    if (pin < 0 || static_cast<std::size_t>(pin) >= pins.size() || !pins[pin].in_use) return nullptr;
    return &pins[pin];
}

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

}  // namespace

int pin_file(std::string_view path) {
    std::string& host = host_names().path;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    if (may_lead_inside(host)) {
        const Inside inside = resolve_inside(host, false);
        if (inside.where != Inside::Where::host) return entry_pin(inside, host);
    }
    Located at = locate(host);
    int pin = ::openat(at.dirfd, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pin < 0) return -1;
    std::vector<PinInfo>& pins = open_files().pins;
    try {
        if (static_cast<std::size_t>(pin) >= pins.size()) pins.resize(static_cast<std::size_t>(pin) + 1);
        pins[pin].in_use = true;
        pins[pin].hidden = base_is_hidden(host);
        pins[pin].host.assign(host);  // into the room the slot kept from its last pin
    } catch (const std::bad_alloc&) {
        ::close(pin);
        errno = ENOMEM;
        return -1;
    }
    return pin;
}

void unpin_file(int pin) {
    if (is_entry(pin)) return entry_unpin(pin);
    PinInfo* info = pin_info(pin);
    if (info == nullptr) return;
    info->in_use = false;
    info->host.clear();
    ::close(pin);
}

namespace {

// The seam check and the status of the pinned file, which must be a regular
// file or a directory.
bool pinned_status(fault::Op op, int pin, struct stat& st) {
    if (seam_fails(op)) return false;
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

}  // namespace

bool get_attributes(int pin, FileAttributes& out) {
    if (is_entry(pin)) return !seam_fails(fault::Op::get_attributes) && entry_attributes(pin, out);
    struct stat st {};
    if (!pinned_status(fault::Op::get_attributes, pin, st)) return false;
    std::uint16_t dos = S_ISDIR(st.st_mode) ? attr_directory : attr_archive;
    if ((st.st_mode & S_IWUSR) == 0) dos |= attr_read_only;
    if (const PinInfo* info = pin_info(pin); info != nullptr && info->hidden) dos |= attr_hidden;
    out.dos = dos;
    out.host_mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.valid = true;
    return true;
}

bool set_attributes(int pin, std::uint16_t dos_word) {
    // Inside an image the pin alone takes the bit: nothing there is changed
    // but a file's bytes.
    if (is_entry(pin)) return !seam_fails(fault::Op::set_attributes) && entry_set_read_only(pin, (dos_word & attr_read_only) != 0);
    struct stat st {};
    if (!pinned_status(fault::Op::set_attributes, pin, st)) return false;
    mode_t mode = st.st_mode & 07777;
    return change_mode(pin, st, (dos_word & attr_read_only) ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR));
}

bool restore_attributes(int pin, const FileAttributes& saved) {
    if (is_entry(pin)) {
        if (seam_fails(fault::Op::set_attributes)) return false;
        if (!saved.valid) {
            errno = EINVAL;
            return false;
        }
        return entry_set_read_only(pin, (saved.host_mode & S_IWUSR) == 0);
    }
    struct stat st {};
    if (!pinned_status(fault::Op::set_attributes, pin, st)) return false;
    if (!saved.valid) {
        errno = EINVAL;
        return false;
    }
    return change_mode(pin, st, static_cast<mode_t>(saved.host_mode & 07777));
}

bool get_file_time(int handle, FileTime& out) {
    if (seam_fails(fault::Op::get_time)) {
        return false;
    }
    if (is_entry(handle)) return entry_time(handle, out);
    struct stat st {};
    if (::fstat(handle, &st) != 0) return false;
    out.atime_sec = st.st_atim.tv_sec;
    out.atime_nsec = st.st_atim.tv_nsec;
    out.mtime_sec = st.st_mtim.tv_sec;
    out.mtime_nsec = st.st_mtim.tv_nsec;
    return true;
}

bool set_file_time(int handle, const FileTime& time) {
    if (seam_fails(fault::Op::set_time)) {
        return false;
    }
    if (is_entry(handle)) {
        FileTime now;
        if (!entry_time(handle, now)) return false;
        const bool same = now.atime_sec == time.atime_sec && now.atime_nsec == time.atime_nsec &&
                          now.mtime_sec == time.mtime_sec && now.mtime_nsec == time.mtime_nsec;
        if (same) return true;
        errno = EROFS;
        return false;
    }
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

int open_pinned(int pin, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
    if (is_entry(pin)) return entry_open_pinned(pin, mode);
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
    return track_handle(fd);
}

}  // namespace dos
