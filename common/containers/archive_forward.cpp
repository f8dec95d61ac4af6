// The reader that decodes an archive forward, one entry after another, and
// the heads of the entries it passes, kept for the opens that come after.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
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
    opened_.insert(std::upper_bound(opened_.begin(), opened_.end(), ordinal), ordinal);
    const auto it = std::lower_bound(wanted_.begin(), wanted_.end(), ordinal);
    if (it != wanted_.end() && *it == ordinal) wanted_.erase(it);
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
        if (archive_entry_is_encrypted(entry) == 0 && kept_kind(entry, directory) && !directory) keep_passed(ordinal);
    }
    forward_.reset();
    errno = EIO;
    return nullptr;
}

// The head of a file passed on the way: always for the folder listed last
// (in place of heads of other folders where the budget is spent), and for a
// file of another folder while there is room.
void ArchiveContainer::keep_passed(std::int64_t ordinal) {
    if (was_opened(ordinal) || passed_heads_.count(ordinal) != 0) return;
    const bool wanted = is_wanted(ordinal);
    for (auto it = passed_heads_.begin();
         wanted && passed_head_bytes_ + head_cap > passed_heads_budget && it != passed_heads_.end();) {
        if (is_wanted(it->first)) {
            ++it;
            continue;
        }
        passed_head_bytes_ -= it->second.head.size();
        it = passed_heads_.erase(it);
    }
    if (passed_head_bytes_ + head_cap > passed_heads_budget) return;
    PassedHead passed;
    auto head = read_head(forward_->get(), scratch_, &passed.ended);
    if (!head) return;  // the error shows again when this entry is opened
    passed.head = std::move(*head);
    passed_head_bytes_ += passed.head.size();
    passed_heads_.emplace(ordinal, std::move(passed));
}

}  // namespace dos::archives
