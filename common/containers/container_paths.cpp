// Paths into disk images and archives, and the files open inside them.
//
// State kept between calls (ContainerTables): the containers opened lately, each under
// the text of the path that names it, with the one that holds it (so that a
// container inside another keeps the outer one open as long as it lives);
// the host paths of containers the user typed, which may be links; the
// files and pins open inside containers; and why the last open for writing
// inside one was refused.
#include "containers/container_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "base/seam.h"
#include "host/host_names.h"
#include "containers/container_state.h"
#include "containers/image_writes.h"

namespace dos {

namespace paths {

// Containers inside containers inside containers: deeper than this is not
// opened (a ZIP holding itself would otherwise go on for ever).
constexpr int max_depth = max_container_depth;
// Containers kept open at once; a walk asks about one at a time, and -i
// checks the next before it enters the last.
constexpr std::size_t recent_containers = 8;

ContainerTables& container_tables() {
    static ContainerTables state;
    return state;
}

std::shared_ptr<Level> find_level(const std::string& key) {
    ContainerTables& k = container_tables();
    for (auto& level : k.levels)
        if (level->key == key) {
            level->last_use = ++k.clock;
            return level;
        }
    return nullptr;
}

void keep_level(const std::shared_ptr<Level>& level) {
    ContainerTables& k = container_tables();
    if (k.levels.size() >= recent_containers) {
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
    level->serial = container_tables().next_serial++;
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

detail::Inside resolve(const std::string& host, bool follow_link) {
    detail::Inside r;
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
            const bool follow = follow_link || container_tables().typed.count(key) != 0;
            const int saved = errno;
            errno = 0;
            const Opened opened = open_level(current, volume, inner, key, follow, level);
            if (opened == Opened::not_container) {
                errno = saved;
                continue;
            }
            if (opened == Opened::unreadable) {
                r.where = detail::Inside::Where::unreadable;
                return r;
            }
            if (follow_link) container_tables().typed.insert(key);
        }
        current = level;
        volume = next_volume;
        inner_start = rest;
        bang = rest == 0 ? bang : rest - 1;
    }
    if (!current) return r;
    r.where = detail::Inside::Where::inside;
    // Owned through the level, which holds the levels outside it.
    r.container = std::shared_ptr<Container>(current, current->container.get());
    r.serial = current->serial;
    // The key of a container on the host is the host path of its file.
    if (current->outer == nullptr) r.image_host = current->key;
    r.follow_link = follow_link || container_tables().typed.count(current->key) != 0;
    r.mark = current->key.size();
    const int volumes = current->container->volumes();
    // A volume number where the container has none, or none where it has
    // several, names nothing there.
    r.volume = (volumes == 0 && volume == 0) || (volume >= 1 && volume <= volumes) ? volume : -1;
    r.path.assign(inner_of(std::string_view(host).substr(inner_start)));
    while (!r.path.empty() && r.path.back() == '/') r.path.pop_back();
    return r;
}

EntryFile* file_of(int handle) {
    if (!detail::is_entry(handle)) return nullptr;
    const auto i = static_cast<std::size_t>(handle - detail::entry_base);
    std::vector<EntryFile>& files = container_tables().files;
    return i < files.size() && files[i].in_use ? &files[i] : nullptr;
}

EntryPin* pin_of(int pin) {
    if (!detail::is_entry(pin)) return nullptr;
    const auto i = static_cast<std::size_t>(pin - detail::entry_base);
    std::vector<EntryPin>& pins = container_tables().pins;
    return i < pins.size() && pins[i].in_use ? &pins[i] : nullptr;
}

// The file a path names inside a container; false with errno otherwise.
// A path that resolves to the host now (its name taken by the host since it
// was checked or pinned) names no file inside a container.
bool look_up_file(const detail::Inside& inside, EntryInfo& info) {
    if (inside.where == detail::Inside::Where::unreadable) return false;
    if (inside.where == detail::Inside::Where::host || inside.container == nullptr || inside.volume < 0) {
        errno = ENOENT;
        return false;
    }
    switch (inside.container->look_up(inside.volume, inside.path, &info)) {
    case Container::Named::file: return true;
    case Container::Named::directory: errno = EISDIR; return false;
    case Container::Named::unreadable: errno = EIO; return false;
    case Container::Named::no_such_name:
    case Container::Named::no_directory: break;
    }
    errno = ENOENT;
    return false;
}

}  // namespace paths

using namespace paths;

// ---- what the services use ------------------------------------------------------------------------

namespace detail {

Inside resolve_inside(const std::string& host, bool follow_link) { return resolve(host, follow_link); }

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

namespace detail {

ContainerCheck container_at(std::string_view path, bool follow_link, std::vector<std::string>& roots) {
    roots.clear();
    std::string host;
    if (!host_path(path, host) || named_as_program(host)) return ContainerCheck::none;
    host += '!';
    const int saved = errno;
    const detail::Inside r = resolve(host, follow_link);
    if (r.where == detail::Inside::Where::host) {
        errno = saved;
        return ContainerCheck::none;
    }
    if (r.where == detail::Inside::Where::unreadable)
        return errno == ELOOP ? ContainerCheck::too_deep : ContainerCheck::unreadable;
    // The mark must be the one just added: "A!" whose A is no container
    // but lies inside one is a file there, not a tree.
    if (r.mark != host.size() - 1) return ContainerCheck::none;
    const int volumes = r.container->volumes();
    std::string root(path);
    root += '!';
    if (volumes == 0) {
        roots.push_back(root);
        return ContainerCheck::container;
    }
    for (int v = 1; v <= volumes; ++v) roots.push_back(root + "p" + std::to_string(v));
    return ContainerCheck::container;
}

std::string write_refusal(std::string_view path) {
    std::string host;
    const ContainerTables& k = container_tables();
    if (host_path(path, host) && !k.refused_host.empty() && host == k.refused_host) return k.refused_why;
    return "the file lies inside a disk image or an archive, where nothing is written";
}

std::string cleaning_failure(std::string_view path) {
    return leads_inside(path) ? ImageWriter::last_failure() : std::string();
}

bool leads_inside(std::string_view path) {
    std::string host;
    if (!host_path(path, host) || !detail::may_lead_inside(host)) return false;
    return resolve(host, false).where != detail::Inside::Where::host;
}

bool address_in_image(std::string_view path, ImageAddress& address) {
    std::string host;
    if (!host_path(path, host) || !detail::may_lead_inside(host)) return false;
    const Inside inside = resolve(host, false);
    if (inside.where != Inside::Where::inside || !inside.container) return false;
    std::uint64_t record = 0;
    if (inside.container->record_of(inside.volume, inside.path, record)) {
        address.record = static_cast<std::int64_t>(record);
    } else {
        EntryInfo info;
        if (inside.container->look_up(inside.volume, inside.path, &info) != Container::Named::file) return false;
    }
    // The outermost container: the first "!" that leads inside. The host
    // path and the path as given differ only before their first "!".
    std::size_t mark = std::string_view::npos;
    for (std::size_t at = host.find('!'); at != std::string::npos; at = host.find('!', at + 1)) {
        if (resolve(host.substr(0, at + 1), false).where == Inside::Where::inside) {
            mark = at;
            break;
        }
    }
    const std::size_t given_mark = path.find('!');
    if (mark == std::string::npos || given_mark == std::string_view::npos) return false;
    const std::size_t tail = host.size() - mark;  // from the outermost "!" on
    if (tail > path.size()) return false;
    address.image = std::string(path.substr(0, path.size() - tail));
    address.inside = std::string(path.substr(path.size() - tail + 1));
    address.volume = inside.volume;
    std::vector<Run> runs;
    std::uint64_t now = 0;
    if (!inside.image_host.empty() && inside.container->runs_now(inside.volume, inside.path, runs, now) &&
        !runs.empty() && !runs.front().hole && runs.front().file_offset == 0)
        address.first_byte_offset = static_cast<std::int64_t>(runs.front().image_offset);
    return true;
}

}  // namespace detail

}  // namespace dos
