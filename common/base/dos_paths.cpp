// The path helpers: the DOS path split, pattern matching and the host form of
// a path. No system call; no state kept between calls.
#include <algorithm>

#include "base/file_types.h"
#include "base/text.h"

namespace dos {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t last_separator(std::string_view path) { return path.find_last_of("/\\"); }

}  // namespace

// Joining drive, dir, name and ext in that order gives back the path unchanged. Any first
// character before ":" counts as a drive here, while host_path asks for a letter.
PathParts split_path(std::string_view path) {
    PathParts parts;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    std::size_t sep = last_separator(path);
    std::string_view final = path;
    if (sep != std::string_view::npos) {
        parts.dir = std::string(path.substr(0, sep + 1));
        final = path.substr(sep + 1);
    }
    // Without this case the dot search below would split ".." into name "." and ext ".".
    if (final == "." || final == "..") {
        parts.dir += final;
        return parts;
    }
    // The last dot decides: "a.tar.gz" gives "a.tar" and ".gz", and ".profile" gives an empty
    // name.
    std::size_t dot = final.rfind('.');
    if (dot == std::string_view::npos) {
        parts.name = std::string(final);
    } else {
        parts.name = std::string(final.substr(0, dot));
        parts.ext = std::string(final.substr(dot));
    }
    return parts;
}

bool name_matches(std::string_view pattern, std::string_view name, bool exact) {
    // The loop below would demand a dot, so "README" needs this shortcut.
    if (pattern == "*.*") return true;
    auto same = [exact](char p, char n) { return exact ? p == n : text::ascii_upper(p) == text::ascii_upper(n); };
    // Iterative match with one backtrack point: the last "*" seen.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The last "*" takes one more character and the rest of the pattern is tried again:
            // "*.c" on "a.b.c" fails at "b", then matches from the second dot.
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// On false, out is left as it was. "1:x" has no drive letter and passes as an ordinary name.
bool host_path(std::string_view path, std::string& out) {
    if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) {
        if (text::ascii_upper(path[0]) != 'C') return false;
        path.remove_prefix(2);
        if (path.empty()) path = ".";  // "C:" alone: the current directory of drive C
    }
    out.assign(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return true;
}

}  // namespace dos
