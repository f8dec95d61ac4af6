// The stream form: unbuffered, one stream at a time without allocation
// (its slot kept in OpenStreams), each read and write at the tracked
// position, through the handles of the source that opened it.
#include "dos/dos_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include "containers/container_paths.h"

namespace dos {

namespace detail {

// The static is built at the first call and lives to the end of the program. Its in-use flag is a
// plain bool with no lock, so new_stream, which tests and sets it, must not run on two threads at
// once.
OpenStreams& open_streams() {
    static OpenStreams streams;
    return streams;
}

}  // namespace detail

// ---- the stream form ---------------------------------------------------------------------------------

namespace {

using namespace detail;

// Reassigning the slot from Stream{} wipes the position, length and handles its last user left.
// While the slot is taken the stream comes from the heap, and the result is null when memory runs
// out.
Stream* new_stream() {
    OpenStreams& files = open_streams();
    if (!files.spare_stream_in_use) {
        files.spare_stream_in_use = true;
        files.spare_stream = Stream{};
        return &files.spare_stream;
    }
    return new (std::nothrow) Stream;
}

// The address alone tells the slot from a heap stream, so a heap stream never touches the flag.
// The handle is not closed here; stream_close does that first.
void delete_stream(Stream* s) {
    OpenStreams& files = open_streams();
    if (s == &files.spare_stream) files.spare_stream_in_use = false;
    else delete s;
}

}  // namespace

namespace {

// A null mode becomes the empty string and fails like any other unlisted one. Modes that would
// create or truncate, such as "wb", are refused with EINVAL too.
bool stream_mode(const char* mode, OpenMode& open_mode) {
    const std::string_view m(mode != nullptr ? mode : "");
    if (m == "rb") open_mode = OpenMode::read_only;
    else if (m == "r+b" || m == "rb+") open_mode = OpenMode::read_write;
    else {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

Stream* stream_open(std::string_view path, const char* mode, bool follow_link) {
    OpenMode open_mode;
    if (!stream_mode(mode, open_mode)) return nullptr;
    if (seam_fails(fault::Op::open)) return nullptr;
    Stream* s = new_stream();
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The length goes straight into the stream. For a read-only stream it later serves as the end
    // for seek_end and as the bound passed with each read.
    s->fd = open_host(path, open_mode, follow_link, &s->length);
    if (s->fd < 0) {
        delete_stream(s);
        return nullptr;
    }
    s->files = &handles_of(s->fd);
    s->writable = open_mode == OpenMode::read_write;
    return s;
}

// Opens a host file without the shared slot or handles_of. ENOTSUP marks what this route does not
// take: a path that may lead into a container, or a call with neither a folder nor follow_link.
Stream* stream_open_ahead(const FolderRef& folder, std::string_view path, const char* mode, bool follow_link) {
    OpenMode open_mode;
    if (!stream_mode(mode, open_mode)) return nullptr;
    if (seam_fails(fault::Op::open)) return nullptr;
    std::string host;
    if (!host_path(path, host)) {
        errno = ENOENT;
        return nullptr;
    }
    if (may_lead_inside(host) || (folder == nullptr && !follow_link)) {
        errno = ENOTSUP;
        return nullptr;
    }
    int dirfd = AT_FDCWD;
    const char* name = host.c_str();
    if (folder != nullptr) {
        // Directly in the folder, or the walk's thread opens it.
        const std::size_t slash = host.rfind('/');
        const std::size_t dir_len = slash == std::string::npos ? 0 : slash + 1;
        // folder->dir must equal the directory part with its slash: for "a/b.txt" the slash is at
        // 1, dir_len is 2 and the part compared is "a/". A path ending in a slash leaves no name
        // to open and is refused as well.
        if (std::string_view(host).substr(0, dir_len) != folder->dir || dir_len == host.size()) {
            errno = ENOTSUP;
            return nullptr;
        }
        dirfd = folder->fd;
        // The name is now relative to the folder's descriptor. It points into host, which has to
        // stay unchanged until open_checked returns.
        name += dir_len;
        // Within a held folder a link is not followed, whatever the caller asked.
        follow_link = false;
    }
    // Taken from the heap even when the slot is free, so this open never touches the slot's
    // unlocked flag.
    auto* s = new (std::nothrow) Stream;
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = open_checked(dirfd, name, open_mode, follow_link, &s->length);
    if (s->fd < 0) {
        // Freeing may change errno, so the reason for the failed open is put back afterwards.
        const int error = errno;
        delete s;
        errno = error;
        return nullptr;
    }
    // Paths that may lead into a container were turned away above, so the host's handles are the
    // right ones without a lookup.
    s->files = &host_handles();
    s->writable = open_mode == OpenMode::read_write;
    return s;
}

AheadRef ahead_place(std::string_view path, bool follow_link) {
    std::string host;
    if (!host_path(path, host)) return nullptr;
    // The qualifier is needed, since the function called has the same name as this one.
    return detail::ahead_place(host, follow_link);
}

void end_ahead_places() { detail::end_ahead_places(); }

std::uint64_t ahead_order(const AheadRef& place) { return place ? place->first_block : 0; }

std::uint64_t image_writes() { return detail::image_writes(); }

// A held host folder wins, and a place inside a container is sought only without one. Both members
// stay empty when neither is found.
AheadFolder ahead_folder_of(std::string_view path) {
    AheadFolder folder;
    folder.host = folder_of(path);
    if (folder.host) return folder;
    std::string host;
    if (!host_path(path, host)) return folder;
    const std::size_t slash = host.rfind('/');
    if (slash == std::string::npos) return folder;
    // Cuts the last part and its slash: "d/A.ZIP!/X.TXT" becomes "d/A.ZIP!".
    host.resize(slash);
    folder.inside = detail::ahead_folder_place(host);
    return folder;
}

// A listing from inside a container is offered to its source and leaves out empty; a host listing
// is swapped into out, in the form search_first accepts as listed_ahead. Either way the listing is
// used up, even if the path cannot be converted.
void take_listing_ahead(std::string_view path, AheadListing& listing, ListedAhead& out) {
    out.clear();
    if (listing.inside) {
        std::string host;
        if (host_path(path, host)) detail::offer_inside_listing(host, std::move(listing.inside));
    } else {
        std::swap(out, listing.host);
    }
    listing.clear();
}

// Both results are emptied first, so each early return leaves them empty. The mask applies to host
// folders only; list_inside_ahead is not given it. list_folder_ahead handles a lack of memory
// itself, hence the try around the other branch alone.
void WalkFoldersAhead::list(const AheadFolder& parent, const std::string& name, std::uint8_t mask,
                            AheadListing& out, AheadFolder* opened) {
    out.clear();
    if (opened != nullptr) *opened = AheadFolder{};
    if (parent.host) {
        list_folder_ahead(parent.host, name, mask, out.host, opened != nullptr ? &opened->host : nullptr);
        return;
    }
    if (!parent.inside) return;
    try {
        detail::list_inside_ahead(*parent.inside, name, out.inside, opened != nullptr ? &opened->inside : nullptr);
    } catch (const std::bad_alloc&) {
        out.clear();
        if (opened != nullptr) *opened = AheadFolder{};
    }
}

void WalkFoldersAhead::subdirectories(const AheadListing& listing, std::vector<std::string>& names) {
    if (listing.inside) {
        folders_in(*listing.inside, names);
        return;
    }
    subdirectories_of(listing.host, names);
}

// Opens an entry by a place found earlier, for reading only. Place and mode are checked before the
// seam, so a refusal here does not count as an open.
Stream* stream_open_ahead(const AheadRef& place, const char* mode) {
    OpenMode open_mode;
    if (!stream_mode(mode, open_mode)) return nullptr;
    if (place == nullptr || open_mode != OpenMode::read_only) {
        errno = ENOTSUP;
        return nullptr;
    }
    if (seam_fails(fault::Op::open)) return nullptr;
    auto* s = new (std::nothrow) Stream;
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->files = detail::open_ahead_entry(*place, &s->length);
    if (s->files == nullptr) {
        const int error = errno;
        delete s;
        errno = error;
        return nullptr;
    }
    // These handles come from open_ahead_entry, not from handles_of, so 0 is simply the number
    // handed back to them in later calls.
    s->fd = 0;
    s->writable = false;
    return s;
}

bool stream_could_write(Stream* s) { return s != nullptr && s->files->could_write(s->fd); }

int stream_seek(Stream* s, std::int64_t offset, int whence) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::seek)) {
        note_failed_read();
        return -1;
    }
    std::int64_t base = 0;
    // A reader's end is the length seen at open, which saves asking the source.
    if (whence == seek_end && !s->writable) {
        base = s->length;
    } else if (whence == seek_end) {
        // The file may have changed since it was opened: ask its source.
        base = s->files->length(s->fd);
        if (base < 0) return -1;
    } else if (whence != seek_set) {
        errno = EINVAL;
        return -1;
    }
    // The first test runs before the sum, so the sum cannot overflow. With a length of 10, an
    // offset of -11 gives -1 and fails, while +5 gives 15, past the end, and is accepted. A failed
    // seek leaves the position as it was.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s->position = base + offset;
    return 0;
}

std::int64_t stream_tell(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::tell)) {
        note_failed_read();
        return -1;
    }
    return s->position;
}

namespace {

// Whole items in, whole items out; the position moves by the bytes moved,
// which *bytes gets when given. The source asks the seam where its bytes
// move; a transfer refused here is asked of it all the same, as every
// transfer is.
std::size_t stream_transfer(Direction direction, char* buffer, std::size_t size, std::size_t count, Stream* s,
                            std::size_t* bytes = nullptr) {
    if (bytes != nullptr) *bytes = 0;
    if (s == nullptr) return 0;
    // Comparing count with the quotient avoids a product that could wrap, and the test for size 0
    // guards the division.
    const int refused = direction == Direction::out && !s->writable ? EBADF
                        : size != 0 && count > max_transfer / size  ? EINVAL
                                                                    : 0;
    if (refused != 0 || size == 0 || count == 0) {
        if (fault::check(direction == Direction::in ? fault::Op::read : fault::Op::write) == fault::Verdict::fail) {
            if (direction == Direction::in) note_failed_read();
            errno = EIO;
            return 0;
        }
        if (refused != 0) errno = refused;
        return 0;
    }
    long moved = 0;
    if (direction == Direction::in) {
        // A writable stream passes -1 because its length may have changed since the open.
        moved = s->files->read(s->fd, buffer, size * count, &s->position, s->writable ? -1 : s->length);
    } else {
        bool uncertain = false;
        moved = s->files->write(s->fd, buffer, size * count, &s->position, &uncertain);
        // Any byte of the range may have changed, so all are reported. If 250 of 3 items of 100
        // bytes move and the write is uncertain, *bytes is 300, the position advances by 250 and
        // the result is 2 items.
        if (bytes != nullptr && uncertain) *bytes = size * count;
    }
    // The position stays put on failure, though *bytes may already hold the full size of an
    // uncertain write.
    if (moved <= 0) return 0;
    s->position += moved;
    if (bytes != nullptr && *bytes == 0) *bytes = static_cast<std::size_t>(moved);
    return static_cast<std::size_t>(moved) / size;
}

}  // namespace

std::size_t stream_read(void* buffer, std::size_t size, std::size_t count, Stream* s) {
    return stream_transfer(Direction::in, static_cast<char*>(buffer), size, count, s);
}

std::size_t stream_write(const void* buffer, std::size_t size, std::size_t count, Stream* s) {
    // The buffer is only read from on this path.
    return stream_transfer(Direction::out, const_cast<char*>(static_cast<const char*>(buffer)), size, count, s);
}

// The block is read as one item of count bytes, so a short read yields 0 items and false. An empty
// read still moves the position.
bool stream_read_at(Stream* s, std::uint64_t position, void* buffer, std::size_t count) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        stream_seek(s, static_cast<std::int64_t>(position), seek_set) != 0)
        return false;
    return count == 0 || stream_read(buffer, count, 1, s) == 1;
}

// On false, *written tells how much may have changed: 0 if nothing was attempted, the bytes moved
// after a short write, or the whole count when uncertain.
bool stream_write_at(Stream* s, std::uint64_t position, const void* buffer, std::size_t count, std::size_t* written) {
    if (written != nullptr) *written = 0;
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        stream_seek(s, static_cast<std::int64_t>(position), seek_set) != 0)
        return false;
    if (count == 0) return true;
    // The buffer is only read from on this path.
    return stream_transfer(Direction::out, const_cast<char*>(static_cast<const char*>(buffer)), count, 1, s, written) == 1;
}

// A null stream counts as fitting; the write that follows is what fails.
bool stream_key_last_fits(Stream* s, std::uint64_t position, std::size_t count, std::uint64_t key,
                          std::uint64_t key_length, const void* bytes) {
    return s == nullptr || s->files->key_fits(s->fd, position, count, key, key_length, bytes);
}

bool stream_write_at_key_last(Stream* s, std::uint64_t position, const void* buffer, std::size_t count,
                              std::uint64_t key, std::uint64_t key_length, std::size_t* written) {
    if (s == nullptr) return stream_write_at(s, position, buffer, count, written);
    s->files->set_key_last(s->fd, key, key_length);
    const bool put = stream_write_at(s, position, buffer, count, written);
    // Cleared whether or not the write succeeded, so the key range does not carry over to later
    // writes on this handle.
    s->files->set_key_last(s->fd, 0, 0);
    return put;
}

// Leaves the position at the end, so a caller must seek before its next read or write. Both the
// seek and the tell seam can make it fail.
std::int64_t stream_length(Stream* s) {
    if (stream_seek(s, 0, seek_end) != 0) return -1;
    return stream_tell(s);
}

int stream_flush(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::flush)) return -1;
    return 0;
}

int stream_sync_and_verify(Stream* s) {
    if (s == nullptr) return -1;
    if (seam_fails(fault::Op::sync)) return -1;
    return s->files->sync_and_verify(s->fd) ? 0 : -1;
}

// The stream is released on every path, including a failed close, so s must not be used again. A
// failure from the seam still closes the handle, and errno is set last so that releasing the
// stream cannot overwrite it.
int stream_close(Stream* s) {
    if (s == nullptr) return -1;
    bool failed = seam_fails(fault::Op::close);
    const int r = s->files->close(s->fd) ? 0 : -1;
    delete_stream(s);
    if (r != 0) return -1;
    if (failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace dos
