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
// size nor an entry's.
//
// What may be read: only the formats of the archives walked (not, e.g., mtree,
// whose entries name files of the host) and only the compressions decoded in
// the library itself, so that reading an archive never starts a program.
#include <archive.h>
#include <archive_entry.h>

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "container.h"
#include "dos_internal.h"

namespace dos {
namespace {

// A damaged or hostile archive can claim any number of entries (a tar of
// empty headers holds 2,000,000 in 1 GB): past these bounds it is taken as
// unreadable, so that its index can neither grow without end nor leave names
// out unsaid.
constexpr std::size_t max_entries = 1'000'000;
constexpr std::size_t max_name_bytes = 256u << 20;
// A file whose name is longer is named by its place ("(entry N)"): no host
// path could hold the name.
constexpr std::size_t max_entry_path = 4096;
// The heads kept by the reader that decodes forward, all together.
constexpr std::size_t kept_budget = 8u << 20;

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

// One libarchive reader over the bytes from base to their end.
class Pass {
public:
    // Bytes are read in blocks of the given size. With a first slice, they
    // are handed on in slices that start at that size and double with each
    // one up to the block: the library decodes what it is handed at once, so
    // that a short read of a file that compresses well decodes little.
    Pass(ByteReader& bytes, std::uint64_t base, std::size_t block, std::size_t first_slice = 0)
        : bytes_(bytes), base_(base), buffer_(block), slice_(first_slice == 0 ? block : std::min(first_slice, block)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
        if (archive_ != nullptr) archive_read_free(archive_);
    }

    // Every format and compression, seeking where the format wants to (the
    // ZIP central directory, the 7z header at the end).
    bool open_any() {
        if (!create()) return false;
        enable_formats(archive_);
        // LHA names are always converted: read as ISO-8859-1, they come
        // back to their bytes (stored_name).
        archive_read_set_format_option(archive_, "lha", "hdrcharset", "ISO-8859-1");
        archive_read_set_seek_callback(archive_, &Pass::seek);
        return start();
    }

    // Only the given format (ZIP, tar or cpio), read straight on: one entry,
    // from its header. The format still bids, as some keep what their bid
    // learns (cpio, its kind of header).
    bool open_format(int format) {
        if (!create()) return false;
        const int base = format & ARCHIVE_FORMAT_BASE_MASK;
        if (base == ARCHIVE_FORMAT_ZIP) archive_read_support_format_zip_streamable(archive_);
        if (base == ARCHIVE_FORMAT_TAR) archive_read_support_format_tar(archive_);
        if (base == ARCHIVE_FORMAT_CPIO) archive_read_support_format_cpio(archive_);
        return start();
    }

    struct archive* get() const { return archive_; }

    // The next header, or null (errno EIO when the archive did not end there).
    struct archive_entry* next(bool* ended = nullptr) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(archive_, &entry);
        if (status == ARCHIVE_OK || status == ARCHIVE_WARN) return entry;
        if (ended != nullptr) *ended = status == ARCHIVE_EOF;
        errno = EIO;
        return nullptr;
    }

private:
    ByteReader& bytes_;
    std::uint64_t base_;
    std::uint64_t at_ = 0;  // from base: the next byte to hand on
    std::vector<char> buffer_;
    std::uint64_t buffered_at_ = 0;  // from base: where the bytes in the buffer come from
    std::size_t buffered_ = 0;       // how many there are
    std::size_t slice_;
    struct archive* archive_ = nullptr;

    bool create() {
        archive_ = archive_read_new();
        return archive_ != nullptr;
    }

    bool start() {
        archive_read_set_callback_data(archive_, this);
        archive_read_set_read_callback(archive_, &Pass::read);
        archive_read_set_skip_callback(archive_, &Pass::skip);
        return archive_read_open1(archive_) == ARCHIVE_OK;
    }

    std::uint64_t window() const {
        const std::int64_t size = bytes_.size();
        return size > 0 && static_cast<std::uint64_t>(size) > base_ ? static_cast<std::uint64_t>(size) - base_ : 0;
    }

    static la_ssize_t read(struct archive* a, void* client, const void** out) {
        auto* self = static_cast<Pass*>(client);
        *out = self->buffer_.data();
        if (self->at_ >= self->window()) return 0;
        if (self->at_ < self->buffered_at_ || self->at_ >= self->buffered_at_ + self->buffered_) {
            const long got = self->bytes_.read_at(self->base_ + self->at_, self->buffer_.data(), self->buffer_.size());
            if (got < 0) {
                archive_set_error(a, errno, "read failed");
                return -1;
            }
            self->buffered_at_ = self->at_;
            self->buffered_ = static_cast<std::size_t>(got);
            if (got == 0) return 0;
        }
        const std::size_t from = static_cast<std::size_t>(self->at_ - self->buffered_at_);
        const std::size_t n = std::min(self->slice_, self->buffered_ - from);
        *out = self->buffer_.data() + from;
        self->at_ += n;
        self->slice_ = std::min(self->slice_ * 2, self->buffer_.size());
        return static_cast<la_ssize_t>(n);
    }

    // Skipping is only moving the place: the bytes passed are never read.
    static la_int64_t skip(struct archive*, void* client, la_int64_t request) {
        auto* self = static_cast<Pass*>(client);
        const std::uint64_t left = self->window() - std::min(self->at_, self->window());
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)), left);
        self->at_ += n;
        return static_cast<la_int64_t>(n);
    }

    static la_int64_t seek(struct archive* a, void* client, la_int64_t offset, int whence) {
        auto* self = static_cast<Pass*>(client);
        const la_int64_t from = whence == SEEK_SET ? 0
                                : whence == SEEK_CUR ? static_cast<la_int64_t>(self->at_)
                                                     : static_cast<la_int64_t>(self->window());
        const la_int64_t to = from + offset;
        if (to < 0) {
            archive_set_error(a, EINVAL, "seek before the start");
            return ARCHIVE_FATAL;
        }
        self->at_ = static_cast<std::uint64_t>(to);
        return to;
    }
};

// Calls take with each component of text between separators ("/", and "\"
// too where backslash counts), less empty and "." ones, until it returns
// false; whether it never did.
template <class Take>
bool for_each_part(std::string_view text, bool backslash, Take take) {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '/' && !(backslash && text[i] == '\\')) continue;
        const std::string_view part = text.substr(from, i - from);
        from = i + 1;
        if (!part.empty() && part != "." && !take(part)) return false;
    }
    return true;
}

// The path as the index keys it: its components joined by "/". Nothing when
// a component is "..": a path asked for never climbs, so that nothing it
// names lies outside the archive's tree.
std::optional<std::string> key_of(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    const bool kept = for_each_part(path, false, [&key](std::string_view part) {
        if (part == "..") return false;
        if (!key.empty()) key += '/';
        key += part;
        return true;
    });
    if (!kept) return std::nullopt;
    return key;
}

// The name of an entry as the archive stores it, as bytes: UTF-8 where the
// format keeps names in Unicode (ZIP and CAB names flagged so, 7z, RAR,
// pax), the archive's own bytes where it keeps them as they were typed
// (tar, cpio, other ZIP names). The library gives them so while it reads in
// a UTF-8 locale (UTF-8 to UTF-8 only checks, and bytes it is not asked to
// convert pass as they are); an LHA name, which it always converts, is read
// as ISO-8859-1, one character for each byte, and turned back into those
// bytes here. Nothing where the library could not give the name.
std::optional<std::string> stored_name(struct archive_entry* entry, bool lha) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::nullopt;
    std::string name(raw);
    if (!lha) return name;
    std::string bytes;
    bytes.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80) {
            bytes += name[i];
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < name.size() &&
                   (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
            bytes += static_cast<char>((b & 0x03) << 6 | (static_cast<unsigned char>(name[i + 1]) & 0x3F));
            ++i;
        } else {
            // A character past U+00FF: a code page the archive names itself
            // (its UTF-8 names with all characters below U+0100 come back as
            // Latin-1 bytes, still examined).
            return name;
        }
    }
    return bytes;
}

// The library reads names in a UTF-8 locale of the calling thread's own,
// whatever the program's locale is, and puts the thread's back after.
class NameLocale {
public:
    NameLocale() {
        if (utf8() != nullptr) previous_ = ::uselocale(utf8());
    }
    NameLocale(const NameLocale&) = delete;
    NameLocale& operator=(const NameLocale&) = delete;
    ~NameLocale() {
        if (previous_ != nullptr) ::uselocale(previous_);
    }

private:
    locale_t previous_ = nullptr;

    static locale_t utf8() {
        static const locale_t made = [] {
            for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
                if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, nullptr)) return l;
            return locale_t{};
        }();
        return made;
    }
};

// The components of a stored name in the archive's tree. "/" and "\" both
// separate (DOS archivers wrote "\"); a leading separator, empty and "."
// components are dropped, and ".." takes the component before it away,
// never more than there are: a name cannot climb out of the archive's top,
// and one that tries is found at the top.
std::vector<std::string_view> components_of(std::string_view name) {
    std::vector<std::string_view> parts;
    for_each_part(name, true, [&parts](std::string_view part) {
        if (part != "..") parts.push_back(part);
        else if (!parts.empty()) parts.pop_back();
        return true;
    });
    return parts;
}

// Regular files and directories; links, hard links (which have no bytes of
// their own), devices, FIFOs and sockets are passed over.
bool kept_kind(struct archive_entry* entry, bool& directory) {
    const auto type = archive_entry_filetype(entry);
    directory = type == AE_IFDIR;
    return directory || (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr);
}

// What an entry's name is checked by when a reader is found standing at it
// again: the name as the library gave it.
std::size_t name_hash(struct archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    return std::hash<std::string_view>()(raw == nullptr ? std::string_view() : std::string_view(raw));
}

EntryInfo info_of(struct archive_entry* entry, bool directory) {
    EntryInfo info;
    info.directory = directory;
    if (!directory && archive_entry_size_is_set(entry)) info.length = std::max<la_int64_t>(archive_entry_size(entry), 0);
    if (archive_entry_mtime_is_set(entry)) {
        info.time.mtime_sec = archive_entry_mtime(entry);
        info.time.mtime_nsec = archive_entry_mtime_nsec(entry);
    }
    if (archive_entry_atime_is_set(entry)) {
        info.time.atime_sec = archive_entry_atime(entry);
        info.time.atime_nsec = archive_entry_atime_nsec(entry);
    }
    return info;
}

// Every name, including the folders that entries' paths imply. Every file
// entry gets a name of its own, so that none is passed over:
// - a name that a folder or an earlier file already has gets "~2" (then
//   "~3", ...) before its extension: DUP.EXE, DUP~2.EXE; so does a folder
//   whose name a file has (the folder of a path A/B where A is a file);
// - a file whose name is empty, or comes to nothing (".", "/", "A/.."), or
//   that the library could not give, or longer than any host path, is named
//   "(entry N)" at the top, N its place in the archive counted from 1.
struct Index {
    struct Node {
        EntryInfo info;
        bool sized = false;          // the archive says the file's length
        std::int64_t ordinal = -1;   // the file's header, counted from 0 in the archive's order
        std::uint64_t place = 0;     // where that header starts, for an archive read at places
        std::uint64_t data = 0;      // where the file's bytes start, just past its header
        std::size_t name_hash = 0;   // of the name as read (name_hash)
        int unreadable = 0;          // the errno that an open gives, where the bytes cannot be had
        std::vector<std::string> children;
    };
    std::unordered_map<std::string, Node> nodes;
    std::unordered_map<std::string, unsigned long> last_suffix;      // by a name's key: the last "~N" given
    std::unordered_map<std::string, std::string> folder_aliases;     // a file's key: the folder made for its name

    Index() { nodes[std::string()].info.directory = true; }

    static std::string join(const std::string& folder, std::string_view name) {
        std::string key = folder;
        if (!key.empty()) key += '/';
        key += name;
        return key;
    }

    // A name in the folder that no node has yet, made from name. The
    // suffixes tried for a name are not tried again, so that a name met a
    // million times costs no more than a million names.
    std::string free_name(const std::string& folder, std::string_view name) {
        const std::size_t dot = name.rfind('.');
        const std::size_t stem = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
        unsigned long& n = last_suffix[join(folder, name)];
        n = std::max(n, 1UL);
        while (true) {
            std::string candidate(name.substr(0, stem));
            candidate += '~';
            candidate += std::to_string(++n);
            candidate += name.substr(stem);
            if (nodes.count(join(folder, candidate)) == 0) return candidate;
        }
    }

    // The folder of that name in the folder, made where there is none.
    // Where a file has the name, the folder is made under a free one, and
    // every later path through that name leads there.
    std::string folder(const std::string& parent, std::string_view name) {
        std::string key = join(parent, name);
        auto it = nodes.find(key);
        if (it != nodes.end() && it->second.info.directory) return key;
        if (it != nodes.end()) {
            auto [alias, made] = folder_aliases.try_emplace(key);
            if (!made) return alias->second;
            const std::string own = free_name(parent, name);
            alias->second = join(parent, own);
            nodes[alias->second].info.directory = true;
            nodes[parent].children.push_back(own);
            return alias->second;
        }
        nodes[key].info.directory = true;
        nodes[parent].children.emplace_back(name);
        return key;
    }

    std::string folders(const std::vector<std::string_view>& parts, std::size_t count) {
        std::string key;
        for (std::size_t i = 0; i < count; ++i) key = folder(key, parts[i]);
        return key;
    }

    // A new file node of that name in the folder, under a free name where
    // the name is taken.
    Node& file(const std::string& parent, std::string_view name) {
        std::string own(name);
        auto [it, made] = nodes.try_emplace(join(parent, own));
        if (!made) {
            own = free_name(parent, name);
            it = nodes.try_emplace(join(parent, own)).first;
        }
        nodes[parent].children.push_back(std::move(own));
        return it->second;
    }

    const Node* find(std::string_view path) const {
        const auto key = key_of(path);
        if (!key) return nullptr;
        auto it = nodes.find(*key);
        return it == nodes.end() ? nullptr : &it->second;
    }
};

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

// The first bytes of an entry: what lies past them is not decoded.
class HeadReader final : public ByteReader {
public:
    HeadReader(std::vector<std::uint8_t> head, std::int64_t length) : head_(std::move(head)), length_(length) {}

    std::int64_t size() const override { return length_; }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (offset < head_.size()) {
            const std::size_t n = std::min<std::uint64_t>(count, head_.size() - offset);
            std::memcpy(buffer, head_.data() + offset, n);
            return static_cast<long>(n);
        }
        if (length_ >= 0 && offset >= static_cast<std::uint64_t>(length_)) return 0;
        errno = EFBIG;
        return -1;
    }

private:
    std::vector<std::uint8_t> head_;
    std::int64_t length_;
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
    LazyHeadReader(std::unique_ptr<Pass> pass, std::int64_t length) : pass_(std::move(pass)), length_(length) {}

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
        errno = failed_ != 0 ? failed_ : EFBIG;
        return -1;
    }

private:
    std::unique_ptr<Pass> pass_;
    std::int64_t length_;
    std::vector<std::uint8_t> head_;
    bool ended_ = false;
    int failed_ = 0;
};

class ArchiveContainer final : public Container {
public:
    explicit ArchiveContainer(std::unique_ptr<ByteReader> bytes) : bytes_(std::move(bytes)) {}

    // False when the bytes hold no archive this reads; an archive that holds
    // one entry or more but cannot be read through is kept, as unreadable.
    bool build_index();

    int volumes() const override { return 0; }
    Listed list(int volume, std::string_view dir, const EntrySink& sink) override;
    Named look_up(int volume, std::string_view path, EntryInfo* info) override;
    std::unique_ptr<ByteReader> open(int volume, std::string_view path, bool whole) override;

private:
    std::unique_ptr<ByteReader> bytes_;
    Index index_;
    bool readable_ = false;
    int format_ = 0;
    bool at_places_ = false;

    // The reader that decodes forward, and the ordinal of the header it reads next.
    std::unique_ptr<Pass> forward_;
    std::int64_t next_ordinal_ = 0;
    // The files of the folder listed last not opened yet, and the heads kept.
    std::vector<std::int64_t> wanted_;
    std::vector<std::int64_t> opened_;
    struct Kept {
        std::vector<std::uint8_t> head;
        bool ended = false;
    };
    std::unordered_map<std::int64_t, Kept> kept_;
    std::size_t kept_bytes_ = 0;
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(head_cap);

    std::uint64_t header_at(const Index::Node& node);
    struct archive_entry* forward_to(const Index::Node& node);
    void keep_passed(std::int64_t ordinal);
    bool is_wanted(std::int64_t ordinal) const { return std::binary_search(wanted_.begin(), wanted_.end(), ordinal); }
    bool was_opened(std::int64_t ordinal) const { return std::binary_search(opened_.begin(), opened_.end(), ordinal); }
    void mark_opened(std::int64_t ordinal);
    std::unique_ptr<ByteReader> decode(struct archive* a, struct archive_entry* entry, const Index::Node& node,
                                       bool whole);
};

// The archive is read through once; it is readable only when that pass met
// its end within the bounds.
bool ArchiveContainer::build_index() {
    const NameLocale names;
    Pass pass(*bytes_, 0, 64 * 1024);
    if (!pass.open_any()) return false;
    std::size_t entries = 0;
    std::size_t name_bytes = 0;
    bool ended = false;
    while (struct archive_entry* entry = pass.next(&ended)) {
        const std::int64_t ordinal = static_cast<std::int64_t>(entries);
        if (++entries > max_entries) return true;
        format_ = archive_format(pass.get());
        const int base = format_ & ARCHIVE_FORMAT_BASE_MASK;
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
            index_.folders(parts, parts.size());
            continue;
        }
        std::string own;
        std::string folder;
        if (parts.empty()) {
            own = "(entry " + std::to_string(ordinal + 1) + ")";
        } else {
            own = parts.back();
            folder = index_.folders(parts, parts.size() - 1);
        }
        name_bytes += folder.size() + own.size() + 8;
        if (name_bytes > max_name_bytes) return true;
        Index::Node& node = index_.file(folder, own);
        node.info = info_of(entry, false);
        node.sized = archive_entry_size_is_set(entry) != 0;
        node.ordinal = ordinal;
        node.place = static_cast<std::uint64_t>(archive_read_header_position(pass.get()));
        node.data = static_cast<std::uint64_t>(archive_filter_bytes(pass.get(), 0));
        node.name_hash = name_hash(entry);
        node.unreadable = unreadable;
    }
    if (entries == 0) return false;
    readable_ = ended;
    // Entries are compressed one by one in a ZIP, and not at all in a plain
    // tar or cpio: a header's place in the bytes is where its entry begins.
    const int base = format_ & ARCHIVE_FORMAT_BASE_MASK;
    at_places_ = archive_filter_count(pass.get()) == 1 &&
                 (base == ARCHIVE_FORMAT_ZIP || base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO);
    return true;
}

// An archive's folders have no device and inode of their own, and it holds
// no links: the checks of the host's directories do not apply.
Container::Listed ArchiveContainer::list(int volume, std::string_view dir, const EntrySink& sink) {
    if (!readable_) return Listed::unreadable;
    const Index::Node* folder = volume == 0 ? index_.find(dir) : nullptr;
    if (folder == nullptr || !folder->info.directory) return Listed::no_directory;
    const auto key = key_of(dir);
    const std::string prefix = key->empty() ? std::string() : *key + "/";
    std::vector<std::int64_t> wanted;
    for (const std::string& name : folder->children) {
        if (!sink.wants(sink.context, name)) continue;
        const Index::Node& node = *index_.find(prefix + name);
        if (!sink.take(sink.context, name, node.info)) return Listed::unreadable;
        if (!node.info.directory && !was_opened(node.ordinal)) wanted.push_back(node.ordinal);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted_ = std::move(wanted);
    return Listed::all;
}

Container::Named ArchiveContainer::look_up(int volume, std::string_view path, EntryInfo* info) {
    if (!readable_) return Named::unreadable;
    const Index::Node* node = volume == 0 ? index_.find(path) : nullptr;
    if (node != nullptr) {
        if (info != nullptr) *info = node->info;
        return node->info.directory ? Named::directory : Named::file;
    }
    const Index::Node* folder = volume == 0 ? index_.find(folder_of(path)) : nullptr;
    return folder != nullptr && folder->info.directory ? Named::no_such_name : Named::no_directory;
}

std::unique_ptr<ByteReader> ArchiveContainer::open(int volume, std::string_view path, bool whole) {
    const Index::Node* node = readable_ && volume == 0 ? index_.find(path) : nullptr;
    if (node == nullptr || node->info.directory) {
        errno = node == nullptr ? ENOENT : EISDIR;
        return nullptr;
    }
    if (node->unreadable != 0) {
        errno = node->unreadable;
        return nullptr;
    }
    if (node->sized && node->info.length > whole_cap && whole) {
        errno = EFBIG;
        return nullptr;
    }
    const NameLocale names;
    mark_opened(node->ordinal);
    if (auto kept = kept_.find(node->ordinal); kept != kept_.end()) {
        Kept head = std::move(kept->second);
        kept_bytes_ -= head.head.size();
        kept_.erase(kept);
        if (!whole || head.ended) {
            const std::int64_t length = head.ended ? static_cast<std::int64_t>(head.head.size()) : node->info.length;
            return std::make_unique<HeadReader>(std::move(head.head), node->sized || head.ended ? length : -1);
        }
    }
    std::unique_ptr<Pass> own;
    struct archive_entry* entry = nullptr;
    if (at_places_) {
        own = std::make_unique<Pass>(*bytes_, header_at(*node), 16 * 1024, 64);
        entry = own->open_format(format_) ? own->next() : nullptr;
        if (!is_entry(entry, *node)) entry = nullptr;
    }
    // Where the entry is not found at its place, the archive is read up to it.
    Pass* pass = own.get();
    if (entry == nullptr) {
        entry = forward_to(*node);
        pass = forward_.get();
    }
    if (entry == nullptr) return nullptr;
    if (pass == own.get() && !whole && node->sized && archive_entry_is_encrypted(entry) == 0)
        return std::make_unique<LazyHeadReader>(std::move(own), node->info.length);
    auto bytes = decode(pass->get(), entry, *node, whole);
    if (bytes == nullptr && pass == forward_.get() && errno == EIO) forward_.reset();
    return bytes;
}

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
    if (was_opened(ordinal) || kept_.count(ordinal) != 0) return;
    const bool wanted = is_wanted(ordinal);
    for (auto it = kept_.begin(); wanted && kept_bytes_ + head_cap > kept_budget && it != kept_.end();) {
        if (is_wanted(it->first)) {
            ++it;
            continue;
        }
        kept_bytes_ -= it->second.head.size();
        it = kept_.erase(it);
    }
    if (kept_bytes_ + head_cap > kept_budget) return;
    Kept kept;
    auto head = read_head(forward_->get(), scratch_, &kept.ended);
    if (!head) return;  // the error shows again when this entry is opened
    kept.head = std::move(*head);
    kept_bytes_ += kept.head.size();
    kept_.emplace(ordinal, std::move(kept));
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
    const std::int64_t length = ended ? static_cast<std::int64_t>(head->size()) : node.sized ? node.info.length : -1;
    return std::make_unique<HeadReader>(std::move(*head), length);
}

}  // namespace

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
    return container;
}

}  // namespace dos
