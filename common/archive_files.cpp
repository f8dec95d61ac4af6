// An archive read through libarchive as a file source. Every read of the
// archive starts from its beginning on a descriptor of its own, opened as the
// host's files are and read through the fault seam; the names and kinds of its
// entries are read once, at the first question, and kept.
//
// What may be read: only the formats of the archives walked (not, e.g., mtree,
// whose entries name files of the host) and only the compressions decoded in
// the library itself, so that reading an archive never starts a program.
#include "archive_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dos_internal.h"

namespace dos {
namespace {

using detail::seam_fails;

// A damaged or hostile archive can claim any number of entries (a tar of
// empty headers holds 2,000,000 in 1 GB): past these bounds it is taken as
// unreadable, so that its index can neither grow without end nor leave names
// out unsaid.
constexpr std::size_t max_entries = 1'000'000;
constexpr std::size_t max_name_bytes = 256u << 20;
// Longer names are passed over: no host path could hold them.
constexpr std::size_t max_entry_path = 4096;

// One pass through the archive, from its start.
class Reader {
public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (archive_ != nullptr) archive_read_free(archive_);
        if (fd_ >= 0) {
            // A failed close still releases the descriptor; nothing was written.
            (void)seam_fails(fault::Op::close);
            ::close(fd_);
        }
    }

    bool open(const std::string& path, bool follow_link) {
        if (seam_fails(fault::Op::open)) return false;
        fd_ = detail::open_checked(AT_FDCWD, path.c_str(), OpenMode::read_only, follow_link);
        if (fd_ < 0) return false;
        archive_ = archive_read_new();
        if (archive_ == nullptr) return false;
        enable_formats(archive_);
        archive_read_set_callback_data(archive_, this);
        archive_read_set_read_callback(archive_, &Reader::read);
        archive_read_set_seek_callback(archive_, &Reader::seek);
        return archive_read_open1(archive_) == ARCHIVE_OK;
    }

    struct archive* get() const { return archive_; }

private:
    int fd_ = -1;
    struct archive* archive_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    static constexpr std::size_t buffer_size = 64 * 1024;

    static void enable_formats(struct archive* a) {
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

    static la_ssize_t read(struct archive* a, void* client, const void** out) {
        auto* self = static_cast<Reader*>(client);
        const fault::Verdict verdict = fault::check(fault::Op::read);
        if (verdict == fault::Verdict::fail) {
            archive_set_error(a, EIO, "read failed");
            return -1;
        }
        if (!self->buffer_) self->buffer_.reset(new char[buffer_size]);
        const std::size_t count = verdict == fault::Verdict::shorten ? buffer_size / 2 : buffer_size;
        while (true) {
            const ssize_t got = ::read(self->fd_, self->buffer_.get(), count);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) archive_set_error(a, errno, "read failed");
            *out = self->buffer_.get();
            return got;
        }
    }

    static la_int64_t seek(struct archive* a, void* client, la_int64_t offset, int whence) {
        auto* self = static_cast<Reader*>(client);
        if (seam_fails(fault::Op::seek)) {
            archive_set_error(a, EIO, "seek failed");
            return ARCHIVE_FATAL;
        }
        const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence);
        if (at < 0) {
            archive_set_error(a, errno, "seek failed");
            return ARCHIVE_FATAL;
        }
        return static_cast<la_int64_t>(at);
    }
};

// The path as the index keys it: its components joined by "/", with no
// empty or "." ones. Nothing when a component is "..", so that no name can
// lead out of the folder it is listed in.
std::optional<std::string> key_of(std::string_view path) {
    std::string key;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

// The key of an entry's own path, or nothing for a name to pass over: an
// absolute one, one holding "..", a "\" (a separator where the archive was
// made, perhaps) or a NUL, and one longer than any host path. A C string ends
// at its first NUL, so that only a name given with its length can hold one;
// the check stays for the day an entry's name is taken so.
std::optional<std::string> entry_key(const char* raw) {
    if (raw == nullptr) return std::nullopt;
    const std::string_view path(raw);
    if (path.size() > max_entry_path || path.empty() || path[0] == '/') return std::nullopt;
    if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return std::nullopt;
    auto key = key_of(path);
    if (key && key->empty()) return std::nullopt;  // "./": the top itself
    return key;
}

// A request's path: a leading "/" (the form after "ARCHIVE!") is allowed.
std::optional<std::string> request_key(std::string_view path) {
    return key_of(path);
}

// Regular files and directories; links, hard links (which have no bytes of
// their own), devices, FIFOs and sockets are passed over.
bool kept_kind(struct archive_entry* entry, bool& directory) {
    const auto type = archive_entry_filetype(entry);
    directory = type == AE_IFDIR;
    return directory || (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr);
}

}  // namespace

// Every name, including the folders that entries' paths imply; a name met as
// both a file and a folder is a folder, since it has names inside.
struct ArchiveSource::Index {
    struct Node {
        bool directory = false;
        std::vector<std::string> children;
    };
    std::unordered_map<std::string, Node> nodes{{std::string(), Node{true, {}}}};

    void add(const std::string& key, bool directory) {
        std::size_t from = 0;
        while (true) {
            const std::size_t slash = key.find('/', from);
            const bool last = slash == std::string::npos;
            std::string here = last ? key : key.substr(0, slash);
            const bool directory_here = !last || directory;
            auto [node, inserted] = nodes.try_emplace(here, Node{directory_here, {}});
            if (!inserted) node->second.directory = node->second.directory || directory_here;
            if (inserted) {
                const std::size_t parent_end = from == 0 ? 0 : from - 1;
                nodes[key.substr(0, parent_end)].children.push_back(here.substr(from));
            }
            if (last) return;
            from = slash + 1;
        }
    }

    const Node* find(const std::string& key) const {
        auto it = nodes.find(key);
        return it == nodes.end() ? nullptr : &it->second;
    }
};

ArchiveSource::ArchiveSource(std::string archive_path, bool follow_link)
    : archive_(std::move(archive_path)), follow_link_(follow_link) {}

ArchiveSource::~ArchiveSource() = default;

// The archive is read through once; it is readable only when that pass met
// its end within the bounds.
const ArchiveSource::Index* ArchiveSource::index() {
    if (indexed_) return readable_ ? index_.get() : nullptr;
    indexed_ = true;
    Reader reader;
    if (!reader.open(archive_, follow_link_)) return nullptr;
    auto index = std::make_unique<Index>();
    std::size_t entries = 0;
    std::size_t name_bytes = 0;
    struct archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
        bool directory = false;
        if (++entries > max_entries) return nullptr;
        if (!kept_kind(entry, directory)) continue;
        const auto key = entry_key(archive_entry_pathname(entry));
        if (!key) continue;
        name_bytes += key->size();
        if (name_bytes > max_name_bytes) return nullptr;
        index->add(*key, directory);
    }
    if (status != ARCHIVE_EOF) return nullptr;
    index_ = std::move(index);
    readable_ = true;
    return index_.get();
}

// An archive's folders have no device and inode of their own, and it holds
// no links: the request's checks of the host's directories do not apply.
FileSource::Listed ArchiveSource::list(const ListRequest& request, const EntrySink& sink) {
    const Index* names = index();
    if (names == nullptr) return Listed::unreadable;
    const auto key = request_key(request.dir);
    const Index::Node* dir = key ? names->find(*key) : nullptr;
    if (dir == nullptr || !dir->directory) return Listed::no_directory;
    const std::string prefix = key->empty() ? std::string() : *key + "/";
    for (const std::string& name : dir->children) {
        if (!sink.wants(sink.context, name)) continue;
        if (!sink.take(sink.context, name, names->find(prefix + name)->directory)) return Listed::unreadable;
    }
    return Listed::all;
}

FileSource::Named ArchiveSource::look_up(const std::string& path, std::string_view dir) {
    const Index* names = index();
    if (names == nullptr) return Named::inaccessible;
    const auto key = request_key(path);
    if (const Index::Node* node = key ? names->find(*key) : nullptr)
        return node->directory ? Named::directory : Named::file;
    const auto dir_key = request_key(dir);
    const Index::Node* folder = dir_key ? names->find(*dir_key) : nullptr;
    return folder != nullptr && folder->directory ? Named::no_such_name : Named::no_directory;
}

int ArchiveSource::open(const std::string&, OpenMode, bool, std::int64_t*) {
    errno = ENOTSUP;
    return -1;
}

long ArchiveSource::read_head(const std::string& path, void* buffer, std::size_t cap) {
    const Index* names = index();
    const auto key = request_key(path);
    const Index::Node* node = names != nullptr && key ? names->find(*key) : nullptr;
    if (node == nullptr || node->directory) return -1;
    Reader reader;
    if (!reader.open(archive_, follow_link_)) return -1;
    struct archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
        bool directory = false;
        if (!kept_kind(entry, directory) || directory || entry_key(archive_entry_pathname(entry)) != key) continue;
        if (archive_entry_is_encrypted(entry)) return -1;
        auto* bytes = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < cap) {
            const la_ssize_t got = archive_read_data(reader.get(), bytes + done, cap - done);
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<long>(done);
    }
    return -1;  // the archive changed since it was indexed
}

}  // namespace dos
