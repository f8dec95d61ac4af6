// The host's file system as a file source: directories read through a
// descriptor of their own, names looked up and files opened without following
// links, never blocking on a FIFO or a device.
//
// State kept between calls (HostNames): the folders of the walk's way down,
// each held open, through which the names inside them are looked up and
// opened; the folder of the file in hand; the buffer paths are converted in;
// the buffer directories are read into.
#include "base/seam.h"
#include "host/host_names.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <ctime>
#include <new>

#include "host/file_source.h"
#include "host/host_io.h"

namespace dos::detail {

namespace {

// Folders alive now, those of the way down included.
std::atomic<std::size_t> live_folders{0};

}  // namespace

HostNames& host_names() {
    static HostNames names;
    return names;
}

const FolderRef* held_folder(std::string_view dir) {
    const HostNames& names = host_names();
    if (names.in_hand && names.in_hand->dir == dir) return &names.in_hand;
    for (auto f = names.chain.rbegin(); f != names.chain.rend(); ++f)
        if ((*f)->dir == dir) return &*f;
    return nullptr;
}

Located locate(const std::string& host) {
    Located at{AT_FDCWD, host.c_str()};
    std::size_t slash = host.rfind('/');
    std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
    std::string_view base = std::string_view(host).substr(dir_len);
    if (base.empty() || base == "." || base == "..") return at;
    const FolderRef* folder = held_folder(std::string_view(host).substr(0, dir_len));
    if (folder == nullptr) return at;
    at.dirfd = (*folder)->fd;
    at.name = host.c_str() + dir_len;
    return at;
}

bool base_is_hidden(std::string_view host) {
    std::size_t slash = host.rfind('/');
    std::string_view base = slash == std::string_view::npos ? host : host.substr(slash + 1);
    return !base.empty() && base[0] == '.' && base != "." && base != "..";
}

// O_NONBLOCK changes nothing for reading a regular file, so only a handle for
// writing has it cleared.
int open_checked(int dirfd, const char* name, OpenMode mode, bool follow, std::int64_t* length) {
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

}  // namespace dos::detail

namespace dos {

Folder::Folder(int fd_, std::string dir_) : fd(fd_), dir(std::move(dir_)) {
    detail::live_folders.fetch_add(1, std::memory_order_relaxed);
}

Folder::Folder(int fd_, std::string dir_, Ahead) : fd(fd_), dir(std::move(dir_)), counted(false) {}

Folder::~Folder() {
    if (fd >= 0) ::close(fd);
    if (counted) detail::live_folders.fetch_sub(1, std::memory_order_relaxed);
}

namespace detail {

FolderRef held_folder_of(std::string_view path) {
    std::string host;
    if (!host_path(path, host)) return nullptr;
    const std::size_t slash = host.rfind('/');
    const FolderRef* folder =
        detail::held_folder(std::string_view(host).substr(0, slash == std::string::npos ? 0 : slash + 1));
    return folder != nullptr ? *folder : nullptr;
}

void set_folder_in_hand(FolderRef folder) { detail::host_names().in_hand = std::move(folder); }

std::size_t folders_held_off_the_way_down() {
    const std::size_t live = detail::live_folders.load(std::memory_order_relaxed);
    const std::size_t chain = detail::host_names().chain.size();
    return live > chain ? live - chain : 0;
}

}  // namespace detail

namespace {

using namespace detail;

// The DOS bits of a host entry: directory or archive, and hidden for a name
// that begins with "." ("." and ".." are never hidden).
std::uint8_t dos_bits(bool directory, std::string_view name) {
    std::uint8_t a = directory ? attr_directory : attr_archive;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= attr_hidden;
    return a;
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

// Closes a directory descriptor unless it was kept.
struct DirectoryFd {
    int fd = -1;
    ~DirectoryFd() {
        if (fd >= 0) ::close(fd);
    }
    int keep() {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

// Puts the folder open in dir at the end of the way down; false (the
// descriptor closed) when memory runs out.
bool hold(DirectoryFd& dir, std::string path, std::vector<FolderRef>& chain, const FolderStamp& opened_as = {}) {
    try {
        auto folder = std::make_shared<Folder>(dir.fd, std::move(path));
        folder->opened_as = opened_as;
        dir.keep();
        chain.push_back(std::move(folder));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Opens the folder dir (ending in "/") below a folder on the way down, one
// component at a time, each relative to the one above it, never through a
// link: the way down then ends at it. -1 (errno set) when dir lies below no
// folder held, or a step is not a folder there.
int open_below_chain(std::string_view dir) {
    std::vector<FolderRef>& chain = host_names().chain;
    std::size_t above = chain.size();
    while (above > 0) {
        const std::string& held = chain[above - 1]->dir;
        if (held.size() < dir.size() && dir.substr(0, held.size()) == held) break;
        --above;
    }
    if (above == 0) {
        errno = ENOENT;
        return -1;
    }
    chain.resize(above);
    std::size_t at = chain.back()->dir.size();
    while (true) {
        const std::size_t end = dir.find('/', at);
        const std::string name(dir.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (name.empty() || name == "." || name == "..") {
            errno = ENOENT;
            return -1;
        }
        DirectoryFd step{::openat(chain.back()->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (step.fd < 0) return -1;
        if (end == std::string_view::npos || end + 1 == dir.size()) return step.keep();
        if (!hold(step, std::string(dir.substr(0, end + 1)), chain)) {
            errno = ENOMEM;
            return -1;
        }
        at = end + 1;
    }
}

// The folder that plain_file opened for the listed path before, when dir
// (opened, as the host resolves it now) still leads to that very folder
// (device and inode) and its times say that neither its entries nor its
// permission bits changed since: its descriptor, with the way down cut back
// to it. -1 for any other: the path's folder is opened afresh, as a folder
// swapped for a link, renamed over or made unreadable between two paths
// must be.
int held_again(std::string_view dir, const std::string& opened) {
    std::vector<FolderRef>& chain = host_names().chain;
    if (chain.empty() || chain.front()->dir != dir || chain.front()->opened_as.id.inode == 0) return -1;
    struct stat st {};
    if (::stat(opened.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    if (!(detail::stamp_of(st) == chain.front()->opened_as)) return -1;
    chain.resize(1);
    return chain.front()->fd;
}

constexpr std::size_t entries_buffer_size = 64 * 1024;

// Reads the whole directory behind fd into the sink, through buffer (made
// when there is none); false when reading failed or the sink had no room.
bool read_entries(int fd, const FileSource::EntrySink& sink, std::unique_ptr<char[]>& buffer) {
    constexpr std::size_t buffer_size = entries_buffer_size;
    if (!buffer) buffer.reset(new char[buffer_size]);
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
            if (!sink.wants(sink.context, name)) continue;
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
            if (!sink.take(sink.context, name, dos_bits(directory, name))) return false;
        }
    }
}

// Whether name, in the folder behind dirfd (AT_FDCWD: a path as the host
// resolves it from the current directory), is a regular file, a link in its
// last place not followed.
FileSource::Entry regular_file_at(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileSource::Entry::not_a_file;
    return S_ISREG(st.st_mode) ? FileSource::Entry::file : FileSource::Entry::not_a_file;
}

// A file or directory that a look-up found, with its DOS bits.
FileSource::Named found_as(bool directory, const std::string& path, std::string_view dir, std::uint8_t* attributes) {
    if (attributes != nullptr) *attributes = dos_bits(directory, std::string_view(path).substr(dir.size()));
    return directory ? FileSource::Named::directory : FileSource::Named::file;
}

class HostFiles final : public FileSource {
public:
    Listed list(const ListRequest& request, const EntrySink& sink) override {
        std::string opened = request.dir.empty() ? std::string(".") : std::string(request.dir);
        // A trailing "/" would make the open follow a link in the last place.
        if (request.not_through_link)
            while (opened.size() > 1 && opened.back() == '/') opened.pop_back();
        std::vector<FolderRef>& chain = host_names().chain;
        DirectoryFd dir;
        // A directory whose path is longer than the host takes is there,
        // but cannot be read by it.
        if (opened.size() >= PATH_MAX) return Listed::unreadable;
        if (request.not_through_link && !request.dir.empty()) {
            // A folder the walk found: opened step by step from the one above.
            dir.fd = open_below_chain(request.dir);
        } else {
            // Where a walk starts: the path resolved as the host resolves it.
            chain.clear();
            dir.fd = ::openat(AT_FDCWD, opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                            (request.not_through_link ? O_NOFOLLOW : 0));
        }
        // A folder held open for each level costs a descriptor: where none is
        // left the folder is there all the same, and cannot be read.
        if (dir.fd < 0)
            return errno == EACCES || errno == ENAMETOOLONG || errno == EMFILE || errno == ENFILE
                       ? Listed::unreadable
                       : Listed::no_directory;
        bool read_ahead = false;
        if (request.expected != nullptr || request.listed_ahead != nullptr || request.read_as != nullptr) {
            struct stat st {};
            if (::fstat(dir.fd, &st) != 0) return Listed::no_directory;
            if (request.expected != nullptr &&
                (st.st_dev != request.expected->device || st.st_ino != request.expected->inode))
                return Listed::no_directory;
            const FolderStamp now = detail::stamp_of(st);
            read_ahead = request.listed_ahead != nullptr && now == *request.listed_ahead;
            // The times before the entries, and only where they can tell a later change.
            if (request.read_as != nullptr) *request.read_as = detail::telling_stamp(now) ? now : FolderStamp{};
        }
        const int fd = dir.fd;
        if (!hold(dir, std::string(request.dir), chain)) return Listed::unreadable;
        // The very folder whose entries a worker read ahead: they serve.
        if (read_ahead) return Listed::read_ahead;
        if (!read_entries(fd, sink, host_names().entries)) return Listed::unreadable;
        return Listed::all;
    }

    // The directory opened where a walk starts, as list() opens it (so it
    // must be readable), held on the way down, and the name looked up in it.
    // The folder held for the path before serves again while the path leads
    // to it unchanged (held_again).
    Entry plain_file(const std::string& path, std::string_view dir) override {
        const std::string opened = dir.empty() ? std::string(".") : std::string(dir);
        if (opened.size() >= PATH_MAX) return Entry::not_a_file;
        int fd = held_again(dir, opened);
        if (fd < 0) {
            std::vector<FolderRef>& chain = host_names().chain;
            chain.clear();
            DirectoryFd folder;
            folder.fd = ::openat(AT_FDCWD, opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder.fd < 0) return Entry::not_a_file;
            FolderStamp stamp;
            if (struct stat st {}; ::fstat(folder.fd, &st) == 0) stamp = detail::stamp_of(st);
            if (!detail::telling_stamp(stamp)) stamp = FolderStamp{};
            fd = folder.fd;
            if (!hold(folder, std::string(dir), chain, stamp)) return Entry::not_a_file;
        }
        const std::string_view name = std::string_view(path).substr(dir.size());
        if (name.empty() || name.find('\\') != std::string_view::npos) return Entry::not_a_file;
        return regular_file_at(fd, path.c_str() + dir.size());
    }

    // A path longer than the host takes is still found, so that the file is
    // said as one that cannot be opened, the directory as one that cannot be read.
    Named look_up(const std::string& path, std::string_view dir, std::uint8_t* attributes) override {
        // A typed path: resolved from the current directory, so the way down
        // of a walk before it no longer serves.
        host_names().chain.clear();
        struct stat st {};
        int found = ::stat(path.c_str(), &st);
        if (found != 0 && errno == ENAMETOOLONG) found = stat_in_pieces(path, st);
        if (found != 0) {
            if (errno == EACCES) return Named::inaccessible;
            if (errno != ENOENT) return Named::no_directory;
            // No such name: in a directory that is there, or in none.
            struct stat ds {};
            const std::string d = dir.empty() ? std::string(".") : std::string(dir);
            if (::stat(d.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return Named::no_directory;
            return Named::no_such_name;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Named::other;
        return found_as(S_ISDIR(st.st_mode), path, dir, attributes);
    }

    Entry typed_plain_file(const std::string& path) override { return regular_file_at(AT_FDCWD, path.c_str()); }

    // As look_up gives a file, the way down of a walk before it given up too.
    Named found_file(const std::string& path, std::string_view dir, std::uint8_t* attributes) override {
        host_names().chain.clear();
        return found_as(false, path, dir, attributes);
    }

    int open(const std::string& path, OpenMode mode, bool follow_link, std::int64_t* length) override {
        Located at = locate(path);
        return open_checked(at.dirfd, at.name, mode, follow_link, length);
    }

    int pin(const std::string& path) override { return host_pin(path); }

    DirectoryKind identity(const std::string& path, DirectoryId& out, bool follow_link) override {
        return host_directory_identity(path, out, follow_link);
    }

    bool searchable_directory(const std::string& path) override { return host_searchable_directory(path); }

    bool special_file(const std::string& path) override { return host_special_file(path); }
};

}  // namespace

namespace detail {

FolderStamp stamp_of(const struct stat& st) {
    FolderStamp stamp;
    stamp.id.device = st.st_dev;
    stamp.id.inode = st.st_ino;
    stamp.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

bool telling_stamp(const FolderStamp& stamp) {
    // A time stamp moves by the clock's coarse ticks (at most 10 ms): a change
    // within the tick of the one before would not move it. A folder changed
    // in the last 20 ms cannot be told from one changed again since.
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    return now_ns - std::max(stamp.modified_ns, stamp.changed_ns) >= 20000000;
}

bool read_folder_ahead(const Folder& parent, const std::string& name, const FileSource::EntrySink& sink,
                       FolderStamp& stamp, FolderRef* opened) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    DirectoryFd dir{::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) return false;
    // The times before the entries: a change while they are read moves them.
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) return false;
    stamp = stamp_of(st);
    if (!telling_stamp(stamp)) return false;
    // One buffer per thread, kept for the run as the walk's own is.
    thread_local std::unique_ptr<char[]> buffer;
    if (!read_entries(dir.fd, sink, buffer)) return false;
    if (opened != nullptr) {
        *opened = std::make_shared<const Folder>(dir.fd, parent.dir + name + "/", Folder::Ahead{});
        dir.keep();
    }
    return true;
}

}  // namespace detail

FileSource& host_files() {
    static HostFiles files;
    return files;
}

}  // namespace dos
