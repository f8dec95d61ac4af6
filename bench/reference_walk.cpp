// bench_reference_walk [--all] [--hidden] [--sort] [--threads=N] DIR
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
// --threads=N spreads the same work over N threads: the directories wait on
// one shared stack, and each thread takes one, lists it, tests its files and
// puts its subdirectories on the stack (no order is kept; the counts are the
// same). Without it, or with 1, one thread walks depth first.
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
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pe/infection_layout.h"
#include "pe/pe_image.h"

namespace {

struct Settings {
    bool all = false;
    bool hidden = false;
    bool sort = false;
};

struct Counts {
    std::uint64_t dirs = 0, files = 0, opened = 0, pe = 0, infected = 0, unreadable = 0;
    void add(const Counts& o) {
        dirs += o.dirs;
        files += o.files;
        opened += o.opened;
        pe += o.pe;
        infected += o.infected;
        unreadable += o.unreadable;
    }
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

// Lists the open directory dirfd, tests its files and gives the names of
// its subdirectories; leaves dirfd open.
void list_and_test(int dirfd, const Settings& settings, Counts& counts, std::vector<std::string>& subdirs) {
    ++counts.dirs;
    subdirs.clear();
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
}

// Walks the open directory dirfd and everything below it; closes dirfd.
void walk(int dirfd, const Settings& settings, Counts& counts) {
    std::vector<std::string> subdirs;
    list_and_test(dirfd, settings, counts, subdirs);
    for (const std::string& sub : subdirs) {
        const int fd = ::openat(dirfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) walk(fd, settings, counts);
        else ++counts.unreadable;
    }
    ::close(dirfd);
}

// The same work over several threads: the paths of the directories still to
// walk on one stack; the walk ends when the stack is empty and no thread is
// in a directory (which could still add to it).
class SharedStack {
public:
    explicit SharedStack(std::string root) { stack_.push_back(std::move(root)); }

    // The next directory, or false when the walk is over.
    bool take(std::string& path) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !stack_.empty() || busy_ == 0; });
        if (stack_.empty()) return false;
        path = std::move(stack_.back());
        stack_.pop_back();
        ++busy_;
        return true;
    }
    // The directory taken last is done; its subdirectories wait on the stack.
    void done(const std::string& parent, const std::vector<std::string>& subdirs) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack_.push_back(parent + "/" + *it);
            --busy_;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> stack_;
    unsigned busy_ = 0;
};

void walk_in_threads(const char* root, unsigned threads, const Settings& settings, Counts& total) {
    SharedStack stack{std::string(root)};
    std::vector<Counts> counts(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&stack, &settings, &mine = counts[t]] {
            std::string path;
            std::vector<std::string> subdirs;
            while (stack.take(path)) {
                subdirs.clear();
                const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    list_and_test(fd, settings, mine, subdirs);
                    ::close(fd);
                } else {
                    ++mine.unreadable;
                }
                stack.done(path, subdirs);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    for (const Counts& c : counts) total.add(c);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const char* root = nullptr;
    bool bad = false;
    unsigned threads = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) {
            const char* first = a.c_str() + 10;
            const char* last = a.c_str() + a.size();
            const auto [end, ec] = std::from_chars(first, last, threads);
            bad = bad || ec != std::errc{} || end != last || threads == 0 || threads > 1024;
        } else if (a == "--all") settings.all = true;
        else if (a == "--hidden") settings.hidden = true;
        else if (a == "--sort") settings.sort = true;
        else if (root == nullptr && !a.empty() && a[0] != '-') root = argv[i];
        else bad = true;
    }
    if (root == nullptr || bad) {
        std::fputs("usage: bench_reference_walk [--all] [--hidden] [--sort] [--threads=N] DIR\n", stderr);
        return 2;
    }
    for (std::size_t i = 0; i < sequences.size(); ++i) cih::unmask_entry_sequence(i, sequences[i]);
    const int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "bench_reference_walk: cannot open %s: %s\n", root, std::strerror(errno));
        return 1;
    }
    Counts counts;
    if (threads > 1) {
        ::close(fd);
        // The threads open every directory without following a link: the
        // root is taken as the host resolves it.
        char* resolved = ::realpath(root, nullptr);
        walk_in_threads(resolved != nullptr ? resolved : root, threads, settings, counts);
        std::free(resolved);
    } else {
        walk(fd, settings, counts);
    }
    for (auto& seq : sequences) cih::wipe_sequence(seq);
    std::printf("dirs %llu files %llu opened %llu pe %llu infected %llu unreadable %llu\n",
                static_cast<unsigned long long>(counts.dirs), static_cast<unsigned long long>(counts.files),
                static_cast<unsigned long long>(counts.opened), static_cast<unsigned long long>(counts.pe),
                static_cast<unsigned long long>(counts.infected), static_cast<unsigned long long>(counts.unreadable));
    return 0;
}
