/*
 * Answers whether a host file is named by a manifest of a bag in one of the folders above it. The
 * path is turned into a host path and split into components, cut back to the outermost container
 * file where there is one, and, if relative without "..", put below the current directory. The
 * walk then goes upwards, asking at each folder for its bag and looking up the file's path
 * relative to that folder. Folders already looked at come from a map shared between threads under
 * one mutex, so a manifest changed later in the run is not noticed.
 */
#include "dos/bag_manifests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file_types.h"
#include "dos/dos_files.h"

namespace dos {
namespace {

// What one folder is: no bag, or a bag with the set of paths its manifests
// name (every path, when a manifest could not be read).
struct Bag {
    // Also set when the folder holds bagit.txt but cannot be listed: the lookup then answers yes
    // for each file below it.
    bool any_path = false;
    std::unordered_set<std::string> paths;
};
using BagRef = std::shared_ptr<const Bag>;

// Guards the map only; it is not held while a folder is read from the disk.
std::mutex bags_mutex;
// The key is the folder's path as spelled, so two spellings of one folder are read separately. A
// null value records a folder that is no bag, which saves reading it again.
std::unordered_map<std::string, BagRef> bags;  // by folder, as looked at

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A manifest's path with its escapes undone: "%0D", "%0A" and "%25" stand
// for CR, LF and "%"; any other "%" is taken as it stands.
std::string decode_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there, so a "%" among the last two characters is copied as it
        // stands. "%2541" gives "%41": the decoded "%" is not looked at again, because i has moved
        // past its digits.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            const int value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
            if (value == 0x0D || value == 0x0A || value == 0x25) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Adds the paths of one manifest's text: each line a checksum, whitespace,
// then the path to the line's end (a CR before the LF dropped).
void add_manifest_lines(std::string_view text, Bag& bag) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first run of blanks separates, so a path may hold blanks itself: in "abc
        // data/a b.txt" gap is 3, start is 5 and the path is "data/a b.txt".
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) continue;
        const std::size_t start = line.find_first_not_of(" \t", gap);
        if (start == std::string_view::npos) continue;
        bag.paths.insert(decode_path(line.substr(start)));
    }
}

bool read_whole(int dirfd, const char* name, std::string& out) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the fstat below then
    // turns away what is not a regular file.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // After a failed read, out may hold part of the text; the caller must not use it.
    return ok;
}

bool is_manifest_name(std::string_view name) {
    constexpr std::string_view head = "manifest-";
    constexpr std::string_view tail = ".txt";
    return name.size() > head.size() + tail.size() && name.substr(0, head.size()) == head &&
           name.substr(name.size() - tail.size()) == tail;
}

// Reads the folder: nullptr when it holds no bagit.txt.
BagRef read_folder(const std::string& folder) {
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return nullptr;
    struct stat st {};
    if (::fstatat(dirfd, "bagit.txt", &st, 0) != 0 || !S_ISREG(st.st_mode)) {
        ::close(dirfd);
        return nullptr;
    }
    auto bag = std::make_shared<Bag>();
    // fdopendir takes over the descriptor and closedir closes it, while dirfd is still needed to
    // open the manifests by name, hence the duplicate.
    const int listing = ::dup(dirfd);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        bag->any_path = true;
    } else {
        while (const dirent* entry = ::readdir(dir)) {
            if (!is_manifest_name(entry->d_name)) continue;
            std::string text;
            if (read_whole(dirfd, entry->d_name, text)) add_manifest_lines(text, *bag);
            else bag->any_path = true;
        }
        ::closedir(dir);
    }
    ::close(dirfd);
    return bag;
}

BagRef bag_at(const std::string& folder) {
    {
        const std::lock_guard<std::mutex> lock(bags_mutex);
        const auto found = bags.find(folder);
        if (found != bags.end()) return found->second;
    }
    BagRef bag = read_folder(folder);
    const std::lock_guard<std::mutex> lock(bags_mutex);
    // Two threads may have read the same folder at once; emplace keeps the entry that came first
    // and both return that one.
    return bags.emplace(folder, std::move(bag)).first->second;
}

const std::string& start_directory() {
    static const std::string cwd = current_directory();
    return cwd;
}

std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // Empty parts and "." go, so "a//./b" gives a and b. A ".." stays, since dropping it with
        // the name before it could lead elsewhere through a symbolic link.
        if (!part.empty() && part != ".") parts.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

// The name before a container's mark ("DISK.IMG!" or "DISK.IMG!p2"), or ""
// for a component that bears none.
std::string_view before_mark(std::string_view part) {
    std::size_t end = part.size();
    while (end > 0 && part[end - 1] >= '0' && part[end - 1] <= '9') --end;
    // For "DISK.IMG!p2" end stops at 10, with "p" at 9 and "!" at 8, which leaves the first 8
    // characters. A plain name ending in digits, such as "FILE2", bears no mark.
    if (end < part.size()) {
        if (end < 2 || part[end - 1] != 'p' || part[end - 2] != '!') return {};
        return part.substr(0, end - 2);
    }
    if (part.size() < 2 || part.back() != '!') return {};
    return part.substr(0, part.size() - 1);
}

std::string joined(const std::vector<std::string>& parts, std::size_t count, bool absolute) {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace

bool named_in_bag_manifest(std::string_view path) {
    std::string host;
    if (!host_path(path, host) || host.empty()) return false;
    bool absolute = host.front() == '/';
    std::vector<std::string> parts = components_of(host);
    if (parts.empty()) return false;
    // Inside a container, only the container file's own folders count.
    if (host.find('!') != std::string::npos && inside_container(path)) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view name = before_mark(parts[i]);
            // An ordinary folder's name may end in "!" too, so the path up to here must also count
            // as inside a container. The first match is the outermost one.
            if (name.empty() || !inside_container(joined(parts, i + 1, absolute))) continue;
            parts[i] = std::string(name);
            parts.resize(i + 1);
            break;
        }
    }
    bool has_dot_dot = false;
    for (const std::string& part : parts) has_dot_dot = has_dot_dot || part == "..";
    if (!absolute && !has_dot_dot) {
        const std::vector<std::string> above = components_of(start_directory());
        if (!start_directory().empty() && start_directory().front() == '/') {
            parts.insert(parts.begin(), above.begin(), above.end());
            absolute = true;
        }
    }
    // From the file's folder up: the path of the file in each.
    std::string inside = parts.back();
    // For /bag/data/a.txt the lookups are "a.txt" in /bag/data, "data/a.txt" in /bag and
    // "bag/data/a.txt" in "/".
    for (std::size_t count = parts.size() - 1;; --count) {
        const BagRef bag = bag_at(joined(parts, count, absolute));
        if (bag && (bag->any_path || bag->paths.count(inside) != 0)) return true;
        // The test for 0 comes before the decrement, which would wrap the unsigned count. Above a
        // ".." the walk stops, as the text does not give the name of the folder it leads to.
        if (count == 0 || parts[count - 1] == "..") return false;
        inside = parts[count - 1] + "/" + inside;
    }
}

bool refusal_said_in_text(const std::string& path, std::string_view reason) {
    return !reason.empty() && (reason == bag_refusal_text || inside_container(path));
}

}  // namespace dos
