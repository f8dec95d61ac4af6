// Containers opened over arbitrary bytes held in memory: every folder listed
// (a few levels deep) and the head of every file read. Never a read outside
// the bytes, never a hang, and what is read obeys the container's rules: no
// name holds a "/", a "\" or is "..", a head is at most head_cap bytes, a
// listed name is found by its look-up as what the listing said.
//
// Archives only for now; disk images join here once open_image is built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/container.h"
#include "fuzz/fuzz_require.h"

using fuzzsupport::require;

namespace {

constexpr int max_depth = 6;
constexpr std::size_t max_files = 200;

struct Entry {
    std::string name;
    dos::EntryInfo info;
};

void walk(dos::Container& container, int volume, const std::string& dir, int depth, std::size_t& files) {
    std::vector<Entry> entries;
    dos::Container::EntrySink sink;
    sink.context = &entries;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, const dos::EntryInfo& info) {
        static_cast<std::vector<Entry>*>(context)->push_back(Entry{std::string(name), info});
        return true;
    };
    if (container.list(volume, dir, sink) != dos::Container::Listed::all) return;
    std::vector<std::uint8_t> buffer(dos::Container::head_cap + 1);
    for (const Entry& entry : entries) {
        require(!entry.name.empty() && entry.name != "." && entry.name != "..");
        require(entry.name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
        const std::string path = dir.empty() ? entry.name : dir + "/" + entry.name;
        dos::EntryInfo info;
        const auto named = container.look_up(volume, path, &info);
        require(named == (entry.info.directory ? dos::Container::Named::directory : dos::Container::Named::file));
        if (entry.info.directory) {
            if (depth < max_depth) walk(container, volume, path, depth + 1, files);
            continue;
        }
        if (++files > max_files) return;
        auto reader = container.open(volume, path, false);
        if (reader == nullptr) continue;
        const long got = reader->read_at(0, buffer.data(), buffer.size());
        require(got <= static_cast<long>(dos::Container::head_cap));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = dos::open_archive(dos::memory_reader(std::vector<std::uint8_t>(data, data + size)));
    if (archive == nullptr) return 0;
    std::size_t files = 0;
    walk(*archive, 0, "", 0, files);
    return 0;
}
