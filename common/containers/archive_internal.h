// What the files of the archives (archive_files.cpp and the archive_*.cpp
// beside it) share: the bounds, the reader pass, the names and the index,
// and the container itself.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_map>
#include <vector>

#include "containers/container.h"

namespace dos::archives {

// A damaged or hostile archive can claim any number of entries (a tar of
// empty headers holds 2,000,000 in 1 GB): past these bounds it is taken as
// unreadable, so that its index can neither grow without end nor leave names
// out unsaid.
constexpr std::size_t max_entries = 1'000'000;
constexpr std::size_t max_name_bytes = 256u << 20;
// A file whose name is longer is named by its place ("(entry N)"): no host
// path could hold the name.
constexpr std::size_t max_entry_path = 4096;
// The samples of entries kept from the decoding of a stream archive, all
// together (archive_samples.cpp; a test may set a smaller bound).
constexpr std::size_t samples_budget = 32u << 20;

void enable_formats(struct archive* a);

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

// ---- names (archive_names.cpp) ----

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

std::optional<std::string> stored_name(struct archive_entry* entry, bool lha);
std::vector<std::string_view> components_of(std::string_view name);
bool kept_kind(struct archive_entry* entry, bool& directory);
std::size_t name_hash(struct archive_entry* entry);
EntryInfo info_of(struct archive_entry* entry, bool directory);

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

// ---- the index and the container (archive_files.cpp; the forward reader: archive_forward.cpp) ----

// Every name, including the folders that entries' paths imply. Every file
// entry gets a name of its own, so that none is passed over:
// - a name that a folder or an earlier file already has gets "~2" (then
//   "~3", ...) before its extension: DUP.EXE, DUP~2.EXE; so does a folder
//   whose name a file has (the folder of a path A/B where A is a file);
// - a file whose name is empty, or comes to nothing (".", "/", "A/.."), or
//   that the library could not give, or longer than any host path, is named
//   "(entry N)" at the top, N its place in the archive counted from 1.
//
// Kept compact, as an archive may hold a million entries and the library
// holds its own records of them while the index is built: each node in 48
// bytes (its own name in a block of names, a folder's children chained in
// the order they were met), the few files whose numbers do not fit there
// (a length or a place past 4 GiB, a time before 1970 or past 2106, parts of
// seconds) with those numbers in a table beside, and a table
// from (folder, name) to node for the look-ups. A path is found one
// component at a time from the top.
class Index {
public:
    static constexpr std::uint32_t none = 0xFFFFFFFFu;

    // A node as it is read: a copy of what the index holds.
    struct Node {
        std::int64_t length = 0;  // a file's length, where the archive says it
        FileTime time{};          // as the archive says it, else 0
        std::uint64_t place = 0;     // where the file's header starts, for an archive read at places
        std::uint64_t data = 0;      // where the file's bytes start, just past its header
        std::size_t name_hash = 0;   // of the name as read (name_hash)
        std::int32_t ordinal = -1;   // the file's header, counted from 0 in the archive's order
        std::uint32_t parent = none;
        std::uint32_t name_at = 0, name_size = 0;  // the node's own name in the block of names
        std::uint32_t path_size = 0;               // of a folder's whole path ("A/B")
        std::uint32_t first_child = none, next_sibling = none;
        std::uint8_t unreadable = 0;  // the errno that an open gives, where the bytes cannot be had
        bool directory = false;
        bool sized = false;  // the archive says the file's length

        EntryInfo info() const {
            EntryInfo made;
            made.directory = directory;
            made.length = length;
            made.time = time;
            return made;
        }
    };

    Index();

    // The folder of that name in the folder, made where there is none.
    // Where a file has the name, the folder is made under a free one, and
    // every later path through that name leads there.
    std::uint32_t folder(std::uint32_t parent, std::string_view name);
    // The folder of the first count parts, from the top.
    std::uint32_t folders(const std::vector<std::string_view>& parts, std::size_t count);
    // A new file node of that name in the folder, under a free name where
    // the name is taken, holding the file's numbers from fields (its
    // length, times, places, ordinal, name hash, kind and errno).
    void file(std::uint32_t parent, std::string_view name, const Node& fields);
    // Once every entry is in: the memory kept only for building is given back.
    void finish();

    Node node(std::uint32_t at) const;
    std::string_view name_of(const Node& node) const { return name_at(node.name_at, node.name_size); }
    std::optional<Node> find(std::string_view path) const;

private:
    // A node as it is kept. A folder's numbers are its children and the
    // length of its path; a file's, where they fit, are kept here, else in
    // the table of wide files.
    struct Packed {
        std::uint32_t parent = none;
        std::uint32_t next_sibling = none;
        std::uint32_t name_at = 0;
        std::uint16_t name_size = 0;
        std::uint8_t unreadable = 0;
        std::uint8_t kind = 0;          // directory, sized, wide (the bits below)
        std::uint32_t link = none;      // a folder: its first child; a file: its ordinal
        std::uint32_t size = 0;         // a folder: its path's length; a file: its length, or its place among the wide
        std::uint32_t place = 0;        // a folder, while building: its last child; a file: its header's place
        std::uint32_t past_header = 0;  // a file: its bytes' start, from its header's place
        std::uint32_t mtime = 0, atime = 0;  // a file: the seconds of its times
        std::uint32_t hash_low = 0, hash_high = 0;
    };
    static constexpr std::uint8_t is_directory = 1, is_sized = 2, is_wide = 4;
    // A file's numbers that do not fit in its node.
    struct Wide {
        std::int64_t length = 0;
        std::uint64_t place = 0, data = 0;
        FileTime time{};
    };

    // In chunks that never move, so that a million nodes are never copied
    // to grow.
    static constexpr std::uint32_t chunk = 4096;
    std::vector<std::unique_ptr<Packed[]>> chunks_;
    std::uint32_t count_ = 0;
    std::vector<std::unique_ptr<Wide[]>> wide_chunks_;
    std::uint32_t wide_count_ = 0;
    // The names in blocks, each name whole in one (a name longer than a
    // block has one of its own): name_at is the block's number times the
    // block's size, plus the name's place in it.
    static constexpr std::uint32_t name_block = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> names_;
    std::uint32_t name_block_used_ = name_block;
    // The folders of the last path met, one a component: an archive's next
    // entry is mostly in the same folder.
    std::vector<std::string> last_parts_;
    std::vector<std::uint32_t> last_folders_;
    std::vector<std::uint32_t> slots_;  // open addressing: node numbers, none where free
    std::unordered_map<std::string, unsigned long> last_suffix_;         // by folder and name: the last "~N" given
    std::unordered_map<std::uint32_t, std::uint32_t> folder_aliases_;    // a file: the folder made for its name

    static std::size_t hash(std::uint32_t parent, std::string_view name) {
        return std::hash<std::string_view>()(name) ^ (static_cast<std::size_t>(parent) * 0x9E3779B97F4A7C15ull);
    }
    Packed& at(std::uint32_t n) { return chunks_[n / chunk][n % chunk]; }
    const Packed& at(std::uint32_t n) const { return chunks_[n / chunk][n % chunk]; }
    std::string_view name_at(std::uint32_t at, std::uint32_t size) const {
        return std::string_view(names_[at / name_block].get() + at % name_block, size);
    }
    std::uint32_t lookup(std::uint32_t parent, std::string_view name) const;
    std::uint32_t add(std::uint32_t parent, std::string_view name, bool directory);
    std::uint32_t keep_name(std::string_view name);
    void grow();
    std::string free_name(std::uint32_t parent, std::string_view name);
};

bool is_entry(struct archive_entry* entry, const Index::Node& node);
std::optional<std::vector<std::uint8_t>> read_head(struct archive* a, std::vector<std::uint8_t>& scratch, bool* ended);

// ---- samples (archive_samples.cpp) ----

// What is kept of a file's bytes decoded in passing, so that its test needs
// no second decoding: pieces of its head (its first head_cap bytes), those a
// test reads (the first bytes, the PE headers at e_lfanew, the entry code at
// AddressOfEntryPoint, and where containers are entered the bytes that tell
// one), and how long the head is. A read of anything else decodes the entry
// again (the reader then gives what a reader of the whole head gives).
struct Sample {
    struct Piece {
        std::uint32_t from = 0;    // in the file
        std::uint32_t length = 0;
        std::uint32_t at = 0;      // in bytes
    };
    std::vector<Piece> pieces;  // by place, neither overlapping nor touching
    std::vector<std::uint8_t> bytes;
    std::uint64_t head = 0;  // the head's length: min(length, head_cap), less where the file ended sooner
    bool ended = false;      // the file ended within the bytes decoded
    std::int64_t length = -1;
    // Where containers are entered: the file's bytes were looked at as they
    // were decoded and tell no image or archive (those bytes are not kept).
    bool no_container = false;

    std::size_t weight() const { return bytes.size() + pieces.size() * sizeof(Piece) + sizeof(Sample) + 64; }
    // Copies count bytes from the file's place from; false when not all of them are kept.
    bool copy(std::uint64_t from, void* out, std::size_t count) const;
};

// The most a sample can weigh, as sampling is set for the run.
std::size_t sample_weight_bound();
// The bound of all samples of one archive, for this run.
std::size_t samples_budget_now();
// The sample of the file the pass stands at (length its length); nothing
// when its bytes cannot be decoded (the error shows again when it is opened).
std::optional<Sample> take_sample(struct archive* a, std::int64_t length, std::vector<std::uint8_t>& scratch);

class ArchiveContainer final : public Container {
public:
    explicit ArchiveContainer(std::unique_ptr<ByteReader> bytes) : bytes_(std::move(bytes)) {}

    // False when the bytes hold no archive this reads; an archive that holds
    // one entry or more but cannot be read through is kept, as unreadable.
    bool build_index();
    // The entries the index pass met.
    std::size_t entries() const { return entries_; }

    // An opening for a worker over bytes of its own, sharing the index an
    // opening built (which no opening changes once it is built). It reads an
    // entry only at its place: one not found there fails with EIO, and is
    // left to the opening that decodes forward.
    struct Learnt {
        std::shared_ptr<const Index> index;
        int format = 0;
    };
    ArchiveContainer(std::unique_ptr<ByteReader> bytes, Learnt learnt)
        : bytes_(std::move(bytes)), index_(std::move(learnt.index)), readable_(true), format_(learnt.format),
          at_places_(true), places_only_(true) {}

    int volumes() const override { return 0; }
    Listed list(int volume, std::string_view dir, const EntrySink& sink) override;
    Named look_up(int volume, std::string_view path, EntryInfo* info) override;
    std::unique_ptr<ByteReader> open(int volume, std::string_view path, bool whole) override;
    // A ZIP's entries are each reached where they lie, through the index
    // built once: workers open it again over that index. A plain tar or cpio,
    // also read at places, is still read on the walk's thread.
    bool opens_again() const override;
    Reopen reopener() const override;
    bool reads_host_file(int fd) const override { return bytes_->reads_host_file(fd); }

    // The entry's bytes decoded from the archive, kept samples aside.
    std::unique_ptr<ByteReader> decoded(const Index::Node& node, bool whole);

private:
    std::unique_ptr<ByteReader> bytes_;
    std::shared_ptr<const Index> index_ = std::make_shared<const Index>();
    bool readable_ = false;
    std::size_t entries_ = 0;
    int format_ = 0;
    bool at_places_ = false;
    bool places_only_ = false;  // a worker's opening: never decodes forward

    // The reader that decodes forward, and the ordinal of the header it reads next.
    std::unique_ptr<Pass> forward_;
    std::int64_t next_ordinal_ = 0;
    // By ordinal: the files opened (none in a worker's opening), and each
    // file's turn in a walk as it is foreseen (its folders' names in byte
    // order, a folder's files before its folders); the samples kept, by turn.
    std::vector<bool> opened_;
    std::vector<std::uint32_t> turns_;
    std::set<std::pair<std::uint32_t, std::int64_t>> by_turn_;
    std::uint32_t walked_to_ = 0;  // the latest turn of a file opened
    // The samples kept, by ordinal, and what they weigh together.
    std::unordered_map<std::int64_t, Sample> samples_;
    std::size_t sample_bytes_ = 0;
    std::size_t budget_ = samples_budget_now();
    // The samples of the files opened, kept for their next openings (the
    // test of a file the walk has looked into for a container, a cleaning
    // after the test), which may come after the walk has opened the files
    // that follow (a worker took the test, and gave it back): the oldest go
    // first past a quarter of the budget, the newest always stays. Within
    // the budget together with the others.
    std::unordered_map<std::int64_t, Sample> opened_samples_;
    std::deque<std::int64_t> opened_order_;
    std::size_t opened_bytes_ = 0;
    std::size_t held_bytes() const { return sample_bytes_ + opened_bytes_; }
    void keep_opened(std::int64_t ordinal, Sample sample);
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(head_cap);

    std::uint64_t header_at(const Index::Node& node);
    struct archive_entry* forward_to(const Index::Node& node);
    void keep_passed(std::int64_t ordinal, struct archive_entry* entry);
    bool keep_sample(std::int64_t ordinal, struct archive* a, std::int64_t length);
    std::unique_ptr<ByteReader> sampled(const Index::Node& node, bool whole);
    bool was_opened(std::int64_t ordinal) const {
        return ordinal >= 0 && static_cast<std::size_t>(ordinal) < opened_.size() && opened_[static_cast<std::size_t>(ordinal)];
    }
    void mark_opened(std::int64_t ordinal);
    std::uint32_t turn_of(std::int64_t ordinal) const {
        return ordinal >= 0 && static_cast<std::size_t>(ordinal) < turns_.size() ? turns_[static_cast<std::size_t>(ordinal)]
                                                                                  : UINT32_MAX;
    }
    void foresee_turns(std::size_t entries);
    Sample drop_sample(std::int64_t ordinal);
    std::unique_ptr<ByteReader> decode(struct archive* a, struct archive_entry* entry, const Index::Node& node,
                                       bool whole);
};

}  // namespace dos::archives
