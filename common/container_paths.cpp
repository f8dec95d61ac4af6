// Paths into disk images and archives, and the files open inside them.
//
// State kept between calls (Kept): the containers opened lately, each under
// the text of the path that names it, with the one that holds it (so that a
// container inside another keeps the outer one open as long as it lives);
// the host paths of containers the user typed, which may be links; the
// files and pins open inside containers; and why the last open for writing
// inside one was refused.
#include "container_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "dos_internal.h"
#include "image_writes.h"

namespace dos {

namespace {

// Containers inside containers inside containers: deeper than this is not
// opened (a ZIP holding itself would otherwise go on for ever).
constexpr int max_depth = max_container_depth;
// Containers kept open at once; a walk asks about one at a time, and -i
// checks the next before it enters the last.
constexpr std::size_t kept_containers = 8;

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
    std::shared_ptr<Level> level;  // keeps the container open while the file is
    std::unique_ptr<ByteReader> bytes;
    std::unique_ptr<detail::ImageWriter> writer;  // opened for writing: where its bytes lie in the image
    EntryInfo info;
    std::int64_t position = 0;
};

struct EntryPin {
    bool in_use = false;
    std::string host;  // to open it again
    EntryInfo info;
    // The DOS bits as they were last set through the pin: nothing inside an
    // image is changed but the bytes of a file, so a cleared read-only bit
    // lives here only, long enough for the file to be opened for writing.
    std::uint8_t attributes = 0;
};

struct Kept {
    std::vector<std::shared_ptr<Level>> levels;
    std::set<std::string> typed;  // containers the user named, reached through links where they are links
    std::uint64_t next_serial = 1;
    std::uint64_t clock = 0;
    std::vector<EntryFile> files;
    std::vector<EntryPin> pins;
    std::string refused_host;  // the last file refused for writing
    std::string refused_why;
};

Kept& kept() {
    static Kept state;
    return state;
}

std::shared_ptr<Level> find_level(const std::string& key) {
    Kept& k = kept();
    for (auto& level : k.levels)
        if (level->key == key) {
            level->last_use = ++k.clock;
            return level;
        }
    return nullptr;
}

void keep_level(const std::shared_ptr<Level>& level) {
    Kept& k = kept();
    if (k.levels.size() >= kept_containers) {
        auto oldest = std::min_element(k.levels.begin(), k.levels.end(),
                                       [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
        k.levels.erase(oldest);
    }
    level->last_use = ++k.clock;
    k.levels.push_back(level);
}

// A mark: "!" then the end, "/", or "p" and a volume number then the end or
// "/". Sets the volume (0 for none) and where the rest of the path begins.
bool mark_at(std::string_view host, std::size_t bang, int& volume, std::size_t& rest) {
    std::size_t at = bang + 1;
    volume = 0;
    if (at < host.size() && host[at] == 'p') {
        std::size_t digits = at + 1;
        int number = 0;
        while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9' && number < 10000)
            number = number * 10 + (host[digits++] - '0');
        if (digits == at + 1 || number == 0 || (digits < host.size() && host[digits] != '/')) return false;
        volume = number;
        at = digits;
    } else if (at < host.size() && host[at] != '/') {
        return false;
    }
    rest = at;
    return true;
}

std::string_view inner_of(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

enum class Opened { not_container, opened, unreadable };

// The bytes the prefix names, when it is a regular file: on the host, or in
// the container it lies in.
std::unique_ptr<ByteReader> bytes_of(const Level* outer, int volume, std::string_view inner, const std::string& host,
                                     bool follow_link, bool whole) {
    if (outer == nullptr) return open_host_reader(host, follow_link);
    EntryInfo info;
    if (outer->container->look_up(volume, inner, &info) != Container::Named::file) return nullptr;
    return outer->container->open(volume, inner, whole);
}

Opened open_level(const std::shared_ptr<Level>& outer, int volume, std::string_view inner, const std::string& key,
                  bool follow_link, std::shared_ptr<Level>& out) {
    std::unique_ptr<ByteReader> head = bytes_of(outer.get(), volume, inner, key, follow_link, false);
    if (!head) {
        // A regular file that could not be opened for a failing disk or for
        // want of descriptors may still be an image or an archive: it cannot
        // be read, it is not a plain file. (A folder is never opened here.)
        if (outer == nullptr && (errno == EIO || errno == EMFILE || errno == ENFILE)) {
            const int why = errno;
            const detail::Located at = detail::locate(key);
            struct stat st {};
            if (::fstatat(at.dirfd, at.name, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                errno = why;
                return Opened::unreadable;
            }
        }
        return Opened::not_container;
    }
    const ContainerKind kind = sniff_container(*head);
    if (kind == ContainerKind::none) return Opened::not_container;
    if (kind == ContainerKind::unreadable) {
        errno = EIO;
        return Opened::unreadable;
    }
    const int depth = outer ? outer->depth + 1 : 1;
    if (depth > max_depth) {
        errno = ELOOP;
        return Opened::unreadable;
    }
    const bool compressed = kind == ContainerKind::archive && compressed_stream(*head);
    // An image is read where it lies; inside an archive only a whole copy
    // can be read at random.
    std::unique_ptr<ByteReader> bytes = std::move(head);
    if (outer) {
        bytes = outer->container->open(volume, inner, true);
        if (!bytes) return Opened::unreadable;
    }
    auto level = std::make_shared<Level>();
    level->container = open_container(std::move(bytes), kind, outer ? std::string() : key);
    // Only a compressed tar is an archive; a compressed log is just a file.
    if (!level->container && compressed) return Opened::not_container;
    if (!level->container) {
        if (errno == 0) errno = EIO;
        return Opened::unreadable;
    }
    level->key = key;
    level->outer = outer;
    level->depth = depth;
    level->serial = kept().next_serial++;
    keep_level(level);
    out = level;
    return Opened::opened;
}

// Whether the host has an entry of that name (a link not followed), looked
// up in the walk's folder where it lies in one.
bool host_has(const std::string& name) {
    const detail::Located at = detail::locate(name);
    struct stat st {};
    return ::fstatat(at.dirfd, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

struct Resolved {
    detail::Inside inside;
    std::shared_ptr<Level> level;
};

Resolved resolve(const std::string& host, bool follow_link) {
    Resolved r;
    if (!detail::may_lead_inside(host)) return r;
    std::shared_ptr<Level> current;
    int volume = 0;
    std::size_t inner_start = 0;
    for (std::size_t bang = host.find('!'); bang != std::string::npos; bang = host.find('!', bang + 1)) {
        int next_volume = 0;
        std::size_t rest = 0;
        if (!mark_at(host, bang, next_volume, rest)) continue;
        // A name the host has is the host's: "x.img!" there is a folder or
        // file of its own, never the inside of x.img beside it.
        if (!current && host_has(host.substr(0, rest))) continue;
        const std::string key = host.substr(0, bang);
        std::shared_ptr<Level> level = find_level(key);
        if (!level) {
            const std::string_view inner = inner_of(std::string_view(host).substr(inner_start, bang - inner_start));
            if (current && inner.empty()) continue;  // "A!/!": no name before the mark
            const bool follow = follow_link || kept().typed.count(key) != 0;
            const int saved = errno;
            errno = 0;
            const Opened opened = open_level(current, volume, inner, key, follow, level);
            if (opened == Opened::not_container) {
                errno = saved;
                continue;
            }
            if (opened == Opened::unreadable) {
                r.inside.where = detail::Inside::Where::unreadable;
                return r;
            }
            if (follow_link) kept().typed.insert(key);
        }
        current = level;
        volume = next_volume;
        inner_start = rest;
        bang = rest == 0 ? bang : rest - 1;
    }
    if (!current) return r;
    r.level = current;
    r.inside.where = detail::Inside::Where::inside;
    r.inside.container = current->container.get();
    r.inside.serial = current->serial;
    const int volumes = current->container->volumes();
    // A volume number where the container has none, or none where it has
    // several, names nothing there.
    r.inside.volume = (volumes == 0 && volume == 0) || (volume >= 1 && volume <= volumes) ? volume : -1;
    r.inside.path.assign(inner_of(std::string_view(host).substr(inner_start)));
    while (!r.inside.path.empty() && r.inside.path.back() == '/') r.inside.path.pop_back();
    return r;
}

template <class Slot>
int take_slot(std::vector<Slot>& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!slots[i].in_use) return static_cast<int>(i);
    slots.emplace_back();
    return static_cast<int>(slots.size() - 1);
}

EntryFile* file_of(int handle) {
    if (!detail::is_entry(handle)) return nullptr;
    const auto i = static_cast<std::size_t>(handle - detail::entry_base);
    std::vector<EntryFile>& files = kept().files;
    return i < files.size() && files[i].in_use ? &files[i] : nullptr;
}

EntryPin* pin_of(int pin) {
    if (!detail::is_entry(pin)) return nullptr;
    const auto i = static_cast<std::size_t>(pin - detail::entry_base);
    std::vector<EntryPin>& pins = kept().pins;
    return i < pins.size() && pins[i].in_use ? &pins[i] : nullptr;
}

// The file a path names inside a container; false with errno otherwise.
// A path that resolves to the host now (its name taken by the host since it
// was checked or pinned) names no file inside a container.
bool look_up_file(const Resolved& r, EntryInfo& info) {
    if (r.inside.where == detail::Inside::Where::unreadable) return false;
    if (r.inside.where == detail::Inside::Where::host || r.inside.container == nullptr || r.inside.volume < 0) {
        errno = ENOENT;
        return false;
    }
    switch (r.inside.container->look_up(r.inside.volume, r.inside.path, &info)) {
    case Container::Named::file: return true;
    case Container::Named::directory: errno = EISDIR; return false;
    case Container::Named::unreadable: errno = EIO; return false;
    case Container::Named::no_such_name:
    case Container::Named::no_directory: break;
    }
    errno = ENOENT;
    return false;
}

}  // namespace

// ---- what the services use ------------------------------------------------------------------------

namespace detail {

Inside resolve_inside(const std::string& host, bool follow_link) { return resolve(host, follow_link).inside; }

}  // namespace detail

namespace {

// Keeps why the file at host may not be written where it lies. Quiet about
// memory: the refusal itself is what matters.
void keep_refusal(const std::string& host, const std::string& why) {
    try {
        kept().refused_host = host;
        kept().refused_why = why;
    } catch (const std::bad_alloc&) {
        kept().refused_host.clear();
    }
}

// Only a file in a raw image on the host, stored plainly there, in an image
// that may be written and is not in use, is opened for writing: at the
// places of its bytes in the image file. A read-only bit refuses as the
// host's permission does (EACCES); the rest refuse with EROFS, and why is
// kept for refusal_reason.
std::unique_ptr<detail::ImageWriter> open_writer(const Resolved& r, const std::string& host, bool follow_link,
                                                 std::int64_t length) {
    detail::ImageWriter::Target target;
    target.container = r.inside.container;
    target.volume = r.inside.volume;
    target.path = r.inside.path;
    target.length = length;
    // The key of a container on the host is the host path of its file.
    if (r.level->outer == nullptr) target.image_host = r.level->key;
    target.follow_link = follow_link || kept().typed.count(r.level->key) != 0;
    std::string why;
    std::unique_ptr<detail::ImageWriter> writer = detail::ImageWriter::open(target, why);
    if (!writer && errno == EROFS) keep_refusal(host, why);
    return writer;
}

// Opens a file inside a container; bits, when given, are the DOS bits a pin
// shows in place of those the file system keeps.
int open_entry(const std::string& host, OpenMode mode, bool follow_link, std::int64_t* length,
               const std::uint8_t* bits) {
    Resolved r = resolve(host, follow_link);
    EntryInfo info;
    if (!look_up_file(r, info)) return -1;
    if (mode == OpenMode::read_write && ((bits != nullptr ? *bits : info.attributes) & attr_read_only) != 0) {
        errno = EACCES;
        return -1;
    }
    std::unique_ptr<ByteReader> bytes = r.inside.container->open(r.inside.volume, r.inside.path, false);
    if (!bytes) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    std::unique_ptr<detail::ImageWriter> writer;
    if (mode == OpenMode::read_write) {
        writer = open_writer(r, host, follow_link, bytes->size());
        if (!writer) return -1;
    }
    try {
        std::vector<EntryFile>& files = kept().files;
        const int slot = take_slot(files);
        EntryFile& f = files[static_cast<std::size_t>(slot)];
        f.in_use = true;
        f.level = r.level;
        f.info = info;
        f.info.length = bytes->size();
        f.bytes = std::move(bytes);
        f.writer = std::move(writer);
        f.position = 0;
        if (length != nullptr) *length = f.info.length;
        return detail::entry_base + slot;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

namespace detail {

int entry_open(const std::string& host, OpenMode mode, bool follow_link, std::int64_t* length) {
    return open_entry(host, mode, follow_link, length, nullptr);
}

bool entry_seek(int handle, std::int64_t position) {
    EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    f->position = position;
    return true;
}

long entry_read_at(int handle, std::int64_t position, void* buffer, std::size_t count) {
    EntryFile* f = file_of(handle);
    if (f == nullptr || position < 0) {
        errno = EBADF;
        return -1;
    }
    if (position >= f->info.length || count == 0) return 0;
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), f->info.length - position));
    return f->bytes->read_at(static_cast<std::uint64_t>(position), buffer, count);
}

long entry_write_at(int handle, std::int64_t position, const void* buffer, std::size_t count) {
    EntryFile* f = file_of(handle);
    if (f == nullptr || f->writer == nullptr) {
        errno = EBADF;
        return -1;
    }
    return f->writer->write_at(position, buffer, count);
}

void entry_key_last(int handle, std::uint64_t key, std::uint64_t key_length) {
    EntryFile* f = file_of(handle);
    if (f != nullptr && f->writer != nullptr) f->writer->set_key_last(key, key_length);
}

bool entry_key_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length) {
    EntryFile* f = file_of(handle);
    return f == nullptr || f->writer == nullptr || f->writer->key_fits(position, count, key, key_length);
}

long entry_write(int handle, const void* buffer, std::size_t count) {
    EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    const long put = entry_write_at(handle, f->position, buffer, count);
    if (put > 0) f->position += put;
    return put;
}

bool entry_sync(int handle) {
    EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    return f->writer == nullptr || f->writer->sync();  // nothing written, nothing to sync
}

long entry_read(int handle, void* buffer, std::size_t count) {
    EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    const long got = entry_read_at(handle, f->position, buffer, count);
    if (got > 0) f->position += got;
    return got;
}

std::int64_t entry_position(int handle) {
    const EntryFile* f = file_of(handle);
    return f == nullptr ? -1 : f->position;
}

std::int64_t entry_length(int handle) {
    const EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    return f->info.length;
}

bool entry_close(int handle) {
    EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    f->writer.reset();
    f->bytes.reset();
    f->level.reset();
    f->in_use = false;
    return true;
}

bool entry_time(int handle, FileTime& out) {
    const EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    out = f->info.time;
    return true;
}

int entry_pin(const std::string& host) {
    Resolved r = resolve(host, false);
    EntryInfo info;
    if (!look_up_file(r, info)) return -1;
    try {
        std::vector<EntryPin>& pins = kept().pins;
        const int slot = take_slot(pins);
        EntryPin& p = pins[static_cast<std::size_t>(slot)];
        p.in_use = true;
        p.host.assign(host);
        p.info = info;
        p.attributes = info.attributes;
        return entry_base + slot;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

void entry_unpin(int pin) {
    if (EntryPin* p = pin_of(pin)) {
        p->in_use = false;
        p->host.clear();
    }
}

bool entry_attributes(int pin, FileAttributes& out) {
    const EntryPin* p = pin_of(pin);
    if (p == nullptr) {
        errno = EBADF;
        return false;
    }
    const std::uint8_t kept_bits = attr_read_only | attr_hidden | attr_system;
    out.dos = static_cast<std::uint16_t>((p->info.directory ? attr_directory : attr_archive) |
                                         (p->attributes & kept_bits));
    // No host mode stands behind it; this one only says the read-only bit.
    out.host_mode = (p->attributes & attr_read_only) != 0 ? 0444 : 0644;
    out.valid = true;
    return true;
}

bool entry_set_read_only(int pin, bool read_only) {
    EntryPin* p = pin_of(pin);
    if (p == nullptr) {
        errno = EBADF;
        return false;
    }
    p->attributes = static_cast<std::uint8_t>(read_only ? p->attributes | attr_read_only
                                                        : p->attributes & ~attr_read_only);
    return true;
}

int entry_open_pinned(int pin, OpenMode mode) {
    const EntryPin* p = pin_of(pin);
    if (p == nullptr) {
        errno = EBADF;
        return -1;
    }
    const std::string host = p->host;
    const std::uint8_t bits = p->attributes;
    return open_entry(host, mode, false, nullptr, &bits);
}

}  // namespace detail

// ---- the public services ---------------------------------------------------------------------------

namespace {

// A name ending in ".EXE" (in any letter case) is a program's: it is tested
// as one and never opened to be looked at as a container, which also keeps
// the test of a program to the reads it makes itself.
bool named_as_program(std::string_view host) {
    if (host.size() < 4) return false;
    const std::string_view ext = host.substr(host.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

}  // namespace

ContainerCheck check_container(std::string_view path, bool follow_link, std::vector<std::string>& roots) {
    roots.clear();
    std::string host;
    if (!host_path(path, host) || named_as_program(host)) return ContainerCheck::none;
    host += '!';
    const int saved = errno;
    const Resolved r = resolve(host, follow_link);
    if (r.inside.where == detail::Inside::Where::host) {
        errno = saved;
        return ContainerCheck::none;
    }
    if (r.inside.where == detail::Inside::Where::unreadable)
        return errno == ELOOP ? ContainerCheck::too_deep : ContainerCheck::unreadable;
    // The mark must be the one just added: "A!" whose A is no container
    // but lies inside one is a file there, not a tree.
    if (r.level->key.size() != host.size() - 1) return ContainerCheck::none;
    const int volumes = r.inside.container->volumes();
    std::string root(path);
    root += '!';
    if (volumes == 0) {
        roots.push_back(root);
        return ContainerCheck::container;
    }
    for (int v = 1; v <= volumes; ++v) roots.push_back(root + "p" + std::to_string(v));
    return ContainerCheck::container;
}

std::string refusal_reason(std::string_view path) {
    std::string host;
    const Kept& k = kept();
    if (host_path(path, host) && !k.refused_host.empty() && host == k.refused_host) return k.refused_why;
    return "the file lies inside a disk image or an archive, where nothing is written";
}

std::string cleaning_failure_reason(std::string_view path) {
    return inside_container(path) ? detail::ImageWriter::last_failure() : std::string();
}

bool inside_container(std::string_view path) {
    std::string host;
    if (!host_path(path, host) || !detail::may_lead_inside(host)) return false;
    return resolve(host, false).inside.where != detail::Inside::Where::host;
}

}  // namespace dos
