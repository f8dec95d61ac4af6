// Pins, attributes and time stamps, each asked of the source that serves
// the pin or handle after the fault seam. A pin of the host is an O_PATH
// descriptor of the file itself (host_handles.cpp); a pinned file is opened
// again only while its name still leads to it.
#include "dos/dos_internal.h"

#include <cerrno>

#include "containers/container_paths.h"

namespace dos {

using namespace detail;

int pin_file(std::string_view path) {
    std::string& host = host_names().path;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return -1;
    }
    const std::shared_ptr<FileSource> source = source_for(host, false);
    if (!source) return -1;
    return source->pin(host);
}

void unpin_file(int pin) { handles_of(pin).unpin(pin); }

bool get_attributes(int pin, FileAttributes& out) {
    if (seam_fails(fault::Op::get_attributes)) return false;
    return handles_of(pin).attributes(pin, out);
}

bool set_attributes(int pin, std::uint16_t dos_word) {
    if (seam_fails(fault::Op::set_attributes)) return false;
    return handles_of(pin).set_attributes(pin, dos_word);
}

bool restore_attributes(int pin, const FileAttributes& saved) {
    if (seam_fails(fault::Op::set_attributes)) return false;
    return handles_of(pin).restore_attributes(pin, saved);
}

bool get_file_time(int handle, FileTime& out) {
    if (seam_fails(fault::Op::get_time)) return false;
    return handles_of(handle).time(handle, out);
}

bool set_file_time(int handle, const FileTime& time) {
    if (seam_fails(fault::Op::set_time)) return false;
    return handles_of(handle).set_time(handle, time);
}

int open_pinned(int pin, OpenMode mode) {
    if (seam_fails(fault::Op::open)) return invalid_handle;
    return handles_of(pin).open_pinned(pin, mode);
}

}  // namespace dos
