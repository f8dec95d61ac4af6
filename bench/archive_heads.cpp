// bench_archive_heads ARCHIVE [DIR]
//
// The cost of reading an archive as a walk does: each folder listed, then the
// head (at most Container::head_cap bytes) of each of its files read in sorted
// name order. With DIR, the same reads from the tree on disk the archive was
// made from, as a floor. Prints the seconds and the files and bytes read for
// each; it measures and asserts nothing.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "containers/container.h"

namespace {

struct Totals {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

using Names = std::vector<std::pair<std::string, bool>>;  // name, directory

Names listed(dos::Container& archive, const std::string& dir) {
    Names names;
    dos::Container::EntrySink sink;
    sink.context = &names;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, const dos::EntryInfo& info) {
        static_cast<Names*>(context)->emplace_back(std::string(name), info.directory);
        return true;
    };
    archive.list(0, dir, sink);
    std::sort(names.begin(), names.end());
    return names;
}

void walk_archive(dos::Container& archive, const std::string& dir, Totals& totals) {
    const Names names = listed(archive, dir);
    std::vector<char> buffer(dos::Container::head_cap);
    for (const auto& [name, directory] : names) {
        if (directory) continue;
        auto reader = archive.open(0, dir + "/" + name, false);
        if (reader == nullptr) continue;
        const long got = reader->read_at(0, buffer.data(), buffer.size());
        ++totals.files;
        totals.bytes += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    }
    for (const auto& [name, directory] : names)
        if (directory) walk_archive(archive, dir.empty() ? name : dir + "/" + name, totals);
}

void walk_disk(const std::string& dir, Totals& totals) {
    Names names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name, e->d_type == DT_DIR);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<char> buffer(dos::Container::head_cap);
    for (const auto& [name, directory] : names) {
        if (directory) continue;
        const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        ::close(fd);
        ++totals.files;
        totals.bytes += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    }
    for (const auto& [name, directory] : names)
        if (directory) walk_disk(dir + "/" + name, totals);
}

template <typename Walk>
void timed(const char* what, Walk walk) {
    const auto start = std::chrono::steady_clock::now();
    Totals totals;
    walk(totals);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%-8s %8.3f s  %zu files  %llu bytes\n", what, took.count(), totals.files,
                static_cast<unsigned long long>(totals.bytes));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_archive_heads ARCHIVE [DIR]\n");
        return 2;
    }
    timed("archive", [&](Totals& totals) {
        auto archive = dos::open_archive(dos::open_host_reader(argv[1], true));
        if (archive == nullptr) {
            std::fprintf(stderr, "bench_archive_heads: %s holds no archive read here\n", argv[1]);
            return;
        }
        walk_archive(*archive, "", totals);
    });
    if (argc == 3) timed("disk", [&](Totals& totals) { walk_disk(argv[2], totals); });
    return 0;
}
