// The byte readers containers are opened over: a host file read with pread
// (every read through the fault seam), bytes held in memory, and the unnamed
// temporary file an archive entry is decoded into when it is wanted whole.
#include "base/seam.h"
#include "host/host_io.h"
#include "host/host_names.h"
#include "host/temporary_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/byte_reader.h"

namespace dos {
namespace {

using detail::seam_fails;

// A descriptor owned: closed when its owner goes, also when an allocation
// fails before a reader could take it.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A descriptor of the host, read at offsets; its length is the one the open
// saw, since nothing here changes it.
class HostReader final : public ByteReader {
public:
    // Takes the descriptor only once the reader is made: when its memory
    // cannot be had, the caller's owner still closes it.
    HostReader(OwnedFd&& fd, std::int64_t length) : fd_(std::move(fd)), length_(length) {}
    HostReader(const HostReader&) = delete;
    HostReader& operator=(const HostReader&) = delete;
    ~HostReader() override {
        // A failed close still releases the descriptor; nothing was written.
        (void)seam_fails(fault::Op::close);
    }

    std::int64_t size() const override { return length_; }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        const fault::Verdict verdict = fault::check(fault::Op::read);
        if (verdict == fault::Verdict::fail) {
            errno = EIO;
            return -1;
        }
        count = detail::allowed_bytes(verdict, count);
        auto* bytes = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(fd_.get(), bytes + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<long>(done);
    }

    bool reads_host_file(int fd) const override {
        struct stat mine {}, theirs {};
        return ::fstat(fd_.get(), &mine) == 0 && ::fstat(fd, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
               mine.st_ino == theirs.st_ino;
    }

private:
    OwnedFd fd_;
    std::int64_t length_;
};

class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (offset >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, n);
        return static_cast<long>(n);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// An unnamed file in the host's temporary folder: O_TMPFILE where the file
// system has it, else a named one removed at once, so that nothing is left
// behind whichever way the run ends.
int open_unnamed_temporary() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/cih-entry-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) return -1;
    ::unlink(name.c_str());
    return named;
}

}  // namespace

std::unique_ptr<ByteReader> open_host_reader(const std::string& host_path, bool follow_link) {
    if (seam_fails(fault::Op::open)) return nullptr;
    std::int64_t length = 0;
    // An image or archive the walk found is opened in the folder it was found in.
    const detail::Located at = detail::locate(host_path);
    OwnedFd fd(detail::open_checked(at.dirfd, at.name, OpenMode::read_only, follow_link, &length));
    if (fd.get() < 0) return nullptr;
    return std::make_unique<HostReader>(std::move(fd), length);
}

std::unique_ptr<ByteReader> reader_over_descriptor(int fd) {
    if (seam_fails(fault::Op::open)) return nullptr;
    OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return nullptr;
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    return std::make_unique<HostReader>(std::move(copy), static_cast<std::int64_t>(st.st_size));
}

std::unique_ptr<ByteReader> memory_reader(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MemoryReader>(std::move(bytes));
}

namespace detail {

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) {
        (void)seam_fails(fault::Op::close);
        ::close(fd_);
    }
}

bool TemporaryFile::open() {
    if (seam_fails(fault::Op::open)) return false;
    fd_ = open_unnamed_temporary();
    return fd_ >= 0;
}

bool TemporaryFile::append(const void* buffer, std::size_t count) {
    if (!write_whole_at(fd_, buffer, count, static_cast<std::uint64_t>(length_))) return false;
    length_ += static_cast<std::int64_t>(count);
    return true;
}

std::unique_ptr<ByteReader> TemporaryFile::into_reader() {
    OwnedFd fd(std::exchange(fd_, -1));
    return std::make_unique<HostReader>(std::move(fd), length_);
}

}  // namespace detail
}  // namespace dos
