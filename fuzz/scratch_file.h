// A real file for fuzz targets that read their input the way the programs do,
// through the platform layer: one per process, in /dev/shm where it can be
// (else /tmp), its contents replaced by each input and removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzsupport {

inline std::string scratch_path() {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/cih-fuzz-" + std::to_string(::getpid()) + ".exe";
}

inline const std::string& scratch() {
    static const std::string path = [] {
        std::string p = scratch_path();
        std::atexit([] { std::remove(scratch_path().c_str()); });
        return p;
    }();
    return path;
}

inline int scratch_fd() {
    static const int fd = ::open(scratch().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd;
}

// Makes the scratch file hold exactly these bytes.
inline bool write_scratch(const std::uint8_t* data, std::size_t size) {
    const int fd = scratch_fd();
    return fd >= 0 && ::ftruncate(fd, 0) == 0 &&
           (size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
}

// True when the scratch file still holds exactly these bytes.
inline bool scratch_holds(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> back;
    back.resize(size + 1);
    return ::pread(scratch_fd(), back.data(), back.size(), 0) == static_cast<ssize_t>(size) &&
           std::memcmp(back.data(), data, size) == 0;
}

}  // namespace fuzzsupport
