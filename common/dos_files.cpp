// The DOS file and directory services on POSIX (Linux first).
//
// A search reads its directory once, through a descriptor, keeps the matching
// entries in one packed buffer (attribute byte, name, NUL) with a table of
// offsets, sorts them, and hands them out one by one. The descriptor of the
// directory listed last stays open, and files and directories named inside
// that directory are looked up relative to it, which saves the kernel a path
// lookup per file.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "fault_hooks.h"

namespace dos {

// ---- path helpers ------------------------------------------------------------------------

namespace {

// Asks the fault seam; true (with errno EIO) when the call is to fail.
bool seam_fails(fault::Op op) {
    if (fault::check(op) != fault::Verdict::fail) return false;
    errno = EIO;
    return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

std::size_t last_separator(std::string_view path) { return path.find_last_of("/\\"); }

}  // namespace

PathParts split_path(std::string_view path) {
    PathParts parts;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    std::size_t sep = last_separator(path);
    std::string_view final = path;
    if (sep != std::string_view::npos) {
        parts.dir = std::string(path.substr(0, sep + 1));
        final = path.substr(sep + 1);
    }
    if (final == "." || final == "..") {
        parts.dir += final;
        return parts;
    }
    std::size_t dot = final.rfind('.');
    if (dot == std::string_view::npos) {
        parts.name = std::string(final);
    } else {
        parts.name = std::string(final.substr(0, dot));
        parts.ext = std::string(final.substr(dot));
    }
    return parts;
}

bool name_matches(std::string_view pattern, std::string_view name, bool exact) {
    if (pattern == "*.*") return true;
    auto same = [exact](char p, char n) { return exact ? p == n : fold(p) == fold(n); };
    // Iterative match with one backtrack point: the last "*" seen.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool host_path(std::string_view path, std::string& out) {
    if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) {
        if (fold(path[0]) != 'C') return false;
        path.remove_prefix(2);
        if (path.empty()) path = ".";  // "C:" alone: the current directory of drive C
    }
    out.assign(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return true;
}

// ---- the directory listed last -------------------------------------------------------------

namespace {

// The host form of the path of a file being pinned or opened: one buffer for
// every call, so that a file costs no allocation.
std::string& host_scratch() {
    static std::string host;
    return host;
}

// The descriptor of the directory that the last listing read, with the host
// form of the directory part ("" for the current directory, else ending in "/").
struct LastDirectory {
    int fd = -1;
    std::string dir;
    ~LastDirectory() {
        if (fd >= 0) ::close(fd);
    }
};
LastDirectory last_directory;

void remember_directory(int fd, std::string_view dir) {
    if (last_directory.fd >= 0) ::close(last_directory.fd);
    last_directory.fd = fd;
    last_directory.dir.assign(dir);
}

// Splits a host path into the directory descriptor to resolve it against and
// the name to give with it: the last listed directory when the path lies
// directly in it, else the current directory and the whole path.
struct Located {
    int dirfd = AT_FDCWD;
    const char* name = nullptr;
};
Located locate(const std::string& host) {
    Located at{AT_FDCWD, host.c_str()};
    if (last_directory.fd < 0) return at;
    std::size_t slash = host.rfind('/');
    std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
    std::string_view base = std::string_view(host).substr(dir_len);
    if (base.empty() || base == "." || base == "..") return at;
    if (std::string_view(host).substr(0, dir_len) != last_directory.dir) return at;
    at.dirfd = last_directory.fd;
    at.name = host.c_str() + dir_len;
    return at;
}

bool base_is_hidden(std::string_view host) {
    std::size_t slash = host.rfind('/');
    std::string_view base = slash == std::string_view::npos ? host : host.substr(slash + 1);
    return !base.empty() && base[0] == '.' && base != "." && base != "..";
}

}  // namespace

// ---- find first / find next --------------------------------------------------------------

struct SearchState {
    std::string packed;                 // per entry: attribute byte, name, NUL
    std::vector<std::uint32_t> offset;  // start of each entry in packed, in sorted order
    std::size_t next = 0;
};

namespace {

constexpr std::uint8_t kept_out_unless_asked = attr_hidden | attr_system | attr_directory | attr_volume;

bool mask_allows(std::uint8_t attributes, std::uint8_t mask) {
    return (attributes & kept_out_unless_asked & static_cast<std::uint8_t>(~mask)) == 0;
}

std::uint8_t attributes_for(bool directory, std::string_view name) {
    std::uint8_t a = directory ? attr_directory : attr_archive;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= attr_hidden;
    return a;
}

int dot_rank(const char* name) {
    if (name[0] == '.' && name[1] == '\0') return 0;
    if (name[0] == '.' && name[1] == '.' && name[2] == '\0') return 1;
    return 2;
}

void hand_out(FindRecord& rec, const std::shared_ptr<SearchState>& state) {
    const char* entry = state->packed.data() + state->offset[state->next++];
    rec.attributes = static_cast<std::uint8_t>(entry[0]);
    rec.name.assign(entry + 1);
    rec.state = state;
    if (state->next == state->offset.size()) {
        // Exhausted: give the memory back now; a cleaner holds one record per level.
        std::string().swap(state->packed);
        std::vector<std::uint32_t>().swap(state->offset);
        state->next = 0;
    }
}

// The status of a path longer than the host takes in one call, looked up a
// piece at a time: each piece a run of whole components shorter than
// PATH_MAX, opened relative to the piece before; the last component is
// resolved as stat resolves it.
int stat_in_pieces(const std::string& path, struct stat& st) {
    int dirfd = AT_FDCWD;
    std::size_t start = 0;
    int result = 0;
    while (result == 0 && path.size() - start >= PATH_MAX) {
        const std::size_t cut = path.rfind('/', start + PATH_MAX - 2);
        if (cut == std::string::npos || cut < start) {
            errno = ENAMETOOLONG;  // one component longer than any path
            result = -1;
            break;
        }
        const int next = ::openat(dirfd, path.substr(start, cut + 1 - start).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) result = -1;
        const int error = errno;
        if (dirfd != AT_FDCWD) ::close(dirfd);
        errno = error;
        dirfd = next;
        start = cut + 1;
    }
    if (result == 0) result = ::fstatat(dirfd, path.c_str() + start, &st, 0);
    const int error = errno;
    if (dirfd >= 0) ::close(dirfd);
    errno = error;
    return result;
}

// A single entry found by name, a link taken for what it leads to: regular
// files and directories only. A path longer than the host takes is still
// found, so that the file is said as one that cannot be opened, the
// directory as one that cannot be read.
int find_exact(const std::string& dir_host, const std::string& full_host, std::string_view name, FindRecord& rec,
               const FindOptions& options) {
    struct stat st {};
    int found = ::stat(full_host.c_str(), &st);
    if (found != 0 && errno == ENAMETOOLONG) found = stat_in_pieces(full_host, st);
    if (found != 0) {
        int e = errno;
        if (e == EACCES) {
            if (options.unreadable) *options.unreadable = true;
            return err_no_more_files;
        }
        if (e != ENOENT) return err_path_not_found;
        // No such name: 18 when the directory itself is there, else 3.
        struct stat ds {};
        const char* d = dir_host.empty() ? "." : dir_host.c_str();
        if (::stat(d, &ds) != 0 || !S_ISDIR(ds.st_mode)) return err_path_not_found;
        return err_no_more_files;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err_no_more_files;
    auto state = std::make_shared<SearchState>();
    state->packed.push_back(static_cast<char>(attributes_for(S_ISDIR(st.st_mode), name)));
    state->packed.append(name);
    state->packed.push_back('\0');
    state->offset.push_back(0);
    hand_out(rec, state);
    return ok;
}

// Reads the whole directory behind fd, keeping the entries that match.
// Returns false when reading failed.
bool read_listing(int fd, std::string_view pattern, std::uint8_t mask, bool exact, SearchState& out) {
    constexpr std::size_t buffer_size = 64 * 1024;
    static const std::unique_ptr<char[]> buffer(new char[buffer_size]);  // reused by every listing
    while (true) {
        ssize_t got = ::getdents64(fd, buffer.get(), buffer_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        for (ssize_t pos = 0; pos < got;) {
            auto* d = reinterpret_cast<struct dirent64*>(buffer.get() + pos);
            pos += d->d_reclen;
            std::string_view name(d->d_name);
            if (name.find('\\') != std::string_view::npos) continue;
            if (!name_matches(pattern, name, exact)) continue;
            bool directory;
            if (d->d_type == DT_DIR) {
                directory = true;
            } else if (d->d_type == DT_REG) {
                directory = false;
            } else if (d->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode)) directory = true;
                else if (S_ISREG(st.st_mode)) directory = false;
                else continue;
            } else {
                continue;  // links, devices, FIFOs, sockets
            }
            std::uint8_t attributes = attributes_for(directory, name);
            if (!mask_allows(attributes, mask)) continue;
            if (out.packed.size() > std::numeric_limits<std::uint32_t>::max() - name.size() - 2) return false;
            out.offset.push_back(static_cast<std::uint32_t>(out.packed.size()));
            out.packed.push_back(static_cast<char>(attributes));
            out.packed.append(name);
            out.packed.push_back('\0');
        }
    }
}

void sort_listing(SearchState& s) {
    const char* base = s.packed.data();
    std::sort(s.offset.begin(), s.offset.end(), [base](std::uint32_t a, std::uint32_t b) {
        const char* na = base + a + 1;
        const char* nb = base + b + 1;
        int ra = dot_rank(na), rb = dot_rank(nb);
        if (ra != rb) return ra < rb;
        return std::strcmp(na, nb) < 0;  // strcmp compares as unsigned char: byte order
    });
}

}  // namespace

int find_first(std::string_view pattern, std::uint8_t mask, FindRecord& rec, const FindOptions& options) {
    if (options.unreadable) *options.unreadable = false;
    if (options.out_of_memory) *options.out_of_memory = false;
    if (seam_fails(fault::Op::find_first)) {
        if (options.unreadable) *options.unreadable = true;
        return err_no_more_files;
    }
    std::string host;
    if (!host_path(pattern, host)) return err_path_not_found;
    std::size_t slash = host.rfind('/');
    std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
    std::string dir = host.substr(0, dir_len);
    std::string_view name = std::string_view(host).substr(dir_len);
    // The directory part is resolved as the host resolves it: "*" and "?"
    // there are plain characters, so a part that holds them names no
    // directory (3) unless a directory of that very name exists, as a walk
    // meets it in a tree whose names hold them.

    if (options.exact && !has_wildcard(name) && !name.empty()) return find_exact(dir, host, name, rec, options);

    std::string opened = dir.empty() ? "." : dir;
    // A trailing "/" would make the open follow a link in the last place.
    if (options.directory_not_a_link)
        while (opened.size() > 1 && opened.back() == '/') opened.pop_back();
    // A directory named in the one listed last is opened relative to it, as
    // its files are, unless its whole path is longer than the host takes.
    Located at = locate(opened);
    if (opened.size() >= PATH_MAX) at = Located{AT_FDCWD, opened.c_str()};
    int fd = ::openat(at.dirfd, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A directory whose path is longer than the host takes is there, but
        // cannot be read by it.
        if (errno == EACCES || errno == ENAMETOOLONG) {
            if (options.unreadable) *options.unreadable = true;
            return err_no_more_files;
        }
        return err_path_not_found;
    }
    if (options.directory_id != nullptr) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != options.directory_id->device ||
            st.st_ino != options.directory_id->inode) {
            ::close(fd);
            return err_path_not_found;
        }
    }
    auto state = std::make_shared<SearchState>();
    bool read_ok = false;
    bool memory_ran_out = false;
    try {
        read_ok = read_listing(fd, name, mask, options.exact, *state);
    } catch (const std::bad_alloc&) {
        memory_ran_out = true;
    }
    if (!read_ok) {
        ::close(fd);
        if (memory_ran_out && options.out_of_memory) {
            *options.out_of_memory = true;
            errno = ENOMEM;
        } else if (options.unreadable) {
            *options.unreadable = true;
        }
        return err_no_more_files;
    }
    remember_directory(fd, dir);
    if (state->offset.empty()) return err_no_more_files;
    sort_listing(*state);
    hand_out(rec, state);
    return ok;
}

int find_next(FindRecord& rec) {
    if (seam_fails(fault::Op::find_next)) {
        return err_no_more_files;
    }
    SearchState* s = rec.state.get();
    if (s == nullptr || s->next >= s->offset.size()) return err_no_more_files;
    std::shared_ptr<SearchState> keep = rec.state;
    hand_out(rec, keep);
    return ok;
}

// ---- directories -----------------------------------------------------------------------------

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

// What the file system of each device met in this run is. A device number
// names one super block while it is mounted, and its type does not change,
// so a walk reads it once per device, not once per directory.
struct DeviceKind {
    std::uint64_t device = 0;
    bool pseudo = false;
};
std::vector<DeviceKind> device_kinds;

const DeviceKind* known_device(std::uint64_t device) {
    for (const DeviceKind& d : device_kinds)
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
                device_kinds.push_back({st.st_dev, pseudo});
            } catch (const std::bad_alloc&) {
                // Read again for the next directory on this device.
            }
        }
    }
    ::close(fd);
    return kind;
}

}  // namespace

DirectoryKind directory_identity(std::string_view path, DirectoryId& out, bool follow_link) {
    std::string& host = host_scratch();
    if (!host_path(path, host)) return DirectoryKind::missing;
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

bool is_searchable_directory(std::string_view path) {
    std::string host;
    if (!host_path(path, host)) return false;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Only search permission: a directory that then cannot be listed is
    // there all the same, and the walk says that it cannot be read.
    return ::faccessat(AT_FDCWD, host.c_str(), X_OK, AT_EACCESS) == 0;
}

int current_drive() { return drive_c; }

bool select_drive(int drive) { return drive == drive_c; }

std::string current_directory() {
    std::vector<char> buffer(4096);
    while (true) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

// ---- pins, attributes and time stamps ---------------------------------------------------------

namespace {

// What a pin knows besides its descriptor: whether the name is hidden, and
// the host path it was made from (to reopen it where /proc is not mounted).
struct PinInfo {
    bool in_use = false;
    bool hidden = false;
    std::string host;
};
std::vector<PinInfo> pins;

PinInfo* pin_info(int pin) {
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
    std::string& host = host_scratch();
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    Located at = locate(host);
    int pin = ::openat(at.dirfd, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pin < 0) return -1;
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
    struct stat st {};
    if (!pinned_status(fault::Op::set_attributes, pin, st)) return false;
    mode_t mode = st.st_mode & 07777;
    return change_mode(pin, st, (dos_word & attr_read_only) ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR));
}

bool restore_attributes(int pin, const FileAttributes& saved) {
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

// ---- opening ------------------------------------------------------------------------------------

namespace {

// Opens without following a link and without blocking, then keeps only a
// regular file (and, for writing, one whose owner may write it). O_NONBLOCK
// changes nothing for reading a regular file, so only a handle for writing
// has it cleared. The length the check saw goes to *length when asked.
int open_checked(int dirfd, const char* name, OpenMode mode, bool follow, std::int64_t* length = nullptr) {
    int flags = (mode == OpenMode::read_write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!follow) flags |= O_NOFOLLOW;
    int kept_status = 0;  // the status flags to keep once O_NONBLOCK is cleared
    // Reading never moves the access time where the host allows it: a
    // detecting run changes nothing, and a cleaning run has no access time to
    // set back on the files it does not change.
    int fd = ::openat(dirfd, name, flags | O_NOATIME);
    if (fd >= 0) kept_status = O_NOATIME;
    else if (errno == EPERM) fd = ::openat(dirfd, name, flags);
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (mode == OpenMode::read_write && (st.st_mode & S_IWUSR) == 0) error = EACCES;
    else if (mode == OpenMode::read_write && ::fcntl(fd, F_SETFL, kept_status) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    if (length != nullptr) *length = static_cast<std::int64_t>(st.st_size);
    return fd;
}

int open_host(std::string_view path, OpenMode mode, bool follow_link = false, std::int64_t* length = nullptr) {
    std::string& host = host_scratch();
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    Located at = locate(host);
    return open_checked(at.dirfd, at.name, mode, follow_link, length);
}

// The position of each handle opened here, by descriptor (-1: none): reads
// and writes go to the file at it, so that a seek is no system call. A
// descriptor that was not opened here keeps its own position.
std::vector<std::int64_t> handle_positions;

int track_handle(int fd) {
    if (fd < 0) return fd;
    try {
        if (static_cast<std::size_t>(fd) >= handle_positions.size())
            handle_positions.resize(static_cast<std::size_t>(fd) + 1, -1);
        handle_positions[static_cast<std::size_t>(fd)] = 0;
    } catch (const std::bad_alloc&) {
        // Left to the descriptor's own position, which is also 0 now.
    }
    return fd;
}

std::int64_t* handle_position(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= handle_positions.size()) return nullptr;
    std::int64_t& at = handle_positions[static_cast<std::size_t>(fd)];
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

}  // namespace

int open_file(std::string_view path, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
    return track_handle(open_host(path, mode));
}

int open_pinned(int pin, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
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

}  // namespace

std::int64_t seek_file(int handle, std::uint32_t position) {
    if (seam_fails(fault::Op::seek)) return -1;
    if (std::int64_t* at = handle_position(handle)) {
        *at = position;
        return *at;
    }
    off_t r = ::lseek(handle, static_cast<off_t>(position), SEEK_SET);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

namespace {

long handle_transfer(Direction direction, int handle, char* buffer, std::size_t count) {
    fault::Verdict verdict = fault::check(direction == Direction::in ? fault::Op::read : fault::Op::write);
    if (verdict == fault::Verdict::fail) {
        errno = EIO;
        return -1;
    }
    std::int64_t* at = handle_position(handle);
    std::size_t allowed = std::min(allowed_bytes(verdict, count), max_transfer);
    if (direction == Direction::out)
        allowed = inside_file(handle, at ? *at : ::lseek(handle, 0, SEEK_CUR), allowed);
    long moved = transfer_all(direction, handle, buffer, allowed, at);
    if (at != nullptr && moved > 0) *at += moved;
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

bool sync_file(int handle) {
    if (seam_fails(fault::Op::sync)) return false;
    return ::fsync(handle) == 0;
}

bool close_file(int handle) {
    // A failed close still releases the descriptor, as the system's does.
    bool failed = seam_fails(fault::Op::close);
    untrack_handle(handle);
    if (::close(handle) != 0) return false;
    if (failed) errno = EIO;
    return !failed;
}

std::int64_t file_length(int handle) {
    if (seam_fails(fault::Op::tell)) return -1;
    struct stat st {};
    if (::fstat(handle, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// ---- the stream form ---------------------------------------------------------------------------------

// Unbuffered: every read and write goes to the file at the tracked position,
// so there is never pending output and a flush has nothing to write. A stream
// for reading only keeps the length its open saw: nothing here changes it.
struct Stream {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t length = 0;
    bool writable = false;
};

namespace {

// A program has one stream open at a time; that one lives here, and only a
// second one at once is allocated.
Stream spare_stream;
bool spare_stream_in_use = false;

Stream* new_stream() {
    if (!spare_stream_in_use) {
        spare_stream_in_use = true;
        spare_stream = Stream{};
        return &spare_stream;
    }
    return new (std::nothrow) Stream;
}

void delete_stream(Stream* s) {
    if (s == &spare_stream) spare_stream_in_use = false;
    else delete s;
}

}  // namespace

Stream* stream_open(std::string_view path, const char* mode, bool follow_link) {
    if (mode == nullptr) return nullptr;
    std::string_view m(mode);
    OpenMode open_mode;
    if (m == "rb") open_mode = OpenMode::read_only;
    else if (m == "r+b" || m == "rb+") open_mode = OpenMode::read_write;
    else {
        errno = EINVAL;
        return nullptr;
    }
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

int stream_seek(Stream* s, std::int64_t offset, int whence) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::seek)) return -1;
    std::int64_t base = 0;
    if (whence == seek_end && !s->writable) {
        base = s->length;
    } else if (whence == seek_end) {
        // The file may have changed since it was opened: ask the system.
        struct stat st {};
        if (::fstat(s->fd, &st) != 0) return -1;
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
    if (seam_fails(fault::Op::tell)) return -1;
    return s->position;
}

namespace {

// Whole items in, whole items out; the position moves by the bytes moved.
std::size_t stream_transfer(Direction direction, char* buffer, std::size_t size, std::size_t count, Stream* s) {
    if (s == nullptr) return 0;
    fault::Verdict verdict = fault::check(direction == Direction::in ? fault::Op::read : fault::Op::write);
    if (verdict == fault::Verdict::fail) {
        errno = EIO;
        return 0;
    }
    if (direction == Direction::out && !s->writable) {
        errno = EBADF;
        return 0;
    }
    if (size == 0 || count == 0) return 0;
    if (count > max_transfer / size) {
        errno = EINVAL;
        return 0;
    }
    std::size_t allowed = allowed_bytes(verdict, size * count);
    if (direction == Direction::out) allowed = inside_file(s->fd, s->position, allowed);
    long moved = transfer_all(direction, s->fd, buffer, allowed, &s->position);
    if (moved <= 0) return 0;
    s->position += moved;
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

int stream_flush(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::flush)) return -1;
    return 0;
}

int stream_sync(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::sync)) return -1;
    return ::fsync(s->fd) == 0 ? 0 : -1;
}

int stream_close(Stream* s) {
    if (s == nullptr) return -1;
    bool failed = seam_fails(fault::Op::close);
    int r = ::close(s->fd);
    delete_stream(s);
    if (r != 0) return -1;
    if (failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace dos
