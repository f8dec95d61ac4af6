// Writing a file inside a raw disk image where its bytes lie (see
// image_writes.h), and the test that the image is not in use.
#include "image_writes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "dos_internal.h"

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

// Moves all count bytes to the image at offset; false when a write fails or
// moves nothing.
bool write_all(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        bytes += put;
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// The image last opened for writing, kept open for the next file of the
// same image: a cleaning run opens every file of an image for writing, and
// an open of the image's path for each costs more than the rest of it.
struct KeptImage {
    std::string host;
    bool follow_link = false;
    int fd = -1;
};

KeptImage& kept_image() {
    static auto* kept = new KeptImage;  // never destroyed: its descriptor lives to the end
    return *kept;
}

// A descriptor of the image for reading and writing, or -1 with errno: the
// one kept when it is of the file the container reads, else a new one.
int writable_image(const ImageWriter::Target& target) {
    KeptImage& kept = kept_image();
    if (kept.fd >= 0 && kept.host == target.image_host && kept.follow_link == target.follow_link &&
        target.container->reads_host_file(kept.fd))
        return ::fcntl(kept.fd, F_DUPFD_CLOEXEC, 0);
    const int fd = open_checked(AT_FDCWD, target.image_host.c_str(), OpenMode::read_write, target.follow_link);
    if (fd < 0) return -1;
    if (kept.fd >= 0) ::close(kept.fd);
    kept.fd = -1;
    try {
        kept.host = target.image_host;
        kept.follow_link = target.follow_link;
        kept.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // none kept when this fails
    } catch (const std::bad_alloc&) {
    }
    return fd;
}

std::unique_ptr<ImageWriter> refuse(std::string& why_not, const char* why) {
    why_not = why;
    errno = EROFS;
    return nullptr;
}

}  // namespace

ImageWriter::ImageWriter(Target target, int fd, std::vector<Run> runs)
    : target_(std::move(target)), fd_(fd), runs_(std::move(runs)) {}

ImageWriter::~ImageWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ImageWriter> ImageWriter::open(const Target& target, std::string& why_not) {
    std::vector<Run> runs;
    if (!target.container->plain_runs(target.volume, target.path, runs, why_not)) {
        errno = EROFS;
        return nullptr;
    }
    if (seam_fails(fault::Op::open)) return nullptr;
    const int fd = writable_image(target);
    if (fd < 0) {
        if (errno != EACCES && errno != EROFS && errno != EPERM && errno != ETXTBSY) return nullptr;
        return refuse(why_not, "the image file cannot be written");
    }
    // The file opened is the one the places were read from, not one put in
    // its name since.
    if (!target.container->reads_host_file(fd)) {
        ::close(fd);
        return refuse(why_not, "the image file changed since it was read");
    }
    // Listing the other processes' descriptors is one question of the seam.
    const char* busy = seam_fails(fault::Op::find_first) ? "whether the image is in use cannot be told" : in_use(fd);
    if (busy != nullptr) {
        ::close(fd);
        return refuse(why_not, busy);
    }
    try {
        return std::unique_ptr<ImageWriter>(new ImageWriter(target, fd, std::move(runs)));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
}

long ImageWriter::write_at(std::int64_t position, const void* buffer, std::size_t count) {
    if (position < 0 || position >= target_.length || count == 0) return 0;
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), target_.length - position));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const auto from = static_cast<std::uint64_t>(position);
    std::size_t done = 0;
    errno = EIO;  // unless a write says otherwise
    for (const Run& run : runs_) {
        const std::uint64_t at = from + done;
        if (done == count) break;
        if (at < run.file_offset || at >= run.file_offset + run.length) continue;
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, run.file_offset + run.length - at));
        const bool put = write_all(fd_, run.image_offset + (at - run.file_offset), bytes + done, piece);
        // What may have reached the image is compared at the sync, also a
        // piece that failed part of the way.
        remember(at, bytes + done, piece);
        target_.container->bytes_changed(run.image_offset + (at - run.file_offset), piece);
        if (!put) break;
        done += piece;
    }
    if (done == 0) return -1;
    return static_cast<long>(done);
}

void ImageWriter::remember(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    // An earlier write over the same bytes now expects these.
    for (Written& w : written_) {
        const std::uint64_t begin = std::max(offset, w.offset);
        const std::uint64_t end = std::min(offset + count, w.offset + w.bytes.size());
        if (begin < end) std::memcpy(w.bytes.data() + (begin - w.offset), bytes + (begin - offset), end - begin);
    }
    try {
        written_.push_back(Written{offset, std::vector<std::uint8_t>(bytes, bytes + count)});
    } catch (const std::bad_alloc&) {
        // Bytes that cannot be compared would be a cleaning taken on trust.
        lost_track_ = true;
    }
}

bool ImageWriter::sync() {
    if (::fsync(fd_) != 0) return false;
    bool same = false;
    try {
        same = !lost_track_ && reads_as_written();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (!same) {
        if (errno == 0) errno = EIO;
        return false;
    }
    written_.clear();
    return true;
}

bool ImageWriter::reads_as_written() {
    if (written_.empty()) return true;
    errno = 0;
    std::uint64_t record = 0;
    if (!target_.container->record_of(target_.volume, target_.path, record)) return false;
    std::unique_ptr<Container> fresh = open_image(open_host_reader(target_.image_host, target_.follow_link),
                                                  target_.image_host);
    if (!fresh) return false;
    std::unique_ptr<ByteReader> file = fresh->open_record(target_.volume, record);
    if (!file || file->size() != target_.length) return false;
    std::vector<std::uint8_t> now;
    for (const Written& w : written_) {
        now.resize(w.bytes.size());
        const long got = file->read_at(w.offset, now.data(), now.size());
        if (got != static_cast<long>(now.size()) || now != w.bytes) {
            errno = EIO;
            return false;
        }
    }
    return true;
}

}  // namespace dos::detail
