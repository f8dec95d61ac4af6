// Loaded into a program (LD_PRELOAD) to stand for a file system that cannot
// map files: every shared, writable mapping of a file fails with ENODEV, as
// mmap fails there, so the program's writes into host files take the path
// of the plain write. Other mappings (the C library's own) pass through.
// Each refusal adds a line to the file NO_SHARED_MAPS_LOG names, so that a
// test can tell that the writes did take the other path.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstddef>

namespace {

using Map = void* (*)(void*, std::size_t, int, int, int, off_t);

void* mapped(const char* name, void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && (flags & MAP_SHARED) != 0 && (prot & PROT_WRITE) != 0) {
        if (const char* log = std::getenv("NO_SHARED_MAPS_LOG"); log != nullptr) {
            const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                if (::write(out, "refused\n", 8) != 8) {}
                ::close(out);
            }
        }
        errno = ENODEV;
        return MAP_FAILED;
    }
    const auto real = reinterpret_cast<Map>(::dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return MAP_FAILED;
    }
    return real(addr, length, prot, flags, fd, offset);
}

}  // namespace

extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    return mapped("mmap", addr, length, prot, flags, fd, offset);
}

extern "C" void* mmap64(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    return mapped("mmap64", addr, length, prot, flags, fd, offset);
}
