// What the files of the paths into containers (container_paths.cpp,
// container_entries.cpp) share: the containers kept open, the files and
// pins open inside them, and a path resolved into a container.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "containers/container.h"
#include "containers/container_paths.h"
#include "containers/image_writes.h"

namespace dos::paths {

struct Level {
    std::string key;  // the path's text before the "!" that marks this container
    std::shared_ptr<Level> outer;
    std::unique_ptr<Container> container;
    std::uint64_t serial = 0;
    int depth = 1;
    std::uint64_t last_use = 0;
};

struct EntryFile {
    bool in_use = false;
    std::shared_ptr<Container> container;  // keeps the container open while the file is
    std::unique_ptr<ByteReader> bytes;
    std::unique_ptr<detail::ImageWriter> writer;  // opened for writing: where its bytes lie in the image
    EntryInfo info;
    std::int64_t position = 0;
};

struct EntryPin {
    bool in_use = false;
    std::string host;  // to open it again, while the path still leads inside
    std::shared_ptr<Container> container;  // keeps the container open while the pin is
    EntryInfo info;
    // The DOS bits as they were last set through the pin: nothing inside an
    // image is changed but the bytes of a file, so a cleared read-only bit
    // lives here only, long enough for the file to be opened for writing.
    std::uint8_t attributes = 0;
};

// The tables of the paths into containers: the containers opened lately
// (a cache of shared levels: a file, pin or resolved path holds its own share,
// so dropping one here closes nothing in use), the files and pins open inside
// them, and the last refusal of a write.
struct ContainerTables {
    std::vector<std::shared_ptr<Level>> levels;
    std::set<std::string> typed;  // containers the user named, reached through links where they are links
    std::uint64_t next_serial = 1;
    std::uint64_t clock = 0;
    std::vector<EntryFile> files;
    std::vector<EntryPin> pins;
    std::string refused_host;  // the last file refused for writing
    std::string refused_why;
};

ContainerTables& container_tables();

detail::Inside resolve(const std::string& host, bool follow_link);

template <class Slot>
int take_slot(std::vector<Slot>& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!slots[i].in_use) return static_cast<int>(i);
    slots.emplace_back();
    return static_cast<int>(slots.size() - 1);
}

EntryFile* file_of(int handle);
EntryPin* pin_of(int pin);
// The file a path names inside a container; false with errno otherwise.
bool look_up_file(const detail::Inside& inside, EntryInfo& info);

}  // namespace dos::paths
