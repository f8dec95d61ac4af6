// Writes into the host's files, through a mapping of their pages (see below).
#include "host/host_io.h"

#include <fcntl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <limits>


namespace dos::detail {

// ---- writes into the host's files ---------------------------------------------------------------
//
// The bytes go through a shared mapping of the pages of the file that hold
// them, as the file is at the length check: a store through a mapping never
// makes a file longer, so a file cut short between that check and the copy
// stays as short as it was cut (a page it no longer has raises SIGBUS, caught
// around the copy and said as a short write). A file system that cannot map
// the file gets the bytes by pwrite; there a file cut short between the check
// and the write can still grow back. The sync after the writes (fsync) takes
// the mapped pages to the disk once they are unmapped; no msync here, which
// would take the error of a failed write-back that the sync must report.

namespace {

// The copy in progress on this thread, the place a SIGBUS returns to
// (volatile: the handler reads it, the compiler does not see that).
thread_local sigjmp_buf* volatile t_copy_guard = nullptr;
// The action for SIGBUS before the copy took it over.
struct sigaction g_bus_before {};

}  // namespace

extern "C" void dos_mapped_copy_fault(int sig) {
    if (t_copy_guard != nullptr) siglongjmp(*t_copy_guard, 1);
    // Not a fault of a copy: the access faults again under the action that was there.
    ::sigaction(sig, &g_bus_before, nullptr);
}

namespace {

enum class Copy { done, not_begun, cut_short };

// Copies count bytes into a mapping of a file: cut_short when the file lost
// a page of them meanwhile (any of them that the file still has may then have
// changed), not_begun when the fault could not be made catchable.
Copy guarded_copy(char* to, const char* from, std::size_t count) {
    struct sigaction catcher {};
    catcher.sa_handler = dos_mapped_copy_fault;
    sigemptyset(&catcher.sa_mask);
    if (::sigaction(SIGBUS, &catcher, &g_bus_before) != 0) return Copy::not_begun;
    sigjmp_buf guard;
    volatile bool copied = false;
    if (sigsetjmp(guard, 1) == 0) {
        t_copy_guard = &guard;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(to, from, count);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        copied = true;
    }
    t_copy_guard = nullptr;
    ::sigaction(SIGBUS, &g_bus_before, nullptr);
    return copied ? Copy::done : Copy::cut_short;
}

}  // namespace

// Writes up to count bytes at *at (the descriptor's own position when at is
// null) and gives the bytes written, fewer on a failure, or -1 when nothing
// was written; the first bytes given are the only ones that may have changed,
// but for a copy the file was cut short under: -1, and *uncertain set (any of
// the bytes may have changed where the file still has them). The seam's check
// comes after the length check and the mapping, right before the bytes move.
long host_write(int fd, const char* p, std::size_t count, const std::int64_t* at, bool* uncertain) {
    const std::int64_t position = at != nullptr ? *at : static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR));
    const std::size_t inside = inside_file(fd, position, std::min(count, max_transfer));
    const long page = ::sysconf(_SC_PAGESIZE);
    void* map = MAP_FAILED;
    std::size_t lead = 0;
    if (inside > 0 && at != nullptr && page > 0) {
        lead = static_cast<std::size_t>(position % page);
        map = ::mmap(nullptr, lead + inside, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(position) - static_cast<off_t>(lead));
    }
    const fault::Verdict verdict = fault::check(fault::Op::write);
    long moved = -1;
    if (verdict == fault::Verdict::fail) {
        errno = EIO;
    } else if (map == MAP_FAILED) {
        moved = transfer_all(Direction::out, fd, const_cast<char*>(p), std::min(allowed_bytes(verdict, count), inside), at);
    } else {
        const std::size_t allowed = std::min(allowed_bytes(verdict, count), inside);
        const Copy copy = guarded_copy(static_cast<char*>(map) + lead, p, allowed);
        if (copy == Copy::done) moved = static_cast<long>(allowed);
        else errno = EIO;
        if (copy == Copy::cut_short && uncertain != nullptr) *uncertain = true;
    }
    if (map != MAP_FAILED) ::munmap(map, lead + inside);
    return moved;
}

bool write_whole_at(int fd, const void* bytes, std::size_t count, std::uint64_t position) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const fault::Verdict verdict = fault::check(fault::Op::write);
        if (verdict == fault::Verdict::fail) {
            errno = EIO;
            return false;
        }
        const std::size_t now = std::max<std::size_t>(allowed_bytes(verdict, count), 1);
        const ssize_t put = ::pwrite(fd, p, now, static_cast<off_t>(position));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        p += put;
        position += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace dos::detail
