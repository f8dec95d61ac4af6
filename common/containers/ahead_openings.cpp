// Openings of a container for the workers that read ahead of the walk: the
// walk's thread names the place (the container it resolved, its volume, the
// path inside), and a worker reads the file there through an opening of the
// container of its own, made over a duplicate of a descriptor of the very
// file the walk's opening reads, so that no handle of a library is ever used
// by two threads. A worker holds one opening at a time; the openings it
// gives back are kept for the next file of the same container, and all of
// them are closed once the walk has gone on to another one. A ZIP's
// openings share the index the walk's opening built; a raw image's know the
// places and types of its volumes from it (no partition table, no type
// detection read again). A container that cannot
// be opened again cheaply (an image in a format of several files, an archive
// decoded forward, one inside another container) is left to the walk's
// thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/seam.h"
#include "containers/container_paths.h"
#include "host/host_io.h"
#include "host/host_names.h"

namespace dos {

namespace detail {

class AheadOpenings {
public:
    AheadOpenings(std::uint64_t serial, int fd, ContainerKind kind, std::string image_host, Container::Reopen reopen)
        : serial_(serial), fd_(fd), kind_(kind), image_host_(std::move(image_host)), reopen_(std::move(reopen)) {}
    ~AheadOpenings() {
        if (fd_ >= 0) ::close(fd_);
    }
    AheadOpenings(const AheadOpenings&) = delete;
    AheadOpenings& operator=(const AheadOpenings&) = delete;

    std::uint64_t serial() const { return serial_; }

    // An opening kept, or a new one; null (errno set) when the walk has left
    // the container or it cannot be opened.
    // taken_at: image_writes() as it starts reading, given back with it.
    std::unique_ptr<Container> take(std::uint64_t& taken_at) {
        int fd = -1;
        taken_at = image_writes();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                Idle kept = std::move(idle_.back());
                idle_.pop_back();
                // A cleaning wrote into the image since this opening last
                // read it: the library's cache of the image's bytes may hold
                // a cleaned file's bytes as they were before or amid it.
                if (kept.writes_seen != taken_at) kept.opening->bytes_changed(0, UINT64_MAX);
                return std::move(kept.opening);
            }
            if (fd_ < 0) {
                errno = ENOTSUP;
                return nullptr;
            }
            fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        }
        if (fd < 0) return nullptr;
        std::unique_ptr<ByteReader> bytes = reader_over_descriptor(fd);
        ::close(fd);
        if (!bytes) return nullptr;
        std::unique_ptr<Container> opened =
            reopen_ ? reopen_(std::move(bytes)) : open_container(std::move(bytes), kind_, image_host_);
        if (!opened && errno == 0) errno = EIO;
        return opened;
    }

    // Kept for the next file, unless the walk has left the container.
    void give_back(std::unique_ptr<Container> opening, std::uint64_t taken_at) {
        std::unique_ptr<Container> closing;
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) {
            closing = std::move(opening);  // closed outside the lock, after it is released
            return;
        }
        try {
            // A write counted since it was taken makes the next taker forget
            // what it read.
            idle_.push_back(Idle{std::move(opening), taken_at});
        } catch (const std::bad_alloc&) {
            closing = std::move(opening);
        }
    }

    // The walk has gone on: what is kept is closed, and no new opening is made
    // (the files still to be read here are read by the walk's thread).
    void retire() {
        std::vector<Idle> closing;
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    const std::uint64_t serial_;
    std::mutex mutex_;
    int fd_;
    const ContainerKind kind_;
    const std::string image_host_;
    const Container::Reopen reopen_;  // over what the walk's opening learnt, where it can be shared
    struct Idle {
        std::unique_ptr<Container> opening;
        std::uint64_t writes_seen = 0;  // image_writes() when it was last taken
    };
    std::vector<Idle> idle_;
};

}  // namespace detail

namespace {

// The openings of the container the walk is in now: walk's thread only.
std::shared_ptr<detail::AheadOpenings>& current_openings() {
    static auto* current = new std::shared_ptr<detail::AheadOpenings>;  // never destroyed: workers may outlive exit
    return *current;
}

// A worker's file inside an opening of its own: the stream form's handles
// for it alone, given back with the opening when the stream closes.
class AheadEntry final : public FileHandles {
public:
    AheadEntry(std::shared_ptr<detail::AheadOpenings> openings, std::unique_ptr<Container> opening,
               std::uint64_t taken_at, std::unique_ptr<ByteReader> bytes)
        : openings_(std::move(openings)), opening_(std::move(opening)), taken_at_(taken_at), bytes_(std::move(bytes)) {}

    std::int64_t seek(int /*handle*/, std::int64_t position) override { return position; }

    // Counted as the walk's reads are, on this thread: a worker that sees a
    // read fail leaves the file to the walk's thread, which reads it again.
    long read(int /*handle*/, char* buffer, std::size_t count, const std::int64_t* at,
              std::int64_t /*known_length*/) override {
        const fault::Verdict verdict = fault::check(fault::Op::read);
        if (verdict == fault::Verdict::fail || at == nullptr || *at < 0) {
            detail::note_failed_read();
            errno = EIO;
            return -1;
        }
        const std::int64_t length = bytes_->size();
        if (*at >= length || count == 0) return 0;
        const std::size_t allowed = std::min<std::size_t>(
            detail::allowed_bytes(verdict, count), static_cast<std::size_t>(length - *at));
        const long got = bytes_->read_at(static_cast<std::uint64_t>(*at), buffer, allowed);
        if (got < 0) detail::note_failed_read();
        if (got >= 0 && static_cast<std::size_t>(got) < count) detail::check_short_entry_read(verdict, *at + got, length);
        return got;
    }

    long write(int, const char*, std::size_t, const std::int64_t*, bool*) override {
        errno = EBADF;
        return -1;
    }
    bool sync_and_verify(int) override { return true; }
    bool close(int /*handle*/) override {
        bytes_.reset();  // the file's reader before the opening it reads through
        if (opening_) openings_->give_back(std::move(opening_), taken_at_);
        delete this;
        return true;
    }
    std::int64_t length(int) override { return bytes_->size(); }
    bool time(int, FileTime&) override {
        errno = ENOTSUP;
        return false;
    }
    bool set_time(int, const FileTime&) override {
        errno = EROFS;
        return false;
    }
    void unpin(int) override {}
    bool attributes(int, FileAttributes&) override {
        errno = EBADF;
        return false;
    }
    bool set_attributes(int, std::uint16_t) override {
        errno = EBADF;
        return false;
    }
    bool restore_attributes(int, const FileAttributes&) override {
        errno = EBADF;
        return false;
    }
    int open_pinned(int, OpenMode) override {
        errno = EBADF;
        return -1;
    }

private:
    std::shared_ptr<detail::AheadOpenings> openings_;
    std::unique_ptr<Container> opening_;
    std::uint64_t taken_at_ = 0;
    std::unique_ptr<ByteReader> bytes_;
};

}  // namespace

namespace detail {

namespace {

// The openings of the container a resolved place lies in, made when the walk
// comes to another container (those of the one before are retired).
std::shared_ptr<AheadOpenings> openings_for(const Inside& inside) {
    std::shared_ptr<AheadOpenings>& current = current_openings();
    if (!current || current->serial() != inside.serial) {
        if (current) current->retire();
        current.reset();
        // The file the walk's opening reads, not one put in its name since.
        int fd = open_checked(AT_FDCWD, inside.image_host.c_str(), OpenMode::read_only, inside.follow_link);
        if (fd >= 0 && !inside.container->reads_host_file(fd)) {
            ::close(fd);
            fd = -1;
        }
        ContainerKind kind = ContainerKind::none;
        if (fd >= 0) {
            std::unique_ptr<ByteReader> head = reader_over_descriptor(fd);
            kind = head ? sniff_container(*head) : ContainerKind::unreadable;
            if (kind != ContainerKind::image && kind != ContainerKind::archive) {
                ::close(fd);
                fd = -1;
            }
        }
        // With no descriptor, none of this container's files is read ahead.
        current = std::make_shared<AheadOpenings>(inside.serial, fd, kind, inside.image_host,
                                                  inside.container->reopener());
    }
    return current;
}

bool opened_again(const Inside& inside) {
    return inside.where == Inside::Where::inside && inside.volume >= 0 && !inside.image_host.empty() &&
           inside.container && inside.container->opens_again() &&
           inside.container->volume_opens_again(inside.volume);
}

// The folder the walk named a file in last, resolved: the files after it in
// the same folder are found in the same container without the path being
// resolved again (walk's thread; let go by end_ahead_places).
struct LastFolder {
    std::string host;  // the folder's host path, up to the "/" before the file's name
    bool follow_link = false;
    Inside inside;
};
LastFolder& last_folder() {
    static auto* last = new LastFolder;  // never destroyed, as the openings
    return *last;
}

// The file at host as the last folder's (its name holds no mark of a
// container), or resolved.
Inside file_inside(const std::string& host, bool follow_link) {
    LastFolder& last = last_folder();
    const std::size_t slash = host.rfind('/');
    const std::string_view folder = std::string_view(host).substr(0, slash == std::string::npos ? 0 : slash);
    const bool plain_name = slash != std::string::npos && host.find('!', slash) == std::string::npos;
    if (plain_name && last.inside.container && last.follow_link == follow_link && last.host == folder) {
        Inside inside = last.inside;
        if (!inside.path.empty()) inside.path += '/';
        inside.path.append(host, slash + 1, std::string::npos);
        return inside;
    }
    Inside inside = resolve_inside(host, follow_link);
    last.inside = Inside{};
    if (plain_name && opened_again(inside)) {
        const std::size_t cut = inside.path.rfind('/');
        last.host.assign(folder);
        last.follow_link = follow_link;
        last.inside = inside;
        last.inside.path.resize(cut == std::string::npos ? 0 : cut);
    }
    return inside;
}

}  // namespace

AheadRef ahead_place(const std::string& host, bool follow_link) {
    if (!may_lead_inside(host)) return nullptr;
    Inside inside = file_inside(host, follow_link);
    if (!opened_again(inside)) return nullptr;
    try {
        auto place = std::make_shared<AheadPlace>();
        place->openings = openings_for(inside);
        place->volume = inside.volume;
        place->path = std::move(inside.path);
        place->by_record =
            inside.container->record_of(place->volume, place->path, place->record, &place->first_block);
        return place;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AheadRef ahead_folder_place(const std::string& host) {
    if (!may_lead_inside(host)) return nullptr;
    Inside inside = resolve_inside(host, false);
    if (!opened_again(inside)) return nullptr;
    try {
        FolderListingRef listing = inside.container->listing_of(inside.volume, inside.path);
        if (!listing) return nullptr;
        auto place = std::make_shared<AheadPlace>();
        place->openings = openings_for(inside);
        place->volume = inside.volume;
        place->path = std::move(inside.path);
        place->listing = std::move(listing);
        return place;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void list_inside_ahead(const AheadPlace& parent, const std::string& name, FolderListingRef& out, AheadRef* opened) {
    out.reset();
    if (opened != nullptr) opened->reset();
    std::uint64_t record = 0;
    if (!parent.listing || !folder_record_in(*parent.listing, name, record)) return;

    std::uint64_t taken_at = 0;
    std::unique_ptr<Container> opening = parent.openings->take(taken_at);
    if (!opening) return;
    std::string key = parent.path.empty() ? name : parent.path + "/" + name;
    FolderListingRef listing = opening->read_folder(parent.volume, key, record);
    parent.openings->give_back(std::move(opening), taken_at);
    if (!listing) return;
    if (opened != nullptr) {
        auto place = std::make_shared<AheadPlace>();
        place->openings = parent.openings;
        place->volume = parent.volume;
        place->path = std::move(key);
        place->listing = listing;
        *opened = std::move(place);
    }
    out = std::move(listing);
}

void offer_inside_listing(const std::string& host, FolderListingRef listing) {
    if (!listing || !may_lead_inside(host)) return;
    const Inside inside = resolve_inside(host, false);
    if (inside.where == Inside::Where::inside && inside.container) inside.container->offer_folder(std::move(listing));
}

void end_ahead_places() {
    last_folder().inside = Inside{};
    std::shared_ptr<AheadOpenings>& current = current_openings();
    if (current) current->retire();
    current.reset();
}

FileHandles* open_ahead_entry(const AheadPlace& place, std::int64_t* length) {
    std::uint64_t taken_at = 0;
    std::unique_ptr<Container> opening = place.openings->take(taken_at);
    if (!opening) return nullptr;
    EntryInfo info;
    std::unique_ptr<ByteReader> bytes;
    if (place.by_record)
        bytes = opening->open_record(place.volume, place.record);
    else if (opening->look_up(place.volume, place.path, &info) == Container::Named::file)
        bytes = opening->open(place.volume, place.path, false);
    else
        errno = ENOENT;
    if (!bytes || bytes->size() < 0) {
        const int error = bytes ? ENOTSUP : errno != 0 ? errno : EIO;
        bytes.reset();
        place.openings->give_back(std::move(opening), taken_at);
        errno = error;
        return nullptr;
    }
    *length = bytes->size();
    try {
        return new AheadEntry(place.openings, std::move(opening), taken_at, std::move(bytes));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

}  // namespace detail

}  // namespace dos
