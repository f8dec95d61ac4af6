// Paths that lead into disk images and archives: "IMAGE!/path", a volume of
// a partitioned image "IMAGE!p2/path", nested "A.ISO!/B.ZIP!/C.EXE". A host
// path is resolved once into where it leads (Inside, which owns its
// container), and served by the file source of that place
// (container_sources.cpp): the listing, the look-up, the open of a file for
// reading (a handle of its own, from a range no descriptor reaches, and for
// writing where a raw image allows it), its attributes and times.
//
// State kept between calls: the containers opened lately, a cache of shared
// levels (the walk of one container asks about its names one after the
// other), and the files and pins open inside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_types.h"
#include "containers/container.h"
#include "host/file_source.h"

namespace dos {

namespace detail {
class AheadOpenings;
}  // namespace detail

// A file inside a container, named by the walk's thread for a worker: the
// openings of that container for the workers, and the file's place there.
struct AheadPlace {
    std::shared_ptr<detail::AheadOpenings> openings;
    int volume = 0;
    std::string path;
    // The file's record, as the walk's opening found it where the container
    // has records: a worker's opening reads it by that, listing no folder.
    bool by_record = false;
    std::uint64_t record = 0;
    // Where its bytes start, as the record tells (0: not known): the workers
    // read the files of one folder in this order, the image's own.
    std::uint64_t first_block = 0;
    // For a folder the workers list the folders in ahead: its names.
    FolderListingRef listing;
};

}  // namespace dos

namespace dos::detail {

// What the programs ask about paths into containers, as they reach it through
// dos::check_container, dos::inside_container, dos::refusal_reason and
// dos::cleaning_failure_reason (dos/dos_files.h says what they answer).
ContainerCheck container_at(std::string_view path, bool follow_link, std::vector<std::string>& roots);
bool leads_inside(std::string_view path);
std::string write_refusal(std::string_view path);
std::string cleaning_failure(std::string_view path);
bool address_in_image(std::string_view path, ImageAddress& address);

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

// Where a host path leads, resolved once: the value owns what it needs, so
// that the container it names stays open as long as the value (or a file or
// pin made from it) lives, whatever the cache of recent containers drops.
struct Inside {
    enum class Where {
        host,        // the host's own file system
        inside,      // a name inside a container (which may not exist)
        unreadable,  // into an image or archive that cannot be read (errno says why)
    };
    Where where = Where::host;
    // Shares the ownership of the chain of containers that holds this one.
    std::shared_ptr<Container> container;
    int volume = 0;
    std::string path;      // inside the container: "" the top, else components split by "/"
    std::uint64_t serial = 0;  // names the container in this run
    // The container's own file on the host, where it lies directly there
    // ("" inside another container), and whether the user reached it
    // through links.
    std::string image_host;
    bool follow_link = false;
    std::size_t mark = 0;  // where the "!" of the innermost container stands in the path
};

// Resolves a host path. A "!" is a container's mark only where what stands
// before it is a regular file holding an image or archive; elsewhere it is a
// plain character of a name. A path typed by the user (follow_link) may
// reach its containers through links; one a walk made was resolved by the
// walk before and is found again in what is kept.
Inside resolve_inside(const std::string& host, bool follow_link);

// The source that serves a host path, the path resolved once: the host's own
// files, or a source bound to the place inside a container the path leads to
// (which owns the container while it lives; its services are given that same
// host path). Null with errno when there is no memory for it.
std::shared_ptr<FileSource> source_for(const std::string& host, bool follow_link);
// A file inside a container that the workers can read through openings of
// their own (ahead_openings.cpp): null for a host path, one that leads
// nowhere, or one in a container that is not opened again (nested, in a
// format read by name, or an archive that decodes forward only). Walk's
// thread; the openings of the container it was in before are closed as the
// workers give them back. end_ahead_places closes those of the last one.
AheadRef ahead_place(const std::string& host, bool follow_link);
void end_ahead_places();
// The writes cleanings made into disk images (any thread; image_writes.cpp
// counts them): an opening of a worker that read the image before the last
// of them forgets the bytes it keeps of it before it reads again.
std::uint64_t image_writes();
void count_image_write();
// The file opened through a worker's own opening, from any thread: the
// handles that serve it alone (closed by their close, with the stream), or
// null with errno.
FileHandles* open_ahead_entry(const AheadPlace& place, std::int64_t* length);
// The folders inside an image that workers list ahead of the walk, through
// the same openings: the place of the folder at host (walk's thread; null
// where its files are not read ahead), the folder name in such a folder
// read through a worker's opening (any thread; out null when it cannot be,
// opened the place of the folder read), and a listing read so handed to the
// walk's own opening of the image in the folder's turn (walk's thread).
AheadRef ahead_folder_place(const std::string& host);
void list_inside_ahead(const AheadPlace& parent, const std::string& name, FolderListingRef& out, AheadRef* opened);
void offer_inside_listing(const std::string& host, FolderListingRef listing);

// What serves the handle or pin of that number: each source gives numbers of
// its own range.
FileHandles& handles_of(int number);

// Cheap test before any resolution: a path without a "!" is the host's.
inline bool may_lead_inside(std::string_view host) { return host.find('!') != std::string_view::npos; }

// Handles and pins of files inside containers: numbers no descriptor reaches.
inline constexpr int entry_base = 0x40000000;
inline bool is_entry(int number) { return number >= entry_base; }

// The services for a file inside (a handle or pin from the range above),
// opened or pinned by the path resolved once into where it leads.
int entry_open(const Inside& inside, const std::string& host, OpenMode mode, std::int64_t* length);
bool entry_seek(int handle, std::int64_t position);
long entry_read(int handle, void* buffer, std::size_t count);
long entry_read_at(int handle, std::int64_t position, void* buffer, std::size_t count);
// Writes of a handle opened for writing, never past the file's end; a sync
// reads the file back through the file system (see image_writes.h).
long entry_write(int handle, const void* buffer, std::size_t count);
long entry_write_at(int handle, std::int64_t position, const void* buffer, std::size_t count);
// The bytes of the file that the next writes must change last (see ImageWriter::set_key_last).
void entry_key_last(int handle, std::uint64_t key, std::uint64_t key_length);
bool entry_key_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                    const void* bytes = nullptr);
bool entry_sync_and_verify(int handle);
std::int64_t entry_length(int handle);
std::int64_t entry_position(int handle);  // where the handle's next read starts; -1 for none
bool entry_close(int handle);
bool entry_time(int handle, FileTime& out);
int entry_pin(const Inside& inside, const std::string& host);
void entry_unpin(int pin);
bool entry_attributes(int pin, FileAttributes& out);
// Only the pin's own view of the bit changes: nothing in the container does.
bool entry_set_read_only(int pin, bool read_only);
int entry_open_pinned(int pin, OpenMode mode);

}  // namespace dos::detail
