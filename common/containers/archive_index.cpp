// The index of an archive's names (archive_internal.h says what it holds).
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "containers/archive_internal.h"

namespace dos::archives {
namespace {

// The numbers a wide file keeps beside its node, between a node as read and
// the table (both name them alike).
template <typename To, typename From>
void copy_numbers(To& to, const From& from) {
    to.length = from.length;
    to.place = from.place;
    to.data = from.data;
    to.time = from.time;
}

}  // namespace

Index::Index() {
    add(none, std::string_view(), true);
}

std::uint32_t Index::lookup(std::uint32_t parent, std::string_view name) const {
    if (slots_.empty()) return none;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(parent, name) & mask;; i = (i + 1) & mask) {
        const std::uint32_t n = slots_[i];
        if (n == none) return none;
        const Packed& found = at(n);
        if (found.parent == parent && name_at(found.name_at, found.name_size) == name) return n;
    }
}

// Twice the room, each node put again where its hash leads (the top
// folder is never in the table: no name leads to it).
void Index::grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 1024), none);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t n = 1; n < count_; ++n) {
        const Packed& put = at(n);
        std::size_t i = hash(put.parent, name_at(put.name_at, put.name_size)) & mask;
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
    if (count_ == none - 1 || name.size() > std::numeric_limits<std::uint16_t>::max()) throw std::bad_alloc();
    const std::uint32_t name_at = keep_name(name);
    if (count_ % chunk == 0) chunks_.push_back(std::make_unique<Packed[]>(chunk));
    const std::uint32_t n = count_++;
    Packed& made = at(n);
    made.parent = parent;
    made.name_at = name_at;
    made.name_size = static_cast<std::uint16_t>(name.size());
    made.kind = directory ? is_directory : 0;
    // A folder's last child is kept in its place while building.
    if (directory) made.place = none;
    if (parent == none) return n;
    Packed& folder = at(parent);
    if (directory) made.size = folder.size + (folder.size != 0 ? 1 : 0) + made.name_size;
    if (folder.place == none) folder.link = n;
    else at(folder.place).next_sibling = n;
    folder.place = n;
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
    if (found != none && (at(found).kind & is_directory) != 0) return found;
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

void Index::file(std::uint32_t parent, std::string_view name, const Node& fields) {
    const std::uint32_t n = lookup(parent, name) == none ? add(parent, name, false) : add(parent, free_name(parent, name), false);
    Packed& made = at(n);
    made.unreadable = fields.unreadable;
    if (fields.sized) made.kind |= is_sized;
    made.link = static_cast<std::uint32_t>(fields.ordinal);
    made.hash_low = static_cast<std::uint32_t>(fields.name_hash);
    made.hash_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(fields.name_hash) >> 32);
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    const FileTime& time = fields.time;
    const bool fits = fields.length >= 0 && static_cast<std::uint64_t>(fields.length) <= most && fields.place <= most &&
                      fields.data >= fields.place && fields.data - fields.place <= most && time.mtime_sec >= 0 &&
                      static_cast<std::uint64_t>(time.mtime_sec) <= most && time.atime_sec >= 0 &&
                      static_cast<std::uint64_t>(time.atime_sec) <= most && time.mtime_nsec == 0 && time.atime_nsec == 0;
    if (fits) {
        made.size = static_cast<std::uint32_t>(fields.length);
        made.place = static_cast<std::uint32_t>(fields.place);
        made.past_header = static_cast<std::uint32_t>(fields.data - fields.place);
        made.mtime = static_cast<std::uint32_t>(time.mtime_sec);
        made.atime = static_cast<std::uint32_t>(time.atime_sec);
        return;
    }
    if (wide_count_ == none) throw std::bad_alloc();
    if (wide_count_ % chunk == 0) wide_chunks_.push_back(std::make_unique<Wide[]>(chunk));
    made.kind |= is_wide;
    made.size = wide_count_++;
    copy_numbers(wide_chunks_[made.size / chunk][made.size % chunk], fields);
}

Index::Node Index::node(std::uint32_t n) const {
    const Packed& kept = at(n);
    Node made;
    made.parent = kept.parent;
    made.name_at = kept.name_at;
    made.name_size = kept.name_size;
    made.next_sibling = kept.next_sibling;
    made.unreadable = kept.unreadable;
    made.directory = (kept.kind & is_directory) != 0;
    if (made.directory) {
        made.first_child = kept.link;
        made.path_size = kept.size;
        return made;
    }
    made.sized = (kept.kind & is_sized) != 0;
    made.ordinal = static_cast<std::int32_t>(kept.link);
    made.name_hash = static_cast<std::size_t>(static_cast<std::uint64_t>(kept.hash_high) << 32 | kept.hash_low);
    if ((kept.kind & is_wide) == 0) {
        made.length = kept.size;
        made.place = kept.place;
        made.data = static_cast<std::uint64_t>(kept.place) + kept.past_header;
        made.time.mtime_sec = kept.mtime;
        made.time.atime_sec = kept.atime;
        return made;
    }
    copy_numbers(made, wide_chunks_[kept.size / chunk][kept.size % chunk]);
    return made;
}

void Index::finish() {
    last_suffix_ = {};
    folder_aliases_ = {};
    last_parts_ = {};
    last_folders_ = {};
}

// A path asked for is found one component at a time: "/" separates, empty
// and "." components are passed over, and one that is ".." finds nothing
// (a path asked for never climbs, so that nothing it names lies outside the
// archive's tree).
std::optional<Index::Node> Index::find(std::string_view path) const {
    std::uint32_t n = 0;
    const bool found = for_each_part(path, false, [this, &n](std::string_view part) {
        n = part == ".." ? none : lookup(n, part);
        return n != none;
    });
    if (!found) return std::nullopt;
    return node(n);
}

}  // namespace dos::archives
