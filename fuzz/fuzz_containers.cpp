// Containers opened over arbitrary bytes held in memory: every folder listed
// (a few levels deep) and the head of every file read. Never a read outside
// the bytes, never a hang, and what is read obeys the container's rules: no
// name holds a "/", a "\" or is "..", a head is at most head_cap bytes, a
// listed name is found by its look-up as what the listing said.
//
// The bytes are opened as what their first bytes say they are, and also as a
// disk image whatever they say, so that the image side meets every input too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "containers/container.h"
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
    const std::vector<std::uint8_t> bytes(data, data + size);
    auto sniffed = dos::memory_reader(bytes);
    const dos::ContainerKind kind = dos::sniff_container(*sniffed);
    std::vector<std::unique_ptr<dos::Container>> opened;
    if (kind != dos::ContainerKind::none) opened.push_back(dos::open_container(std::move(sniffed), kind, {}));
    if (kind != dos::ContainerKind::image) opened.push_back(dos::open_image(dos::memory_reader(bytes), {}));
    for (auto& container : opened) {
        if (container == nullptr) continue;
        const int volumes = container->volumes();
        require(volumes >= 0);
        for (int v = volumes == 0 ? 0 : 1; v <= volumes; ++v) {
            std::size_t files = 0;
            walk(*container, v, "", 0, files);
        }
    }
    return 0;
}
