// A file's content, mode and times, and fixed old times to compare them against.
#include "file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

FileState file_state(const std::string& path) {
    FileState s;
    struct stat st {};
    // A path that lstat cannot look at, such as one that is not there, gives the default state
    // with exists false and no exception, so a test can compare a file that has gone.
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode & 07777;
    s.atime_sec = st.st_atim.tv_sec;
    s.atime_nsec = st.st_atim.tv_nsec;
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    // Folders, links and devices keep their mode and times here but have empty bytes.
    if (!S_ISREG(st.st_mode)) return s;
    // Linux grants O_NOATIME only to the file's owner or a privileged process; for others the open
    // fails and this throws.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.bytes.insert(s.bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return s;
}

void set_old_times(const std::string& path) {
    timespec t[2];
    // The access time is set older than the modification time, the case in which relatime lets a
    // read move it.
    t[0].tv_sec = 946684800;  // 2000-01-01
    t[0].tv_nsec = 123456789;
    t[1].tv_sec = 978307200;  // 2001-01-01
    t[1].tv_nsec = 987654321;
    // The change time cannot be set this way: the kernel moves it to the present, so take the
    // state to compare against after this call.
    if (::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
}

bool same_times(const FileState& a, const FileState& b) {
    return a.atime_sec == b.atime_sec && a.atime_nsec == b.atime_nsec && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec;
}

bool same_ctime(const FileState& a, const FileState& b) {
    return a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

}  // namespace testsupport
