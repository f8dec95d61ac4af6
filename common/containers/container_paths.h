// Paths that lead into disk images and archives: "IMAGE!/path", a volume of
// a partitioned image "IMAGE!p2/path", nested "A.ISO!/B.ZIP!/C.EXE". What the
// platform layer's services do with a host path that leads inside one: the
// listing, the look-up, the open of a file for reading (a handle of its own,
// from a range no descriptor reaches, and for writing where a raw image
// allows it), its attributes and times.
//
// State kept between calls: the chain of containers the last such path
// opened (the walk of one container asks about its names one after the
// other), and the files open inside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_types.h"
#include "containers/container.h"

namespace dos {

// The services for the programs about paths into containers (declared for
// them in dos/dos_files.h, which says what they answer).
ContainerCheck check_container(std::string_view path, bool follow_link, std::vector<std::string>& roots);
bool inside_container(std::string_view path);
std::string refusal_reason(std::string_view path);
std::string cleaning_failure_reason(std::string_view path);

}  // namespace dos

namespace dos::detail {

// Paths inside a container: components split by "/", empty ones (a leading,
// trailing or doubled "/") dropped. Shared by the containers, which each
// decide which components they refuse.
inline std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

// Where a host path leads.
struct Inside {
    enum class Where {
        host,        // the host's own file system
        inside,      // a name inside a container (which may not exist)
        unreadable,  // into an image or archive that cannot be read (errno says why)
    };
    Where where = Where::host;
    Container* container = nullptr;
    int volume = 0;
    std::string path;      // inside the container: "" the top, else components split by "/"
    std::uint64_t serial = 0;  // names the container in this run
};

// Resolves a host path. A "!" is a container's mark only where what stands
// before it is a regular file holding an image or archive; elsewhere it is a
// plain character of a name. A path typed by the user (follow_link) may
// reach its containers through links; one a walk made was resolved by the
// walk before and is found again in what is kept.
Inside resolve_inside(const std::string& host, bool follow_link);

// Cheap test before any resolution: a path without a "!" is the host's.
inline bool may_lead_inside(std::string_view host) { return host.find('!') != std::string_view::npos; }

// Handles and pins of files inside containers: numbers no descriptor reaches.
inline constexpr int entry_base = 0x40000000;
inline bool is_entry(int number) { return number >= entry_base; }

// The services for a file inside (a handle or pin from the range above).
int entry_open(const std::string& host, OpenMode mode, bool follow_link, std::int64_t* length);
bool entry_seek(int handle, std::int64_t position);
long entry_read(int handle, void* buffer, std::size_t count);
long entry_read_at(int handle, std::int64_t position, void* buffer, std::size_t count);
// Writes of a handle opened for writing, never past the file's end; a sync
// reads the file back through the file system (see image_writes.h).
long entry_write(int handle, const void* buffer, std::size_t count);
long entry_write_at(int handle, std::int64_t position, const void* buffer, std::size_t count);
// The bytes of the file that the next writes must change last (see ImageWriter::set_key_last).
void entry_key_last(int handle, std::uint64_t key, std::uint64_t key_length);
bool entry_key_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length);
bool entry_sync_and_verify(int handle);
std::int64_t entry_length(int handle);
std::int64_t entry_position(int handle);  // where the handle's next read starts; -1 for none
bool entry_close(int handle);
bool entry_time(int handle, FileTime& out);
int entry_pin(const std::string& host);
void entry_unpin(int pin);
bool entry_attributes(int pin, FileAttributes& out);
// Only the pin's own view of the bit changes: nothing in the container does.
bool entry_set_read_only(int pin, bool read_only);
int entry_open_pinned(int pin, OpenMode mode);

}  // namespace dos::detail
