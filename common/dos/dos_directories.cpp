// Directories as the programs ask about them: the identity of a directory,
// whether a path names one that can be searched or a special file (each
// asked of the source that serves the path), and the current drive and
// directory.
#include "dos/dos_internal.h"

#include "containers/container_paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dos {

using namespace detail;

DirectoryKind directory_identity(std::string_view path, DirectoryId& out, bool follow_link) {
    std::string& host = host_names().path;
    if (!host_path(path, host)) return DirectoryKind::missing;
    const std::shared_ptr<FileSource> source = source_for(host, follow_link);
    if (!source) return DirectoryKind::missing;
    return source->identity(host, out, follow_link);
}

bool is_searchable_directory(std::string_view path) {
    std::string host;
    if (!host_path(path, host)) return false;
    const std::shared_ptr<FileSource> source = source_for(host, true);
    return source && source->searchable_directory(host);
}

bool names_special_file(std::string_view path) {
    std::string host;
    if (!host_path(path, host)) return false;
    const std::shared_ptr<FileSource> source = source_for(host, true);
    return source && source->special_file(host);
}

bool names_typed_plain_file(std::string_view path) {
    std::string host;
    if (!host_path(path, host) || may_lead_inside(host)) return false;
    return host_files().typed_plain_file(host) == FileSource::Entry::file;
}

int current_drive() { return drive_c; }

bool select_drive(int drive) { return drive == drive_c; }

std::string current_directory() {
    std::vector<char> buffer(4096);
    while (true) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace dos
