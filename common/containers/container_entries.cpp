// The files and pins open inside containers: opened through a path resolved
// once into its container, read and written there (writes only where an
// image writer may put the bytes), and the refusal kept for refusal_reason.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/seam.h"
#include "containers/container_state.h"
#include "containers/image_writes.h"

namespace dos {

using namespace paths;

namespace {

// Keeps why the file at host may not be written where it lies. Quiet about
// memory: the refusal itself is what matters.
void keep_refusal(const std::string& host, const std::string& why) {
    try {
        container_tables().refused_host = host;
        container_tables().refused_why = why;
    } catch (const std::bad_alloc&) {
        container_tables().refused_host.clear();
    }
}

// Only a file in a raw image on the host, stored plainly there, in an image
// that may be written and is not in use, is opened for writing: at the
// places of its bytes in the image file. A read-only bit refuses as the
// host's permission does (EACCES); the rest refuse with EROFS, and why is
// kept for refusal_reason.
std::unique_ptr<detail::ImageWriter> open_writer(const detail::Inside& inside, const std::string& host,
                                                 std::int64_t length) {
    detail::ImageWriter::Target target;
    target.container = inside.container;
    target.volume = inside.volume;
    target.path = inside.path;
    target.length = length;
    target.image_host = inside.image_host;
    target.follow_link = inside.follow_link;
    std::string why;
    std::unique_ptr<detail::ImageWriter> writer = detail::ImageWriter::open(target, why);
    if (!writer && errno == EROFS) keep_refusal(host, why);
    return writer;
}

// Opens a file inside a container; bits, when given, are the DOS bits a pin
// shows in place of those the file system keeps.
int open_entry(const detail::Inside& inside, const std::string& host, OpenMode mode, std::int64_t* length,
               const std::uint8_t* bits) {
    EntryInfo info;
    if (!look_up_file(inside, info)) return -1;
    if (mode == OpenMode::read_write && ((bits != nullptr ? *bits : info.attributes) & attr_read_only) != 0) {
        errno = EACCES;
        return -1;
    }
    std::unique_ptr<ByteReader> bytes = inside.container->open(inside.volume, inside.path, false);
    if (!bytes) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    std::unique_ptr<detail::ImageWriter> writer;
    if (mode == OpenMode::read_write) {
        writer = open_writer(inside, host, bytes->size());
        if (!writer) return -1;
    }
    try {
        std::vector<EntryFile>& files = container_tables().files;
        const int slot = take_slot(files);
        EntryFile& f = files[static_cast<std::size_t>(slot)];
        f.in_use = true;
        f.container = inside.container;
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

int entry_open(const Inside& inside, const std::string& host, OpenMode mode, std::int64_t* length) {
    return open_entry(inside, host, mode, length, nullptr);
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

bool entry_key_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                    const void* bytes) {
    EntryFile* f = file_of(handle);
    return f == nullptr || f->writer == nullptr ||
           f->writer->key_fits(position, count, key, key_length, static_cast<const std::uint8_t*>(bytes));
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

bool entry_sync_and_verify(int handle) {
    EntryFile* f = file_of(handle);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    return f->writer == nullptr || f->writer->sync_and_verify();  // nothing written, nothing to sync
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
    f->container.reset();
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

int entry_pin(const Inside& inside, const std::string& host) {
    EntryInfo info;
    if (!look_up_file(inside, info)) return -1;
    try {
        std::vector<EntryPin>& pins = container_tables().pins;
        const int slot = take_slot(pins);
        EntryPin& p = pins[static_cast<std::size_t>(slot)];
        p.in_use = true;
        p.host.assign(host);
        p.container = inside.container;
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
        p->container.reset();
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
    // The path is resolved again: a pinned file is opened only while its
    // path still leads into the container (not once the host has that name).
    const std::string host = p->host;
    const std::uint8_t bits = p->attributes;
    return open_entry(resolve(host, false), host, mode, nullptr, &bits);
}

}  // namespace detail

}  // namespace dos
