// Cleaning into copies and keeping a file before its cleaning (dos_copies.h):
// the folder of copies, and the copy of a file open for reading into a
// temporary file there, handed back as a stream or a handle of the host.
#include "dos/dos_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "containers/container_paths.h"
#include "dos/dos_internal.h"
#include "host/copy_writer.h"

namespace dos {
namespace {

using detail::seam_fails;

// The folders of copies open in this run (a run has one; tests may have
// more), in a plain array that no destructor at exit takes away before the
// folders that name themselves in it.
constexpr std::size_t max_copy_folders = 16;
// The first count entries are in use, in no particular order.
struct CopyFolders {
    DirectoryId ids[max_copy_folders];
    std::size_t count = 0;
};
CopyFolders copy_folders;

// Inode numbers are unique only within one device, so both must match.
bool same_folder(const DirectoryId& a, const DirectoryId& b) { return a.device == b.device && a.inode == b.inode; }

void forget_folder(const DirectoryId& id) {
    for (std::size_t i = 0; i < copy_folders.count; ++i) {
        if (!same_folder(copy_folders.ids[i], id)) continue;
        // The last entry fills the gap. Only one entry goes for each call, so a folder open twice
        // stays known until both are closed.
        copy_folders.ids[i] = copy_folders.ids[--copy_folders.count];
        return;
    }
}

constexpr std::size_t copy_block = 64 * 1024;

// What a source is read through: its handles, its number there, and the
// length its open saw where nothing can have changed it (else -1).
struct Source {
    FileHandles* files = nullptr;
    int number = -1;
    std::int64_t known_length = -1;
};

// The reason is taken by value, so a text that came from the writer is already copied when the
// writer is abandoned. The result is false so that callers can return the call directly.
bool refuse(CopyFile& copy, std::string reason) {
    copy.reason = std::move(reason);
    if (copy.writer) copy.writer->abandon();
    return false;
}

bool failed_read(CopyFile& copy, int error, const char* what) {
    // An error of 0 would give the system's text for success, so it is reported as EIO.
    return refuse(copy, std::string("the file could not be read for its copy (") + what + ": " +
                            std::strerror(error != 0 ? error : EIO) + "); nothing was written");
}

// The source's mode and times, for the copy.
bool take_mode_and_times(const CopyFolder& folder, const Source& source, CopyFile& copy) {
    // This mode stays for a source that is not read through the host's handles, such as one in a
    // container; a host file's own permission bits replace it below.
    copy.mode = folder.new_file_mode;
    if (source.files == &host_handles()) {
        if (seam_fails(fault::Op::get_attributes)) return failed_read(copy, errno, "its mode");
        struct stat st {};
        if (::fstat(source.number, &st) != 0) return failed_read(copy, errno, "its mode");
        // Only the nine permission bits are kept; set-user-ID, set-group-ID and sticky bits are
        // not carried over.
        copy.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
    }
    if (seam_fails(fault::Op::get_time) || !source.files->time(source.number, copy.times))
        return failed_read(copy, errno, "its times");
    return true;
}

// Every byte of the source into the copy's temporary file.
bool copy_bytes(const Source& source, CopyFile& copy) {
    if (seam_fails(fault::Op::tell)) {
        detail::note_failed_read();
        return failed_read(copy, errno, "its length");
    }
    // The length is taken once: bytes appended during the copying are left out, and a file that
    // shrinks fails on a short read.
    const std::int64_t length = source.files->length(source.number);
    if (length < 0) return failed_read(copy, errno, "its length");
    std::vector<char> block;
    try {
        block.resize(copy_block);
    } catch (const std::bad_alloc&) {
        return failed_read(copy, ENOMEM, "memory");
    }
    const ReadWatch watch;
    for (std::int64_t at = 0; at < length;) {
        // A file of 70000 bytes is read as 65536 and then 4464.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(copy_block, length - at));
        // Cleared so that an error left by an earlier call is not given as the cause of this
        // read's failure.
        errno = 0;
        const long moved = source.files->read(source.number, block.data(), want, &at, source.known_length);
        // A short read counts as a failure, because want never goes past the length. The watch is
        // asked as well, so a read that returned the full count can still be refused.
        if (moved < 0 || static_cast<std::size_t>(moved) != want || watch.failed())
            return failed_read(copy, moved < 0 ? errno : EIO, "a read failed");
        if (!copy.writer->write_at(static_cast<std::uint64_t>(at), block.data(), want))
            return refuse(copy, copy.writer->reason());
        at += moved;
    }
    copy.length = static_cast<std::uint64_t>(length);
    return true;
}

bool start(const CopyFolder& folder, std::string_view reported, const Source& source, CopyFile& copy) {
    // Whatever an earlier use left open in this CopyFile is dropped first, so one object can serve
    // for several copies in turn.
    abandon_copy(copy);
    copy.reason.clear();
    copy.relative = copy_relative_path(reported);
    copy.shown = folder.shown == "/" ? "/" + copy.relative : folder.shown + "/" + copy.relative;
    if (copy.relative.empty()) return refuse(copy, "the file's path names no copy below the folder; nothing was written");
    // Done before the writer begins, so that a source whose mode or times cannot be read is
    // refused before any copying starts.
    if (!take_mode_and_times(folder, source, copy)) return false;
    if (!copy.writer->begin(folder.fd, copy.relative, copy.shown)) return refuse(copy, copy.writer->reason());
    return copy_bytes(source, copy);
}

}  // namespace

CopyFolder::~CopyFolder() {
    if (fd < 0) return;
    ::close(fd);
    forget_folder(id);
}

// The folder object changes only once the new directory is open and its identity known; after a
// failure it still holds what it held before, and problem says why.
bool open_copy_folder(std::string_view typed, CopyFolder& folder, std::string& problem) {
    const std::string shown_typed(typed);
    std::string host;
    if (typed.empty() || !host_path(typed, host) || host.empty()) {
        problem = shown_typed + ": " + std::strerror(ENOENT);
        return false;
    }
    // mkdir makes only the last folder of the path. EEXIST is accepted for anything of that name;
    // a file there is caught by O_DIRECTORY below and reported as "not a folder".
    if (seam_fails(fault::Op::open) || (::mkdir(host.c_str(), 0777) != 0 && errno != EEXIST)) {
        problem = shown_typed + ": " + std::strerror(errno);
        return false;
    }
    if (seam_fails(fault::Op::open)) {
        problem = shown_typed + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // The text is made before the close, which could change errno.
        problem = shown_typed + ": " + (errno == ENOTDIR ? std::string("not a folder") : std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (folder.fd >= 0) {
        ::close(folder.fd);
        forget_folder(folder.id);
    }
    folder.fd = fd;
    folder.id = DirectoryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    std::string shown = shown_typed;
    while (shown.size() > 1 && is_separator(shown.back())) shown.pop_back();
    // Trailing separators are gone except a lone one: "OUT//" is shown as "OUT", and a path of
    // separators only as "/".
    folder.shown = is_separator(shown.back()) ? "/" : shown;
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
    // 022, new files get 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    folder.new_file_mode = 0666U & ~static_cast<std::uint32_t>(mask);
    if (copy_folders.count < max_copy_folders) copy_folders.ids[copy_folders.count++] = folder.id;
    return true;
}

// Compares identities, not names, so a folder of copies is recognised through a link or another
// spelling too.
bool is_copy_folder(const DirectoryId& id) {
    for (std::size_t i = 0; i < copy_folders.count; ++i) {
        if (same_folder(copy_folders.ids[i], id)) return true;
    }
    return false;
}

CopyFile::CopyFile() : writer(std::make_unique<detail::CopyWriter>()) {}

CopyFile::~CopyFile() { abandon_copy(*this); }

bool start_copy(const CopyFolder& folder, std::string_view reported, Stream* source, CopyFile& copy) {
    if (source == nullptr) return refuse(copy, "the file is not open; nothing was written");
    // A writable source's length may have changed since its open, so it is passed as unknown.
    const Source from{source->files, source->fd, source->writable ? -1 : source->length};
    if (!start(folder, reported, from, copy)) return false;
    // Allocated before the descriptor is released: if memory runs out, the writer still owns the
    // descriptor and refuse abandons it.
    auto* stream = new (std::nothrow) Stream;
    if (stream == nullptr) return refuse(copy, std::string("the copy could not be opened: ") + std::strerror(ENOMEM));
    stream->fd = copy.writer->release_fd();
    stream->files = &host_handles();
    stream->length = static_cast<std::int64_t>(copy.length);
    stream->writable = true;
    copy.stream = stream;
    return true;
}

bool start_copy(const CopyFolder& folder, std::string_view reported, int source_handle, CopyFile& copy) {
    if (source_handle < 0) return refuse(copy, "the file is not open; nothing was written");
    const Source from{&detail::handles_of(source_handle), source_handle, -1};
    if (!start(folder, reported, from, copy)) return false;
    // From here the handle belongs to the copy; close_copy undoes the kept position and closes it.
    copy.handle = host_handles().keep_position(copy.writer->release_fd());
    return true;
}

namespace {

// Closes the copy's stream or handle (the writer gave its descriptor to it).
void close_copy(CopyFile& copy) {
    if (copy.stream != nullptr) {
        Stream* s = copy.stream;
        // Cleared before the close, as the handle is below after its own, so that a second call
        // finds nothing to close.
        copy.stream = nullptr;
        s->files->close(s->fd);
        delete s;
    }
    if (copy.handle >= 0) {
        // The position is forgotten first, because once closed the number can be given to another
        // file.
        host_handles().forget_position(copy.handle);
        host_handles().close(copy.handle);
        copy.handle = invalid_handle;
    }
}

}  // namespace

bool finish_copy(CopyFile& copy) {
    if (copy.stream == nullptr && copy.handle < 0) {
        // A reason left by a failed start is kept, as it says more than this one.
        if (copy.reason.empty()) copy.reason = "the copy is not open; nothing was written";
        return false;
    }
    // Finishing comes before close_copy, while the descriptor is still open. Mode and times are
    // read from the copy here, so a caller may change them up to this call.
    const bool done = copy.writer->finish(copy.mode, copy.times);
    if (!done) copy.reason = copy.writer->reason();
    close_copy(copy);
    return done;
}

void abandon_copy(CopyFile& copy) {
    if (copy.writer) copy.writer->abandon();
    close_copy(copy);
}

namespace {

// One body for both kinds of source: the type of source picks the start_copy overload. A null mode
// or times keeps what was taken from the source. shown is set only on success and reason only on
// failure; the local copy is abandoned by its destructor on each way out.
template <typename From>
bool keep(const CopyFolder& folder, std::string_view reported, From source, const std::uint32_t* mode,
          const FileTime* times, std::string& shown, std::string& reason) {
    CopyFile copy;
    bool kept = start_copy(folder, reported, source, copy);
    if (kept) {
        if (mode != nullptr) copy.mode = *mode;
        if (times != nullptr) copy.times = *times;
        kept = finish_copy(copy);
    }
    if (kept) {
        shown = copy.shown;
        return true;
    }
    reason = "its backup could not be kept: " + copy.reason;
    return false;
}

}  // namespace

bool keep_copy(const CopyFolder& folder, std::string_view reported, Stream* source, std::string& shown,
               std::string& reason) {
    return keep(folder, reported, source, nullptr, nullptr, shown, reason);
}

bool keep_copy(const CopyFolder& folder, std::string_view reported, int source_handle, const std::uint32_t* mode,
               const FileTime* times, std::string& shown, std::string& reason) {
    return keep(folder, reported, source_handle, mode, times, shown, reason);
}

// Keeps a walk out of the folders of copies. A path inside a container is let in whatever its id,
// since the recorded identities are those of host folders.
bool may_enter(std::string_view path, const DirectoryId& id) {
    return !is_copy_folder(id) || inside_container(path);
}

}  // namespace dos
