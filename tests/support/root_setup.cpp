/*
 * Moves the calling process into a mount namespace of its own and makes a given directory its "/".
 * An ordinary user first needs a user namespace, whose capabilities permit the mount and chroot
 * calls; these are given up last, when nothing needs them any more. Each required step that fails
 * ends the sequence with its name and errno text in the caller's buffer, and steps already taken
 * are not undone.
 */
#include "root_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport::detail {
namespace {

// Reads errno, so it belongs directly after the failing call.
bool fail(const char* step, char* why, std::size_t why_size) {
    std::snprintf(why, why_size, "%s: %s", step, std::strerror(errno));
    return false;
}

bool write_text(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t size = std::strlen(text);
    // The kernel wants an id map in a single write, so a short one counts as failure.
    const bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok;
}

bool drop_capabilities() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 splits the capability sets over two structures; all zeros clears every set.
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool enter_private_root(const char* root, const char* cwd, char* why, std::size_t why_size) {
    // Read before unshare, because in a new user namespace the ids show as the overflow id until
    // they are mapped.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const bool as_root = uid == 0;
    if (as_root) {
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)", why, why_size);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return fail("unshare(CLONE_NEWUSER | CLONE_NEWNS)", why, why_size);
        }
        char map[64];
        std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
        if (!write_text("/proc/self/uid_map", map)) return fail("uid_map", why, why_size);
        // Without privileges, gid_map can be written only after setgroups is denied.
        write_text("/proc/self/setgroups", "deny\n");
        std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
        if (!write_text("/proc/self/gid_map", map)) return fail("gid_map", why, why_size);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail("making mounts private", why, why_size);
    }
    if (::chroot(root) != 0) return fail("chroot", why, why_size);
    // chroot leaves the working directory outside the new root, so this step must follow it.
    if (::chdir(cwd != nullptr && cwd[0] != '\0' ? cwd : "/") != 0) return fail("chdir", why, why_size);
    // The owner of a user namespace holds every capability in it; a program
    // under test must meet the permissions an ordinary user meets.
    if (!as_root && !drop_capabilities()) return fail("dropping capabilities", why, why_size);
    return true;
}

}  // namespace testsupport::detail
