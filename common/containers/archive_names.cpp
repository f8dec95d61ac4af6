// The names of an archive's entries: as the library gives them, as the
// tree keys them, and what an entry tells of itself.
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <string>
#include <string_view>
#include <vector>

#include "containers/archive_internal.h"

namespace dos::archives {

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
}  // namespace dos::archives
