// Whether a raw disk image is in use: mounted from, written elsewhere, or
// behind a loop device (see in_use).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "containers/image_writes.h"

namespace dos::detail {

namespace {

// ---- whether the image is in use ------------------------------------------------------

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

bool identity_at(int dirfd, const char* name, Identity& out) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, 0) != 0) return false;
    out = Identity{st.st_dev, st.st_ino};
    return true;
}

// The first bytes of a small file of /proc or /sys, "" when it cannot be read.
std::string small_file(int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

template <class Each>
void each_entry(const char* dir, Each each) {
    DIR* listing = ::opendir(dir);
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.' && each(::dirfd(listing), entry->d_name)) break;
    ::closedir(listing);
}

// A loop device whose backing file is the image: mounted, or about to be.
bool backs_a_loop_device(const Identity& image) {
    bool found = false;
    each_entry("/sys/block", [&](int, const char* name) {
        if (std::strncmp(name, "loop", 4) != 0) return false;
        std::string backing = small_file(AT_FDCWD, (std::string("/sys/block/") + name + "/loop/backing_file").c_str());
        while (!backing.empty() && backing.back() == '\n') backing.pop_back();
        Identity id;
        found = !backing.empty() && identity_at(AT_FDCWD, backing.c_str(), id) && id == image;
        return found;
    });
    return found;
}

// The access mode in an fdinfo's "flags:" line (octal).
bool opened_for_writing(const std::string& fdinfo) {
    const std::size_t at = fdinfo.find("flags:");
    if (at == std::string::npos) return false;
    const long flags = std::strtol(fdinfo.c_str() + at + 6, nullptr, 8);
    return (flags & O_ACCMODE) != O_RDONLY;
}

// Another process holding a descriptor of the image open for writing, as
// far as this user may see the other processes' descriptors.
bool written_elsewhere(const Identity& image) {
    const std::string self = std::to_string(::getpid());
    bool found = false;
    each_entry("/proc", [&](int, const char* pid) {
        if (pid[0] < '0' || pid[0] > '9' || self == pid) return false;
        const std::string fds = std::string("/proc/") + pid + "/fd";
        each_entry(fds.c_str(), [&](int dirfd, const char* fd) {
            Identity id;
            if (!identity_at(dirfd, fd, id) || !(id == image)) return false;
            found = opened_for_writing(small_file(AT_FDCWD, (std::string("/proc/") + pid + "/fdinfo/" + fd).c_str()));
            return found;
        });
        return found;
    });
    return found;
}

}  // namespace

// Why the image may not be written now, null when it may: open for writing
// elsewhere, or behind a loop device. A file system the kernel has mounted
// from it changes under a cleaning, and writes here would go behind its back.
// Asked again only when a second has passed since the image was last found
// free: a cleaning run opens every file of an image for writing, and a look
// at every loop device and every descriptor of every process for each of
// them would cost more than the whole scan. A process that takes the image
// after the look is not seen by it either way.
const char* in_use(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "whether the image is in use cannot be told";
    const Identity image{st.st_dev, st.st_ino};
    using clock = std::chrono::steady_clock;
    static Identity free_image;
    static clock::time_point found_free;
    static bool known = false;
    const clock::time_point now = clock::now();
    if (known && free_image == image && now - found_free < std::chrono::seconds(1)) return nullptr;
    known = false;
    if (backs_a_loop_device(image)) return "the image is in use: it is the backing file of a loop device";
    if (written_elsewhere(image)) return "the image is in use: another process has it open for writing";
    free_image = image;
    found_free = now;
    known = true;
    return nullptr;
}

}  // namespace dos::detail
