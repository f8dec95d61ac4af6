// bench_reference_walk [--all] [--hidden] [--sort] DIR
//
// The least work a sweep for the virus needs, as a floor to measure the tools
// against: read each directory once with getdents64 and take the entry types
// it gives (no stat per entry), open each candidate file relative to its
// directory without following links and without touching its access time,
// read the 64-byte MZ header, the 136-byte PE block at e_lfanew and 16 bytes
// at the entry point, and close. Folders and files with dot names are skipped
// (both tools leave hidden folders alone) unless --hidden is given; without
// --all only names ending in ".exe" in any letter case are opened. --sort
// orders each directory's names in byte order before use, as the tools do.
//
// It prints one line: dirs, files seen, files opened, PE files, infected.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/infection_layout.h"
#include "common/pe_image.h"

namespace {

struct Settings {
    bool all = false;
    bool hidden = false;
    bool sort = false;
};

struct Counts {
    std::uint64_t dirs = 0, files = 0, opened = 0, pe = 0, infected = 0, unreadable = 0;
};

constexpr std::size_t compare_size = 16;
std::array<cih::EntrySequence, cih::entry_sequence_count> sequences;

bool exe_name(const char* name, std::size_t len) {
    if (len < 4 || name[len - 4] != '.') return false;
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(name[len - 3]) == 'e' && lower(name[len - 2]) == 'x' && lower(name[len - 1]) == 'e';
}

bool full_read(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t at) {
    return ::pread(fd, buffer, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

void check_file(int dirfd, const char* name, Counts& counts) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOATIME | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EPERM) fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ++counts.opened;
    std::uint8_t mz[pe::mz_header_size];
    std::uint8_t block[pe::pe_block_size];
    std::uint8_t entry[compare_size];
    if (full_read(fd, mz, sizeof mz, 0) && (mz[0] == 'M' || mz[1] == 'M') && (mz[0] == 'Z' || mz[1] == 'Z')) {
        const std::uint32_t lfanew = pe::get_u32(mz + pe::e_lfanew_offset);
        if (lfanew != 0 && full_read(fd, block, sizeof block, lfanew) && block[0] == 'P' && block[1] == 'E') {
            ++counts.pe;
            const std::uint32_t entry_point = pe::get_u32(block + pe::block_address_of_entry_point);
            if (entry_point < pe::get_u32(block + pe::block_size_of_headers) &&
                full_read(fd, entry, sizeof entry, entry_point)) {
                for (const auto& seq : sequences) {
                    if (std::memcmp(entry, seq.data(), compare_size) == 0) {
                        ++counts.infected;
                        break;
                    }
                }
            }
        }
    }
    ::close(fd);
}

// Walks the open directory dirfd and everything below it; closes dirfd.
void walk(int dirfd, const Settings& settings, Counts& counts) {
    ++counts.dirs;
    std::vector<std::string> subdirs;
    std::vector<std::string> files;  // only with --sort
    alignas(struct dirent64) static thread_local char buffer[64 * 1024];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dirfd, buffer, sizeof buffer);
        if (n < 0) ++counts.unreadable;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // glibc's dirent64 has the layout of the kernel's getdents64 record.
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (name[0] == '.' && !settings.hidden) continue;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                subdirs.emplace_back(name);
            } else if (type == DT_REG) {
                ++counts.files;
                if (!settings.all && !exe_name(name, std::strlen(name))) continue;
                if (settings.sort) files.emplace_back(name);
                else check_file(dirfd, name, counts);
            }
        }
    }
    if (settings.sort) {
        std::sort(files.begin(), files.end());
        std::sort(subdirs.begin(), subdirs.end());
        for (const std::string& f : files) check_file(dirfd, f.c_str(), counts);
    }
    for (const std::string& sub : subdirs) {
        const int fd = ::openat(dirfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) walk(fd, settings, counts);
        else ++counts.unreadable;
    }
    ::close(dirfd);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const char* root = nullptr;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--all") settings.all = true;
        else if (a == "--hidden") settings.hidden = true;
        else if (a == "--sort") settings.sort = true;
        else if (root == nullptr && !a.empty() && a[0] != '-') root = argv[i];
        else bad = true;
    }
    if (root == nullptr || bad) {
        std::fputs("usage: bench_reference_walk [--all] [--hidden] [--sort] DIR\n", stderr);
        return 2;
    }
    for (std::size_t i = 0; i < sequences.size(); ++i) cih::unmask_entry_sequence(i, sequences[i]);
    const int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "bench_reference_walk: cannot open %s: %s\n", root, std::strerror(errno));
        return 1;
    }
    Counts counts;
    walk(fd, settings, counts);
    for (auto& seq : sequences) cih::wipe_sequence(seq);
    std::printf("dirs %llu files %llu opened %llu pe %llu infected %llu unreadable %llu\n",
                static_cast<unsigned long long>(counts.dirs), static_cast<unsigned long long>(counts.files),
                static_cast<unsigned long long>(counts.opened), static_cast<unsigned long long>(counts.pe),
                static_cast<unsigned long long>(counts.infected), static_cast<unsigned long long>(counts.unreadable));
    return 0;
}
