// Containers as file sources: a path that leads inside one is served by a
// source bound to the place it was resolved to, and the files and pins
// opened there by the handles of the containers (numbers from entry_base on,
// which no descriptor reaches).
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "base/seam.h"
#include "containers/container_paths.h"
#include "host/host_io.h"

namespace dos::detail {

namespace {

// A place inside a container, as a path resolved to it; or, where the path
// runs into a container that cannot be read, the error of that.
class InsideSource final : public FileSource {
public:
    InsideSource(Inside inside, int error) : inside_(std::move(inside)), error_(error) {}

    Listed list(const ListRequest& /*request*/, const EntrySink& sink) override {
        if (inside_.where != Inside::Where::inside) return Listed::unreadable;
        if (inside_.volume < 0) return Listed::no_directory;
        struct Forward {
            const EntrySink* sink;
        } forward{&sink};
        Container::EntrySink inner;
        inner.context = &forward;
        inner.wants = [](void* context, std::string_view name) {
            const EntrySink& s = *static_cast<Forward*>(context)->sink;
            return s.wants == nullptr || s.wants(s.context, name);
        };
        inner.take = [](void* context, std::string_view name, const EntryInfo& info) {
            const EntrySink& s = *static_cast<Forward*>(context)->sink;
            return s.take(s.context, name, dos_bits(info));
        };
        switch (inside_.container->list(inside_.volume, inside_.path, inner)) {
        case Container::Listed::all: return Listed::all;
        case Container::Listed::no_directory: return Listed::no_directory;
        case Container::Listed::unreadable: break;
        }
        return Listed::unreadable;
    }

    Named look_up(const std::string& /*path*/, std::string_view /*dir*/, std::uint8_t* attributes) override {
        if (inside_.where != Inside::Where::inside) return Named::inaccessible;
        if (inside_.volume < 0) return Named::no_directory;
        EntryInfo info;
        switch (inside_.container->look_up(inside_.volume, inside_.path, &info)) {
        case Container::Named::file:
        case Container::Named::directory:
            if (attributes != nullptr) *attributes = dos_bits(info);
            return info.directory ? Named::directory : Named::file;
        case Container::Named::no_such_name: return Named::no_such_name;
        case Container::Named::no_directory: return Named::no_directory;
        case Container::Named::unreadable: break;
        }
        return Named::inaccessible;
    }

    int open(const std::string& path, OpenMode mode, bool /*follow_link*/, std::int64_t* length) override {
        errno = error_;
        return entry_open(inside_, path, mode, length);
    }

    int pin(const std::string& path) override {
        errno = error_;
        return entry_pin(inside_, path);
    }

    // A folder inside a container has no device or inode: it is named by the
    // container it is in and its own path there, which no host directory shares.
    DirectoryKind identity(const std::string& /*path*/, DirectoryId& out, bool /*follow_link*/) override {
        if (inside_.where != Inside::Where::inside || inside_.volume < 0) return DirectoryKind::missing;
        if (inside_.container->look_up(inside_.volume, inside_.path, nullptr) != Container::Named::directory)
            return DirectoryKind::missing;
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the volume and the path
        auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 1099511628211ull; };
        mix(static_cast<unsigned char>(inside_.volume));
        for (char c : inside_.path) mix(static_cast<unsigned char>(c));
        out.device = (std::uint64_t{1} << 63) | inside_.serial;
        out.inode = hash;
        return DirectoryKind::normal;
    }

    bool searchable_directory(const std::string& path) override {
        DirectoryId id;
        return identity(path, id, true) == DirectoryKind::normal;
    }

private:
    // The DOS bits of an entry: directory or archive, and the hidden and
    // system bits where the file system keeps them.
    static std::uint8_t dos_bits(const EntryInfo& info) {
        const std::uint8_t kept = attr_hidden | attr_system;
        return static_cast<std::uint8_t>((info.directory ? attr_directory : attr_archive) | (info.attributes & kept));
    }

    Inside inside_;
    int error_;  // what the resolution said, for a container that cannot be read
};

class ContainerHandles final : public FileHandles {
public:
    std::int64_t seek(int handle, std::int64_t position) override {
        return entry_seek(handle, position) ? position : -1;
    }

    long read(int handle, char* buffer, std::size_t count, const std::int64_t* at,
              std::int64_t /*known_length*/) override {
        const fault::Verdict verdict = fault::check(fault::Op::read);
        if (verdict == fault::Verdict::fail) {
            note_failed_read();
            errno = EIO;
            return -1;
        }
        const std::size_t allowed = allowed_bytes(verdict, count);
        const long got = at != nullptr ? entry_read_at(handle, *at, buffer, allowed) : entry_read(handle, buffer, allowed);
        if (got < 0) note_failed_read();
        if (got >= 0 && static_cast<std::size_t>(got) < count)
            check_short_entry_read(verdict, at != nullptr ? *at + got : entry_position(handle), entry_length(handle));
        return got;
    }

    long write(int handle, const char* buffer, std::size_t count, const std::int64_t* at, bool* uncertain) override {
        const fault::Verdict verdict = fault::check(fault::Op::write);
        if (verdict == fault::Verdict::fail) {
            errno = EIO;
            return -1;
        }
        // The file's own length bounds these writes.
        const std::size_t allowed = allowed_bytes(verdict, count);
        const long put = at != nullptr ? entry_write_at(handle, *at, buffer, allowed) : entry_write(handle, buffer, allowed);
        // A write into an image that failed may have changed any of its bytes.
        if (uncertain != nullptr) *uncertain = put != static_cast<long>(count);
        return put;
    }

    void set_key_last(int handle, std::uint64_t key, std::uint64_t key_length) override {
        entry_key_last(handle, key, key_length);
    }

    bool key_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                  const void* bytes) override {
        return entry_key_fits(handle, position, count, key, key_length, bytes);
    }

    bool sync_and_verify(int handle) override { return entry_sync_and_verify(handle); }
    bool close(int handle) override { return entry_close(handle); }
    std::int64_t length(int handle) override { return entry_length(handle); }
    bool time(int handle, FileTime& out) override { return entry_time(handle, out); }

    // Nothing inside a container is changed but a file's bytes: a time set
    // to what it is already changes nothing, any other fails.
    bool set_time(int handle, const FileTime& time) override {
        FileTime now;
        if (!entry_time(handle, now)) return false;
        const bool same = now.atime_sec == time.atime_sec && now.atime_nsec == time.atime_nsec &&
                          now.mtime_sec == time.mtime_sec && now.mtime_nsec == time.mtime_nsec;
        if (same) return true;
        errno = EROFS;
        return false;
    }

    void unpin(int pin) override { entry_unpin(pin); }
    bool attributes(int pin, FileAttributes& out) override { return entry_attributes(pin, out); }

    // The pin alone takes the bit.
    bool set_attributes(int pin, std::uint16_t dos_word) override {
        return entry_set_read_only(pin, (dos_word & attr_read_only) != 0);
    }

    bool restore_attributes(int pin, const FileAttributes& saved) override {
        if (!saved.valid) {
            errno = EINVAL;
            return false;
        }
        return entry_set_read_only(pin, (saved.host_mode & S_IWUSR) == 0);
    }

    int open_pinned(int pin, OpenMode mode) override { return entry_open_pinned(pin, mode); }
};

ContainerHandles& container_handles() {
    static ContainerHandles handles;
    return handles;
}

}  // namespace

std::shared_ptr<FileSource> source_for(const std::string& host, bool follow_link) {
    // The host's source lives to the end: shared without an owner.
    const std::shared_ptr<FileSource> host_source(std::shared_ptr<FileSource>(), &host_files());
    if (!may_lead_inside(host)) return host_source;
    Inside inside = resolve_inside(host, follow_link);
    if (inside.where == Inside::Where::host) return host_source;
    const int error = errno;
    try {
        return std::make_shared<InsideSource>(std::move(inside), error);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

FileHandles& handles_of(int number) {
    if (is_entry(number)) return container_handles();
    return host_handles();
}

}  // namespace dos::detail
