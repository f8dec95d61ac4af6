// The host's directories: the identity of a directory (device and inode),
// the rule that keeps walks out of kernel pseudo file systems, whether a path
// names a directory that can be searched or a file that is neither a regular
// file nor a directory.
//
// State kept between calls: the kind of file system of each device met
// (HostNames::devices), read once per device.
#include "host/host_io.h"
#include "host/host_names.h"

#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace dos::detail {
namespace {

#if defined(__linux__)
// Device numbers of the devtmpfs mounts, which report the magic number of tmpfs.
std::vector<std::uint64_t> devtmpfs_devices() {
    std::vector<std::uint64_t> devices;
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return devices;
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*u %*u %u:%u", &major, &minor) != 2) continue;
        const char* sep = std::strstr(line, " - ");
        if (sep == nullptr) continue;
        if (std::strncmp(sep + 3, "devtmpfs ", 9) == 0) devices.push_back(makedev(major, minor));
    }
    std::free(line);
    std::fclose(f);
    return devices;
}

// Whether the file system behind fd is a kernel pseudo file system; read is
// set when its type could be read at all.
bool is_pseudo(int fd, std::uint64_t device, bool& read) {
    struct statfs fs {};
    read = false;
    if (::fstatfs(fd, &fs) != 0) return false;
    read = true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case 0x62656570UL:  // configfs
    case EFIVARFS_MAGIC:
    case HUGETLBFS_MAGIC:
    case 0x19800202UL:  // mqueue
    case 0x65735543UL:  // fusectl
    case BINFMTFS_MAGIC:
        return true;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: {
        static const std::vector<std::uint64_t> devtmpfs = devtmpfs_devices();
        return std::find(devtmpfs.begin(), devtmpfs.end(), device) != devtmpfs.end();
    }
    default:
        return false;
    }
}
#else
bool is_pseudo(int, std::uint64_t, bool& read) {
    read = true;
    return false;
}
#endif

const DeviceKind* known_device(std::uint64_t device) {
    for (const DeviceKind& d : host_names().devices)
        if (d.device == device) return &d;
    return nullptr;
}

// The identity and kind of the directory through a descriptor of its own,
// for a device not met before; the kind is kept for the device.
DirectoryKind identity_on_new_device(int dirfd, const char* name, bool follow_link, DirectoryId& out) {
    int fd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return DirectoryKind::missing;
    struct stat st {};
    DirectoryKind kind = DirectoryKind::missing;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        out.device = st.st_dev;
        out.inode = st.st_ino;
        bool read = false;
        const bool pseudo = is_pseudo(fd, st.st_dev, read);
        kind = pseudo ? DirectoryKind::pseudo : DirectoryKind::normal;
        if (read && known_device(st.st_dev) == nullptr) {
            try {
                host_names().devices.push_back({st.st_dev, pseudo});
            } catch (const std::bad_alloc&) {
                // Read again for the next directory on this device.
            }
        }
    }
    ::close(fd);
    return kind;
}

}  // namespace

DirectoryKind host_directory_identity(const std::string& host, DirectoryId& out, bool follow_link) {
    Located at = locate(host);
    // The name itself, never a link in its place, unless the user typed it.
    struct stat st {};
    if (::fstatat(at.dirfd, at.name, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return DirectoryKind::missing;
    const DeviceKind* device = known_device(st.st_dev);
    if (device == nullptr) return identity_on_new_device(at.dirfd, at.name, follow_link, out);
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return device->pseudo ? DirectoryKind::pseudo : DirectoryKind::normal;
}

bool host_searchable_directory(const std::string& host) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Only search permission: a directory that then cannot be listed is
    // there all the same, and the walk says that it cannot be read.
    return ::faccessat(AT_FDCWD, host.c_str(), X_OK, AT_EACCESS) == 0;
}

bool host_special_file(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace dos::detail
