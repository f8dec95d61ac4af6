// The copy writer (copy_writer.h). Each step is one system call after the
// fault seam: mkdirat and openat of the folders on the way (open), fstatat
// of the target's name (get_attributes), the temporary file's openat (open),
// its writes (write), fchmod (set_attributes), futimens (set_time), fsync
// (sync), renameat2 or linkat (rename), the folder's fsync (sync).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "host/copy_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/seam.h"
#include "host/host_io.h"

namespace dos::detail {
namespace {

// A temporary file's name keeps at most this much of the target's name, so
// that it stays within the host's longest name.
constexpr std::size_t max_kept_name = 200;

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Six letters and digits for a temporary name.
std::string random_suffix() {
    // The array's size counts its closing zero byte, so the modulo below is by 62: a byte of 130
    // gives index 6, "g".
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned counter = 0;
        // Without random bytes the process number sets processes apart and the counter sets calls
        // apart. The name need not be secret or certain to be free, since make_temporary creates
        // it with O_EXCL and tries again.
        const unsigned long long seed = static_cast<unsigned long long>(::getpid()) * 1000003ULL + ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 7));
    }
    std::string suffix;
    for (const unsigned char b : bytes) suffix += letters[b % (sizeof letters - 1)];
    return suffix;
}

// rename onto a name that must be free: renameat2 with RENAME_NOREPLACE, or
// where the file system lacks it a hard link and the unlink of the old name.
int rename_no_replace(int folder, const char* from, const char* to) {
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    // These errors mean that the flag or the call is not supported. Any other, EEXIST above all,
    // is the answer itself and goes back to finish in errno.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // linkat also fails with EEXIST when the name is taken, so both ways refuse to replace a file
    // and report it alike.
    if (::linkat(folder, from, folder, to, 0) != 0) return -1;
    ::unlinkat(folder, from, 0);
    return 0;
}

}  // namespace

// Always returns false, so that a caller can set the reason and fail in one statement. The error
// comes in as a value because later calls may change errno.
bool CopyWriter::fail(int error, const char* what) {
    reason_ = std::string(what) + ": " + std::strerror(error) + "; nothing was written";
    if (shown_.empty()) return false;
    reason_ = shown_ + " could not be written (" + what + ": " + std::strerror(error) + "); nothing was written there";
    return false;
}

// For "a/b/NAME" the last slash is at 3: name_ becomes "NAME", and the loop takes "a" (start 0),
// then "b" (start 2), and ends with start at 4. On failure folder_ stays at the deepest folder
// reached, and begin closes it through abandon.
bool CopyWriter::enter_folders(int folder_fd, std::string_view relative) {
    const std::size_t last = relative.rfind('/');
    name_.assign(relative.substr(last == std::string_view::npos ? 0 : last + 1));
    // shown_ must end in relative: "DIR/a/b/NAME" less the 8 characters of "a/b/NAME" leaves
    // "DIR/", to which each part is added for the messages.
    std::string shown_so_far = shown_.substr(0, shown_.size() - relative.size());
    if (seam_fails(fault::Op::open)) return fail(errno, "a folder could not be opened");
    // A duplicate of our own, because the loop closes folder_ at each step and the caller's
    // descriptor must stay open. The 3 keeps it off the numbers of the standard streams.
    folder_ = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 3);
    if (folder_ < 0) return fail(errno, "a folder could not be opened");
    if (last == std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= last) {
        const std::size_t end = relative.find('/', start);
        const std::string part(relative.substr(start, end - start));
        shown_so_far += part;
        start = end + 1;
        if (seam_fails(fault::Op::open)) return fail(errno, "a folder could not be made");
        const bool made = ::mkdirat(folder_, part.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) return fail(errno, "a folder could not be made");
        // folder_ is still the parent here: its sync makes the new folder's entry last through a
        // power cut. A folder that was there already needs none.
        if (made && (seam_fails(fault::Op::sync) || ::fsync(folder_) != 0))
            return fail(errno, "a folder could not be synced");
        if (seam_fails(fault::Op::open)) return fail(errno, "a folder could not be opened");
        // mkdirat says EEXIST for a file or a link too, so it is this open that refuses them.
        const int next = ::openat(folder_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Kept because the fstatat below, which only finds a clearer reason, may overwrite
            // errno.
            const int error = errno;
            struct stat st {};
            if (::fstatat(folder_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
                reason_ = shown_so_far + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder") +
                          "; nothing was written";
                return false;
            }
            return fail(error, "a folder could not be opened");
        }
        ::close(folder_);
        folder_ = next;
        shown_so_far += '/';
    }
    return true;
}

bool CopyWriter::make_temporary() {
    if (seam_fails(fault::Op::get_attributes)) return fail(errno, "its name could not be looked up");
    struct stat st {};
    // A link counts as taken even when it leads nowhere. This check only fails early; the rename
    // in finish decides.
    if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        reason_ = "a file is already at " + shown_ + "; nothing was written";
        return false;
    }
    if (errno != ENOENT) return fail(errno, "its name could not be looked up");
    const std::string kept = name_.substr(0, max_kept_name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // At most 1 + 200 + 9 + 6 = 216 bytes, however long the target's name is.
        std::string candidate = "." + kept + ".partial-" + random_suffix();
        if (seam_fails(fault::Op::open)) return fail(errno, "the temporary file could not be made");
        const int fd = ::openat(folder_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = std::move(candidate);
            return true;
        }
        // Only a name already in use is worth another suffix; other errors would come again.
        if (errno != EEXIST) return fail(errno, "the temporary file could not be made");
    }
    return fail(EEXIST, "the temporary file could not be made");
}

bool CopyWriter::begin(int folder_fd, std::string_view relative, std::string shown) {
    reason_.clear();
    shown_ = std::move(shown);
    if (enter_folders(folder_fd, relative) && make_temporary()) return true;
    // Removes and closes whatever was reached, but leaves reason_ as the failed step set it.
    abandon();
    return false;
}

int CopyWriter::release_fd() {
    // fd_ keeps its number, since write_at and finish still work through it: whoever took the
    // descriptor must not close it before finish.
    fd_released_ = true;
    return fd_;
}

bool CopyWriter::write_at(std::uint64_t position, const void* bytes, std::size_t count) {
    // A failed write leaves the temporary file in place until abandon, finish or the destructor
    // deals with it.
    return write_whole_at(fd_, bytes, count, position) || fail(errno, "a write failed");
}

bool CopyWriter::finish(std::uint32_t mode, const FileTime& times) {
    // errno is passed as an argument, so it is read before abandon's own system calls can change
    // it.
    const auto give_up = [this](int error, const char* what) {
        fail(error, what);
        abandon();
        return false;
    };
    // Also catches a second finish, as the first one resets both fields.
    if (fd_ < 0 || temporary_.empty()) return give_up(EBADF, "the copy is not open");
    // The mask drops the set-id and sticky bits: 04755 becomes 0755.
    if (seam_fails(fault::Op::set_attributes) || ::fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0)
        return give_up(errno, "its mode could not be set");
    const struct timespec stamps[2] = {{static_cast<time_t>(times.atime_sec), static_cast<long>(times.atime_nsec)},
                                       {static_cast<time_t>(times.mtime_sec), static_cast<long>(times.mtime_nsec)}};
    // Must come after the last write, which would move the modification time again.
    if (seam_fails(fault::Op::set_time) || ::futimens(fd_, stamps) != 0)
        return give_up(errno, "its times could not be set");
    // The contents must reach the disk before the rename, or a power cut could leave the name on
    // an incomplete file.
    if (seam_fails(fault::Op::sync) || ::fsync(fd_) != 0) return give_up(errno, "it could not be synced");
    if (seam_fails(fault::Op::rename)) return give_up(errno, "it could not be renamed into place");
    if (rename_no_replace(folder_, temporary_.c_str(), name_.c_str()) != 0) {
        const int error = errno;
        // Something took the name after make_temporary looked, so the user gets the same words as
        // there.
        if (error == EEXIST) {
            abandon();
            reason_ = "a file is already at " + shown_ + "; nothing was written";
            return false;
        }
        return give_up(error, "it could not be renamed into place");
    }
    // The temporary name is given up, so a later abandon has nothing to unlink.
    temporary_.clear();
    // The copy is at its name now; a folder that does not sync may lose it
    // in a power cut, and the file is not said as cleaned.
    const bool synced = !seam_fails(fault::Op::sync) && ::fsync(folder_) == 0;
    // Saved before the unlinkat below can change it; it has a meaning only when synced is false.
    const int error = errno;
    if (!synced) {
        ::unlinkat(folder_, name_.c_str(), 0);
        fail(error, "its folder could not be synced");
    }
    close_all();
    return synced;
}

void CopyWriter::abandon() {
    // The unlink goes through folder_ and so must come before close_all. Once all is reset,
    // calling abandon again does nothing, which lets the destructor call it after any outcome.
    if (folder_ >= 0 && !temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    close_all();
}

void CopyWriter::close_all() {
    // A released descriptor is only forgotten here: closing it would close it twice, or close
    // another file that has since been given the same number.
    if (!fd_released_) close_quietly(fd_);
    fd_ = -1;
    fd_released_ = false;
    close_quietly(folder_);
    folder_ = -1;
}

}  // namespace dos::detail
