// Micro-benchmarks of the platform layer's hot paths: the name match that every
// directory entry goes through, and a whole find first / find next listing of
// one wide directory, the way both tools list a folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dos/dos_files.h"

namespace {

std::vector<std::string> sample_names() {
    std::vector<std::string> names;
    static const char* const ext[] = {".exe", ".EXE", ".dll", ".txt", "", ".Exe", ".exe.bak", ".dat"};
    for (int i = 0; i < 64; ++i) names.push_back("program_" + std::to_string(i * 7919) + ext[i % 8]);
    return names;
}

void name_match(benchmark::State& state, const char* pattern) {
    const std::vector<std::string> names = sample_names();
    for (auto _ : state) {
        for (const std::string& n : names) benchmark::DoNotOptimize(dos::name_matches(pattern, n));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK_CAPTURE(name_match, exe, "*.exe");
BENCHMARK_CAPTURE(name_match, every, "*.*");

// A directory of n empty files, made once per size and removed at exit.
class WideDir {
public:
    explicit WideDir(long n) {
        char tmpl[] = "/tmp/cih-bench-micro-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
        for (long i = 0; i < n; ++i) {
            const std::string name = path_ + "/f" + std::to_string(i) + (i % 4 == 0 ? ".exe" : ".txt");
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
    }
    ~WideDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WideDir(const WideDir&) = delete;
    WideDir& operator=(const WideDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void find_listing(benchmark::State& state, const char* pattern, std::uint8_t mask) {
    const WideDir dir(state.range(0));
    const std::string shape = dir.path() + "/" + pattern;
    std::int64_t found = 0;
    for (auto _ : state) {
        dos::FindRecord rec;
        for (int rc = dos::find_first(shape, mask, rec); rc == dos::ok; rc = dos::find_next(rec)) ++found;
    }
    state.SetItemsProcessed(found);
}
void find_exe(benchmark::State& state) { find_listing(state, "*.exe", 0x27); }
void find_all(benchmark::State& state) { find_listing(state, "*.*", 0x31); }
BENCHMARK(find_exe)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(find_all)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
