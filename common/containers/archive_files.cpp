// An archive read through libarchive as a container of one tree. The names,
// kinds, lengths and times of its entries are read in one pass when it is
// opened, and kept; the bytes are read over the container's ByteReader, so
// that an archive inside another one, or in memory, reads as one on disk.
//
// A walk lists a folder and then opens its files in sorted name order, which
// is seldom the order they lie in. Two ways keep that near one pass in all:
// - where an entry can be reached at its place (ZIP, tar and cpio that are
//   not compressed as a whole), the index pass notes where each entry's
//   header starts, and an entry is read by a small reader started there;
// - elsewhere (7z, CAB, RAR, LHA, compressed tar and cpio) one reader is kept
//   and decodes forward; on its way it keeps the heads of the files of the
//   folder listed last (and, while there is room, of others) that are still
//   to be read, within a fixed budget, and starts again from the beginning
//   only for an entry that lies behind it and was not kept.
// Memory is the index plus a bounded number of heads: never the archive's
// size nor an entry's. The index is built once and never changed after: the
// workers' openings of a ZIP share it, each reading entries at their places
// with readers of its own.
//
// What may be read: only the formats of the archives walked (not, e.g., mtree,
// whose entries name files of the host) and only the compressions decoded in
// the library itself, so that reading an archive never starts a program.
#include <archive.h>
#include <archive_entry.h>

#include <locale.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "containers/container.h"
#include "base/seam.h"
#include "host/host_names.h"
#include "host/temporary_file.h"

#include "containers/archive_internal.h"

namespace dos::archives {


void enable_formats(struct archive* a) {
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    // Each returns ARCHIVE_WARN where it would need an outside program;
    // Debian's library decodes all of these itself.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_compress(a);
}


// The entry a reader stands at is the file of the node.
bool is_entry(struct archive_entry* entry, const Index::Node& node) {
    bool directory = false;
    return entry != nullptr && kept_kind(entry, directory) && !directory && name_hash(entry) == node.name_hash;
}

// The parent folder's part of a request's path.
std::string_view folder_of(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The bytes of an entry past its head, for the few reads that go there (a
// program's entry code or PE headers far in, the last bytes that tell an
// image): the entry decoded whole into an unnamed file of the host, once,
// up to whole_cap bytes. Where they cannot be had so, each such read fails
// as any failed read does: the file was not examined.
class PastHead {
public:
    PastHead(ArchiveContainer& archive, const Index::Node& node) : archive_(archive), node_(node) {}

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) {
        if (whole_ == nullptr && failed_ == 0) {
            whole_ = archive_.decoded(node_, true);
            if (whole_ == nullptr) failed_ = errno == 0 || errno == EFBIG ? EIO : errno;
        }
        if (whole_ == nullptr) {
            errno = failed_;
            return -1;
        }
        return whole_->read_at(offset, buffer, count);
    }

private:
    ArchiveContainer& archive_;
    const Index::Node node_;
    std::unique_ptr<ByteReader> whole_;
    int failed_ = 0;
};

// The first bytes of an entry; the rest is decoded only when it is read.
class HeadReader final : public ByteReader {
public:
    HeadReader(std::vector<std::uint8_t> head, std::int64_t length, ArchiveContainer& archive, const Index::Node& node)
        : head_(std::move(head)), length_(length), past_(archive, node) {}

    std::int64_t size() const override { return length_; }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (offset < head_.size()) {
            const std::size_t n = std::min<std::uint64_t>(count, head_.size() - offset);
            std::memcpy(buffer, head_.data() + offset, n);
            return static_cast<long>(n);
        }
        if (length_ >= 0 && offset >= static_cast<std::uint64_t>(length_)) return 0;
        return past_.read_at(offset, buffer, count);
    }

private:
    std::vector<std::uint8_t> head_;
    std::int64_t length_;
    PastHead past_;
};

// Up to head_cap bytes of the entry the pass stands at, decoded into
// scratch (head_cap bytes) and kept at their length; nothing when they
// cannot be decoded. *ended tells whether the entry ended within them.
std::optional<std::vector<std::uint8_t>> read_head(struct archive* a, std::vector<std::uint8_t>& scratch, bool* ended) {
    std::size_t done = 0;
    *ended = false;
    while (done < scratch.size()) {
        const la_ssize_t got = archive_read_data(a, scratch.data() + done, scratch.size() - done);
        if (got < 0) return std::nullopt;
        if (got == 0) {
            *ended = true;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + static_cast<long>(done));
}

// The first bytes of an entry read at its place, decoded only as far as
// they are asked for (never past head_cap): a test that looks at the first
// bytes of a file and finds no program decodes no more. The pass is the
// entry's own, standing at it. Only for a file whose length the archive
// says; the bytes that cannot be decoded are a failed read.
class LazyHeadReader final : public ByteReader {
public:
    LazyHeadReader(std::unique_ptr<Pass> pass, std::int64_t length, ArchiveContainer& archive, const Index::Node& node)
        : pass_(std::move(pass)), length_(length), past_(archive, node) {}

    std::int64_t size() const override { return length_; }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        const std::uint64_t want = std::min<std::uint64_t>(offset + count, Container::head_cap);
        while (head_.size() < want && !ended_) {
            if (failed_ != 0) {
                errno = failed_;
                return -1;
            }
            // In steps of at least 512 bytes, so that a run of small reads
            // decodes in few calls.
            const std::size_t step = std::min<std::size_t>(
                Container::head_cap - head_.size(), std::max<std::size_t>(want - head_.size(), 512));
            const std::size_t at = head_.size();
            head_.resize(at + step);
            const la_ssize_t got = archive_read_data(pass_->get(), head_.data() + at, step);
            head_.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
            if (got == 0) ended_ = true;
            if (got < 0) failed_ = EIO;
        }
        if (offset < head_.size()) {
            const std::size_t n = std::min<std::uint64_t>(count, head_.size() - offset);
            std::memcpy(buffer, head_.data() + offset, n);
            return static_cast<long>(n);
        }
        if (ended_ || offset >= static_cast<std::uint64_t>(length_)) return 0;
        if (failed_ != 0) {
            errno = failed_;
            return -1;
        }
        return past_.read_at(offset, buffer, count);
    }

private:
    std::unique_ptr<Pass> pass_;
    std::int64_t length_;
    std::vector<std::uint8_t> head_;
    bool ended_ = false;
    int failed_ = 0;
    PastHead past_;
};


// The head of an entry from its sample: what a reader of the whole head
// would give, as long as the reads ask for kept bytes; the first read that
// asks for others has the entry decoded again (the container outlives the
// readers of its entries), and that reader gives the rest.
class SampleReader final : public ByteReader {
public:
    SampleReader(Sample sample, ArchiveContainer& archive, const Index::Node& node)
        : sample_(std::move(sample)), archive_(archive), node_(node), past_(archive, node) {}

    std::int64_t size() const override { return sample_.length; }
    bool holds_no_container() const override { return sample_.no_container; }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (decoded_ == nullptr && offset < sample_.head) {
            const std::size_t n = std::min<std::uint64_t>(count, sample_.head - offset);
            if (sample_.copy(offset, buffer, n)) return static_cast<long>(n);
            decoded_ = archive_.decoded(node_, false);
            if (decoded_ == nullptr) {
                if (errno == 0) errno = EIO;
                return -1;
            }
        }
        if (decoded_ != nullptr) return decoded_->read_at(offset, buffer, count);
        if (sample_.length >= 0 && offset >= static_cast<std::uint64_t>(sample_.length)) return 0;
        if (sample_.copy(offset, buffer, count)) return static_cast<long>(count);
        return past_.read_at(offset, buffer, count);
    }

private:
    Sample sample_;
    ArchiveContainer& archive_;
    const Index::Node node_;
    std::unique_ptr<ByteReader> decoded_;
    PastHead past_;
};

// The sample of the file, kept among those of the files opened for the
// next openings; null where there is none or the whole file is asked for.
std::unique_ptr<ByteReader> ArchiveContainer::sampled(const Index::Node& node, bool whole) {
    if (samples_.count(node.ordinal) != 0) keep_opened(node.ordinal, drop_sample(node.ordinal));
    const auto it = opened_samples_.find(node.ordinal);
    if (it == opened_samples_.end() || whole) return nullptr;
    return std::make_unique<SampleReader>(it->second, *this, node);
}

void ArchiveContainer::keep_opened(std::int64_t ordinal, Sample sample) {
    opened_bytes_ += sample.weight();
    if (const auto had = opened_samples_.find(ordinal); had != opened_samples_.end()) {
        opened_bytes_ -= had->second.weight();
        had->second = std::move(sample);
    } else {
        opened_samples_.emplace(ordinal, std::move(sample));
        opened_order_.push_back(ordinal);
    }
    while (opened_order_.size() > 1 && opened_bytes_ > budget_ / 4) {
        const auto oldest = opened_samples_.find(opened_order_.front());
        opened_order_.pop_front();
        opened_bytes_ -= oldest->second.weight();
        opened_samples_.erase(oldest);
    }
}

bool ArchiveContainer::keep_sample(std::int64_t ordinal, struct archive* a, std::int64_t length) {
    if (held_bytes() + sample_weight_bound() > budget_) return false;
    std::optional<Sample> sample = take_sample(a, length, scratch_);
    if (!sample) return false;
    sample_bytes_ += sample->weight();
    samples_.emplace(ordinal, std::move(*sample));
    if (!turns_.empty()) by_turn_.emplace(turn_of(ordinal), ordinal);
    return true;
}

Sample ArchiveContainer::drop_sample(std::int64_t ordinal) {
    const auto it = samples_.find(ordinal);
    if (it == samples_.end()) return Sample{};
    sample_bytes_ -= it->second.weight();
    Sample sample = std::move(it->second);
    samples_.erase(it);
    by_turn_.erase({turn_of(ordinal), ordinal});
    return sample;
}

namespace {

// How the entries of the archive a pass reads can be reached. Entries are
// compressed one by one in a ZIP, and not at all in a plain tar or cpio: a
// header's place in the bytes is where its entry begins. A tar or cpio
// compressed as a whole is a stream archive, whose entries cannot be reached
// but by decoding all before them.
struct Layout {
    bool at_places = false;
    bool streamed = false;
};

Layout layout_of(struct archive* a, int format) {
    const int base = format & ARCHIVE_FORMAT_BASE_MASK;
    const bool compressed = archive_filter_count(a) > 1;
    const bool tar_or_cpio = base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO;
    return {!compressed && (tar_or_cpio || base == ARCHIVE_FORMAT_ZIP), compressed && tar_or_cpio};
}

}  // namespace

// The archive is read through once; it is readable only when that pass met
// its end within the bounds. A stream archive (a compressed tar or cpio,
// whose entries cannot be reached but by decoding all before them) keeps
// the samples of its files as the pass decodes them, within the budget.
bool ArchiveContainer::build_index() {
    const NameLocale names;
    Pass pass(*bytes_, 0, 64 * 1024);
    if (!pass.open_any()) return false;
    auto built = std::make_shared<Index>();
    index_ = built;
    Index& index = *built;
    std::size_t entries = 0;
    std::size_t name_bytes = 0;
    bool ended = false;
    while (struct archive_entry* entry = pass.next(&ended)) {
        const std::int64_t ordinal = static_cast<std::int64_t>(entries);
        if (++entries > max_entries) return true;
        format_ = archive_format(pass.get());
        const int base = format_ & ARCHIVE_FORMAT_BASE_MASK;
        const bool streamed = layout_of(pass.get(), format_).streamed;
        bool directory = false;
        if (!kept_kind(entry, directory)) continue;
        // A ZIP folder entry that holds bytes (a file whose name ends in a
        // separator): the library gives none of them, and says so.
        int unreadable = 0;
        if (directory && base == ARCHIVE_FORMAT_ZIP && archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) > 0) {
            directory = false;
            unreadable = EIO;
        }
        const std::optional<std::string> name = stored_name(entry, base == ARCHIVE_FORMAT_LHA);
        std::vector<std::string_view> parts;
        if (name && name->size() <= max_entry_path) parts = components_of(*name);
        if (directory) {
            index.folders(parts, parts.size());
            continue;
        }
        std::string own;
        std::uint32_t folder = 0;
        if (parts.empty()) {
            own = "(entry " + std::to_string(ordinal + 1) + ")";
        } else {
            own = parts.back();
            folder = index.folders(parts, parts.size() - 1);
        }
        name_bytes += index.node(folder).path_size + own.size() + 8;
        if (name_bytes > max_name_bytes) return true;
        Index::Node node;
        const EntryInfo info = info_of(entry, false);
        node.length = info.length;
        node.time = info.time;
        node.sized = archive_entry_size_is_set(entry) != 0;
        node.ordinal = static_cast<std::int32_t>(ordinal);
        node.place = static_cast<std::uint64_t>(archive_read_header_position(pass.get()));
        node.data = static_cast<std::uint64_t>(archive_filter_bytes(pass.get(), 0));
        node.name_hash = name_hash(entry);
        node.unreadable = static_cast<std::uint8_t>(unreadable);
        index.file(folder, own, node);
        if (streamed && node.sized && unreadable == 0 && archive_entry_is_encrypted(entry) == 0)
            keep_sample(ordinal, pass.get(), node.length);
    }
    if (entries == 0) return false;
    index.finish();
    entries_ = entries;
    readable_ = ended;
    opened_.assign(entries, false);
    at_places_ = layout_of(pass.get(), format_).at_places;
    if (!at_places_ && readable_) foresee_turns(entries);
    return true;
}

// An archive's folders have no device and inode of their own, and it holds
// no links: the checks of the host's directories do not apply.
Container::Listed ArchiveContainer::list(int volume, std::string_view dir, const EntrySink& sink) {
    if (!readable_) return Listed::unreadable;
    const std::optional<Index::Node> folder = volume == 0 ? index_->find(dir) : std::nullopt;
    if (!folder || !folder->directory) return Listed::no_directory;
    for (std::uint32_t n = folder->first_child; n != Index::none;) {
        const Index::Node node = index_->node(n);
        n = node.next_sibling;
        const std::string_view name = index_->name_of(node);
        if (!sink.wants(sink.context, name)) continue;
        if (!sink.take(sink.context, name, node.info())) return Listed::unreadable;
    }
    return Listed::all;
}

Container::Named ArchiveContainer::look_up(int volume, std::string_view path, EntryInfo* info) {
    if (!readable_) return Named::unreadable;
    const std::optional<Index::Node> node = volume == 0 ? index_->find(path) : std::nullopt;
    if (node) {
        if (info != nullptr) *info = node->info();
        return node->directory ? Named::directory : Named::file;
    }
    const std::optional<Index::Node> folder = volume == 0 ? index_->find(folder_of(path)) : std::nullopt;
    return folder && folder->directory ? Named::no_such_name : Named::no_directory;
}

std::unique_ptr<ByteReader> ArchiveContainer::open(int volume, std::string_view path, bool whole) {
    const std::optional<Index::Node> node = readable_ && volume == 0 ? index_->find(path) : std::nullopt;
    if (!node || node->directory) {
        errno = !node ? ENOENT : EISDIR;
        return nullptr;
    }
    if (node->unreadable != 0) {
        errno = node->unreadable;
        return nullptr;
    }
    mark_opened(node->ordinal);
    // The files whose turns came before the latest one opened and that were
    // not opened yet are passed over by the walk (not asked for by its
    // names), or their tests are still to come (taken by a worker, and given
    // back): their samples go first where room is needed (keep_passed).
    walked_to_ = std::max(walked_to_, turn_of(node->ordinal));
    if (auto bytes = sampled(*node, whole)) return bytes;
    return decoded(*node, whole);
}

std::unique_ptr<ByteReader> ArchiveContainer::decoded(const Index::Node& node, bool whole) {
    // An entry that says it is longer than the bound is not decoded at all.
    if (whole && node.sized && node.length > whole_cap) {
        errno = EFBIG;
        return nullptr;
    }
    const NameLocale names;
    std::unique_ptr<Pass> own;
    struct archive_entry* entry = nullptr;
    if (at_places_) {
        own = std::make_unique<Pass>(*bytes_, header_at(node), 16 * 1024, 64);
        entry = own->open_format(format_) ? own->next() : nullptr;
        if (!is_entry(entry, node)) entry = nullptr;
    }
    // Where the entry is not found at its place, the archive is read up to
    // it; a worker's opening leaves that to the walk's.
    Pass* pass = own.get();
    if (entry == nullptr && places_only_) {
        errno = EIO;
        return nullptr;
    }
    if (entry == nullptr) {
        entry = forward_to(node);
        pass = forward_.get();
    }
    if (entry == nullptr) return nullptr;
    if (pass == own.get() && !whole && node.sized && archive_entry_is_encrypted(entry) == 0)
        return std::make_unique<LazyHeadReader>(std::move(own), node.length, *this, node);
    auto bytes = decode(pass->get(), entry, node, whole);
    if (bytes == nullptr && pass == forward_.get() && errno == EIO) forward_.reset();
    return bytes;
}

// An encrypted entry cannot be read (EACCES), one that does not decode is
// unreadable (EIO).
int decode_error(struct archive_entry* entry) {
    return archive_entry_is_encrypted(entry) != 0 ? EACCES : EIO;
}

// Decoded into an unnamed file of the host, so that a container inside the
// entry can be read at any place; up to whole_cap bytes.
std::unique_ptr<ByteReader> decode_whole(struct archive* a, struct archive_entry* entry) {
    detail::TemporaryFile file;
    if (!file.open()) return nullptr;
    std::vector<char> buffer(64 * 1024);
    while (true) {
        const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
        if (got < 0) {
            errno = decode_error(entry);
            return nullptr;
        }
        if (got == 0) return file.into_reader();
        if (file.length() + got > Container::whole_cap) {
            errno = EFBIG;
            return nullptr;
        }
        if (!file.append(buffer.data(), static_cast<std::size_t>(got))) return nullptr;
    }
}

std::unique_ptr<ByteReader> ArchiveContainer::decode(struct archive* a, struct archive_entry* entry,
                                                     const Index::Node& node, bool whole) {
    if (archive_entry_is_encrypted(entry) != 0) {
        errno = EACCES;
        return nullptr;
    }
    if (whole) return decode_whole(a, entry);
    bool ended = false;
    auto head = read_head(a, scratch_, &ended);
    if (!head) {
        errno = decode_error(entry);
        return nullptr;
    }
    // Where the entry ended early, its bytes are all there are.
    const std::int64_t length = ended ? static_cast<std::int64_t>(head->size()) : node.sized ? node.length : -1;
    return std::make_unique<HeadReader>(std::move(*head), length, *this, node);
}

bool ArchiveContainer::opens_again() const {
    return readable_ && at_places_ && (format_ & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
}

Container::Reopen ArchiveContainer::reopener() const {
    if (!opens_again()) return {};
    return [learnt = Learnt{index_, format_}](std::unique_ptr<ByteReader> bytes) -> std::unique_ptr<Container> {
        if (bytes == nullptr) {
            errno = EINVAL;
            return nullptr;
        }
        return std::make_unique<ArchiveContainer>(std::move(bytes), learnt);
    };
}

}  // namespace dos::archives

namespace dos {

using archives::ArchiveContainer;


std::unique_ptr<Container> open_archive(std::unique_ptr<ByteReader> bytes) {
    if (bytes == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto container = std::make_unique<ArchiveContainer>(std::move(bytes));
    if (!container->build_index()) {
        errno = EINVAL;
        return nullptr;
    }
    // The library's records of a large archive's entries are given back to
    // the system as soon as its pass ends: else the memory they took stays
    // the process's, beside what the workers take next.
    if (container->entries() >= 4096) ::malloc_trim(0);
    return container;
}

}  // namespace dos
