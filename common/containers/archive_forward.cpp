// The reader that decodes an archive forward, one entry after another, and
// the heads of the entries it passes, kept for the opens that come after.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/archive_internal.h"

namespace dos::archives {

// The ZIP reader that seeks does not always give a header's own place: after
// a file whose bytes it did not read it gives the place just past that
// file's header. What it always gives is where the file's own bytes start,
// right behind its header: the header is the last one that begins before
// that, and after the place noted. Elsewhere the place is the header's.
std::uint64_t ArchiveContainer::header_at(const Index::Node& node) {
    if ((format_ & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP) return node.place;
    constexpr std::uint64_t fixed_part = 30;  // a local header without its name and extra field
    if (node.data < node.place + fixed_part) return node.place;
    const std::uint64_t last = node.data - fixed_part;  // the latest a header can begin
    const std::uint64_t from = std::max(node.place, last >= 4096 ? last - 4096 : 0);
    char near[4096 + 4];
    const long got = bytes_->read_at(from, near, static_cast<std::size_t>(last - from + 4));
    const std::string_view seen(near, got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::size_t at = seen.rfind(std::string_view("PK\3\4", 4));
    return at == std::string_view::npos ? node.place : from + at;
}

void ArchiveContainer::mark_opened(std::int64_t ordinal) {
    if (ordinal >= 0 && static_cast<std::size_t>(ordinal) < opened_.size()) opened_[static_cast<std::size_t>(ordinal)] = true;
}

// The turns of the files in a walk of the archive's tree, as the walks
// take them: a folder's names in byte order, its files first, then each of
// its folders, depth first. Only a foresight: a walk that takes them in
// another order reads the same, and decodes more.
void ArchiveContainer::foresee_turns(std::size_t entries) {
    turns_.assign(entries, UINT32_MAX);
    std::uint32_t next = 0;
    std::vector<std::uint32_t> folders{0};  // the top folder
    std::vector<std::pair<std::string_view, std::uint32_t>> names;
    std::vector<std::uint32_t> below;
    while (!folders.empty()) {
        const Index::Node folder = index_->node(folders.back());
        folders.pop_back();
        names.clear();
        for (std::uint32_t n = folder.first_child; n != Index::none; n = index_->node(n).next_sibling)
            names.emplace_back(index_->name_of(index_->node(n)), n);
        std::sort(names.begin(), names.end());
        below.clear();
        for (const auto& [name, n] : names) {
            const Index::Node node = index_->node(n);
            if (node.directory) below.push_back(n);
            else if (node.ordinal >= 0 && static_cast<std::size_t>(node.ordinal) < entries)
                turns_[static_cast<std::size_t>(node.ordinal)] = next++;
        }
        folders.insert(folders.end(), below.rbegin(), below.rend());
    }
    for (const auto& [ordinal, sample] : samples_) by_turn_.emplace(turn_of(ordinal), ordinal);
}

// The reader that decodes forward, standing at the node's entry: started
// again from the beginning only when the entry lies behind it. The files
// passed on the way that are still to be read leave their heads behind.
struct archive_entry* ArchiveContainer::forward_to(const Index::Node& node) {
    if (forward_ == nullptr || next_ordinal_ > node.ordinal) {
        forward_ = std::make_unique<Pass>(*bytes_, 0, 64 * 1024);
        next_ordinal_ = 0;
        if (!forward_->open_any()) {
            forward_.reset();
            errno = EIO;
            return nullptr;
        }
    }
    while (struct archive_entry* entry = forward_->next()) {
        const std::int64_t ordinal = next_ordinal_++;
        if (ordinal == node.ordinal) {
            if (is_entry(entry, node)) return entry;
            break;  // the archive changed since it was indexed
        }
        bool directory = false;
        if (archive_entry_is_encrypted(entry) == 0 && kept_kind(entry, directory) && !directory)
            keep_passed(ordinal, entry);
    }
    forward_.reset();
    errno = EIO;
    return nullptr;
}

// The sample of a file passed on the way, while there is room, or in place
// of the samples of files whose turns the walk has passed (the earliest
// first), then of those whose turns come after its own.
void ArchiveContainer::keep_passed(std::int64_t ordinal, struct archive_entry* entry) {
    if (was_opened(ordinal) || samples_.count(ordinal) != 0 || archive_entry_size_is_set(entry) == 0) return;
    const std::uint32_t turn = turn_of(ordinal);
    const std::size_t bound = sample_weight_bound();
    while (held_bytes() + bound > budget_ && !by_turn_.empty() && by_turn_.begin()->first < std::min(turn, walked_to_))
        drop_sample(by_turn_.begin()->second);
    if (held_bytes() + bound > budget_ && turn < walked_to_) return;
    while (held_bytes() + bound > budget_ && !by_turn_.empty()) {
        const auto last = std::prev(by_turn_.end());
        if (last->first <= turn) return;
        drop_sample(last->second);
    }
    keep_sample(ordinal, forward_->get(), archive_entry_size(entry));
}

}  // namespace dos::archives
