// Reading a list of paths through the seam: the open and every read ask it.
// State kept between calls: the list's descriptor and what was read ahead.
#include "dos/path_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos/dos_internal.h"

namespace dos {

using detail::seam_fails;

PathList::~PathList() {
    if (own_fd_ && fd_ >= 0) ::close(fd_);
}

bool PathList::open(std::string_view file, bool null_separated) {
    separator_ = null_separated ? '\0' : '\n';
    if (seam_fails(fault::Op::open)) return false;
    if (file == "-") {
        fd_ = 0;
        own_fd_ = false;
        return true;
    }
    std::string host;
    if (!host_path(file, host)) {
        errno = ENOENT;
        return false;
    }
    // A list may be a FIFO (a process substitution): only a directory is refused.
    fd_ = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        errno = EISDIR;
        return false;
    }
    own_fd_ = true;
    return true;
}

// Reads the next piece of the list onto what is left of the buffer.
bool PathList::fill() {
    if (ended_ || failed_) return false;
    buffer_.erase(0, at_);
    at_ = 0;
    constexpr std::size_t piece = 64 * 1024;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + piece);
    ssize_t got = -1;
    if (seam_fails(fault::Op::read)) {
        got = -1;
    } else {
        do got = ::read(fd_, buffer_.data() + had, piece);
        while (got < 0 && errno == EINTR);
    }
    buffer_.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) {
        failed_ = true;
        read_error_ = errno;
    }
    if (got == 0) ended_ = true;
    return got > 0;
}

bool PathList::line_is_a_path(std::string& path) {
    if (separator_ != '\n') return true;
    ++line_;
    if (path.find('\0') != std::string::npos) {
        nul_line_ = line_;
        ended_ = true;
        return false;
    }
    if (!path.empty() && path.back() == '\r') path.pop_back();
    return true;
}

bool PathList::next(std::string& path) {
    if (fd_ < 0 || nul_line_ != 0) return false;
    while (true) {
        const std::size_t end = buffer_.find(separator_, at_);
        if (end != std::string::npos) {
            path.assign(buffer_, at_, end - at_);
            at_ = end + 1;
            if (!line_is_a_path(path)) return false;
            if (!path.empty()) return true;
            continue;
        }
        if (!fill()) {
            // The last path need not end in a separator.
            if (failed_ || at_ >= buffer_.size()) return false;
            path.assign(buffer_, at_, std::string::npos);
            at_ = buffer_.size();
            return line_is_a_path(path) && !path.empty();
        }
    }
}

std::string PathList::problem() const {
    if (nul_line_ != 0)
        return "line " + std::to_string(nul_line_) + " holds a NUL byte (a list of NUL-separated paths needs --null)";
    return std::strerror(read_error_ != 0 ? read_error_ : EIO);
}

}  // namespace dos
