// The index of an archive's names (archive_internal.h says what it holds).
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "containers/archive_internal.h"

namespace dos::archives {

Index::Index() {
    add(none, std::string_view(), true);
}

std::uint32_t Index::lookup(std::uint32_t parent, std::string_view name) const {
    if (slots_.empty()) return none;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(parent, name) & mask;; i = (i + 1) & mask) {
        const std::uint32_t n = slots_[i];
        if (n == none) return none;
        const Node& found = node(n);
        if (found.parent == parent && name_of(found) == name) return n;
    }
}

// Twice the room, each node put again where its hash leads (the top
// folder is never in the table: no name leads to it).
void Index::grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 1024), none);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t n = 1; n < count_; ++n) {
        const Node& put = node(n);
        std::size_t i = hash(put.parent, name_of(put)) & mask;
        while (slots[i] != none) i = (i + 1) & mask;
        slots[i] = n;
    }
    slots_ = std::move(slots);
}

// Where the name is kept, copied into the last block or a new one.
std::uint32_t Index::keep_name(std::string_view name) {
    if (name.size() > std::numeric_limits<std::uint32_t>::max() ||
        names_.size() >= std::numeric_limits<std::uint32_t>::max() / name_block)
        throw std::bad_alloc();
    if (name.size() > name_block) {
        // A block of its own, after which the last block is full.
        names_.push_back(std::make_unique<char[]>(name.size()));
        name.copy(names_.back().get(), name.size());
        name_block_used_ = name_block;
        return static_cast<std::uint32_t>(names_.size() - 1) * name_block;
    }
    if (names_.empty() || name_block - name_block_used_ < name.size()) {
        names_.push_back(std::make_unique<char[]>(name_block));
        name_block_used_ = 0;
    }
    const std::uint32_t at = static_cast<std::uint32_t>(names_.size() - 1) * name_block + name_block_used_;
    name.copy(names_.back().get() + name_block_used_, name.size());
    name_block_used_ += static_cast<std::uint32_t>(name.size());
    return at;
}

// A new node of that name in the folder, last among its children.
std::uint32_t Index::add(std::uint32_t parent, std::string_view name, bool directory) {
    if (count_ == none - 1) throw std::bad_alloc();
    const std::uint32_t name_at = keep_name(name);
    if (count_ % chunk == 0) chunks_.push_back(std::make_unique<Node[]>(chunk));
    const std::uint32_t n = count_++;
    Node& made = at(n);
    made.parent = parent;
    made.name_at = name_at;
    made.name_size = static_cast<std::uint32_t>(name.size());
    made.directory = directory;
    last_child_.push_back(none);
    if (parent == none) return n;
    const Node& folder = node(parent);
    made.path_size = folder.path_size + (folder.path_size != 0 ? 1 : 0) + made.name_size;
    if (last_child_[parent] == none) at(parent).first_child = n;
    else at(last_child_[parent]).next_sibling = n;
    last_child_[parent] = n;
    if ((static_cast<std::size_t>(count_) + 1) * 2 > slots_.size()) {
        grow();
    } else {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(parent, name) & mask;
        while (slots_[i] != none) i = (i + 1) & mask;
        slots_[i] = n;
    }
    return n;
}

// A name in the folder that no node has yet, made from name. The suffixes
// tried for a name are not tried again, so that a name met a million times
// costs no more than a million names.
std::string Index::free_name(std::uint32_t parent, std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t stem = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key += name;
    unsigned long& n = last_suffix_[key];
    n = std::max(n, 1UL);
    while (true) {
        std::string candidate(name.substr(0, stem));
        candidate += '~';
        candidate += std::to_string(++n);
        candidate += name.substr(stem);
        if (lookup(parent, candidate) == none) return candidate;
    }
}

std::uint32_t Index::folder(std::uint32_t parent, std::string_view name) {
    const std::uint32_t found = lookup(parent, name);
    if (found != none && node(found).directory) return found;
    if (found != none) {
        auto [alias, made] = folder_aliases_.try_emplace(found, none);
        if (!made) return alias->second;
        const std::string own = free_name(parent, name);
        const std::uint32_t n = add(parent, own, true);
        folder_aliases_[found] = n;
        return n;
    }
    return add(parent, name, true);
}

// The folders of the path met last are taken again as far as the path is
// the same: a folder once given for a name in a folder is always the one
// given for it (no later node takes that name there).
std::uint32_t Index::folders(const std::vector<std::string_view>& parts, std::size_t count) {
    std::size_t same = 0;
    while (same < count && same < last_parts_.size() && last_parts_[same] == parts[same]) ++same;
    last_parts_.resize(same);
    last_folders_.resize(same);
    std::uint32_t n = same == 0 ? 0 : last_folders_[same - 1];
    for (std::size_t i = same; i < count; ++i) {
        n = folder(n, parts[i]);
        last_parts_.emplace_back(parts[i]);
        last_folders_.push_back(n);
    }
    return n;
}

Index::Node& Index::file(std::uint32_t parent, std::string_view name) {
    if (lookup(parent, name) == none) return at(add(parent, name, false));
    const std::string own = free_name(parent, name);
    return at(add(parent, own, false));
}

void Index::finish() {
    last_child_ = {};
    last_suffix_ = {};
    folder_aliases_ = {};
    last_parts_ = {};
    last_folders_ = {};
}

// A path asked for is found one component at a time: "/" separates, empty
// and "." components are passed over, and one that is ".." finds nothing
// (a path asked for never climbs, so that nothing it names lies outside the
// archive's tree).
const Index::Node* Index::find(std::string_view path) const {
    std::uint32_t n = 0;
    const bool found = for_each_part(path, false, [this, &n](std::string_view part) {
        n = part == ".." ? none : lookup(n, part);
        return n != none;
    });
    return found ? &node(n) : nullptr;
}

}  // namespace dos::archives
