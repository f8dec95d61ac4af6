// Writing a file inside a raw disk image where its bytes lie (see
// image_writes.h); the test that the image is not in use is image_in_use.cpp.
#include "containers/image_writes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/seam.h"
#include "containers/container_paths.h"
#include "host/host_names.h"

namespace dos::detail {


namespace {

// Moves all count bytes to the image at offset; false when a write fails or
// moves nothing.
// Whether the image holds these bytes at offset already (read back through
// fd): a write that failed over bytes that are there changed nothing.
bool holds_already(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t buffer[4096];
    while (count > 0) {
        const std::size_t step = std::min(count, sizeof buffer);
        const ssize_t got = ::pread(fd, buffer, step, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || std::memcmp(buffer, bytes, static_cast<std::size_t>(got)) != 0) return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// A write the system refused (the file size limit, a full disk) over bytes
// that the image holds already is no failure: a put-back after it finds its
// bytes there, and so is never said as a possible corruption.
bool write_all(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            const int error = errno;
            if (holds_already(fd, offset, bytes, count)) return true;
            errno = error;
            return false;
        }
        bytes += put;
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// The image last opened for writing, kept open for the next file of the
// same image: a cleaning run opens every file of an image for writing, and
// an open of the image's path for each costs more than the rest of it.
struct ImageOpenForWriting {
    std::string host;
    bool follow_link = false;
    int fd = -1;
};

ImageOpenForWriting& image_open_for_writing() {
    static auto* open = new ImageOpenForWriting;  // never destroyed: its descriptor lives to the end
    return *open;
}

// A descriptor of the image for reading and writing, or -1 with errno: the
// one kept when it is of the file the container reads, else a new one.
int writable_image(const ImageWriter::Target& target) {
    ImageOpenForWriting& open = image_open_for_writing();
    if (open.fd >= 0 && open.host == target.image_host && open.follow_link == target.follow_link &&
        target.container->reads_host_file(open.fd))
        return ::fcntl(open.fd, F_DUPFD_CLOEXEC, 0);
    const int fd = open_checked(AT_FDCWD, target.image_host.c_str(), OpenMode::read_write, target.follow_link);
    if (fd < 0) return -1;
    if (open.fd >= 0) ::close(open.fd);
    open.fd = -1;
    try {
        open.host = target.image_host;
        open.follow_link = target.follow_link;
        open.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // none kept when this fails
    } catch (const std::bad_alloc&) {
    }
    return fd;
}

std::unique_ptr<ImageWriter> refuse(std::string& why_not, const char* why) {
    why_not = why;
    errno = EROFS;
    return nullptr;
}

std::string& failure_text() {
    static auto* text = new std::string;  // never destroyed: read up to the end
    return *text;
}

void fail_with(const char* why, int error) {
    try {
        failure_text() = why;
    } catch (const std::bad_alloc&) {
        failure_text().clear();
    }
    errno = error;
}

// The whole image locked for this cleaning, with both kinds of lock other
// programs take (mtools takes flock; others take record locks, which an
// OFD lock excludes): no program that locks changes the image meanwhile.
// Held by the open file description, so taken back explicitly at the end
// (the descriptor kept for the next file shares it). Null when the image is
// locked now; else why not.
const char* lock_image(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        if (errno == EAGAIN || errno == EACCES) return "the image is in use: another program holds a lock on it";
        return "the image file cannot be locked";
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        whole.l_type = F_UNLCK;
        ::fcntl(fd, F_OFD_SETLK, &whole);
        if (error == EWOULDBLOCK) return "the image is in use: another program holds a lock on it";
        return "the image file cannot be locked";
    }
    return nullptr;
}

void unlock_image(int fd) {
    ::flock(fd, LOCK_UN);
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &whole);
}

bool same_runs(const std::vector<Run>& a, const std::vector<Run>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Run& x, const Run& y) {
        return x.file_offset == y.file_offset && x.image_offset == y.image_offset && x.length == y.length &&
               x.hole == y.hole;
    });
}

}  // namespace

const std::string& ImageWriter::last_failure() { return failure_text(); }

ImageWriter::ImageWriter(Target target, int fd, std::vector<Run> runs, std::uint64_t record)
    : target_(std::move(target)), fd_(fd), runs_(std::move(runs)), record_(record) {}

ImageWriter::~ImageWriter() {
    if (fd_ < 0) return;
    unlock_image(fd_);
    ::close(fd_);
}

std::unique_ptr<ImageWriter> ImageWriter::open(const Target& target, std::string& why_not) {
    failure_text().clear();
    std::vector<Run> runs;
    std::uint64_t record = 0;
    if (!target.container->plain_runs(target.volume, target.path, runs, why_not)) {
        errno = EROFS;
        return nullptr;
    }
    if (!target.container->record_of(target.volume, target.path, record)) {
        why_not = "the file cannot be found in the image again";
        errno = EROFS;
        return nullptr;
    }
    if (seam_fails(fault::Op::open)) return nullptr;
    const int fd = writable_image(target);
    if (fd < 0) {
        if (errno != EACCES && errno != EROFS && errno != EPERM && errno != ETXTBSY) return nullptr;
        return refuse(why_not, "the image file cannot be written");
    }
    // The file opened is the one the places were read from, not one put in
    // its name since.
    if (!target.container->reads_host_file(fd)) {
        ::close(fd);
        return refuse(why_not, "the image file changed since it was read");
    }
    // Listing the other processes' descriptors is one question of the seam.
    const char* busy = seam_fails(fault::Op::find_first) ? "whether the image is in use cannot be told" : in_use(fd);
    if (busy != nullptr) {
        ::close(fd);
        return refuse(why_not, busy);
    }
    if (const char* locked = lock_image(fd)) {
        ::close(fd);
        return refuse(why_not, locked);
    }
    try {
        return std::unique_ptr<ImageWriter>(new ImageWriter(target, fd, std::move(runs), record));
    } catch (const std::bad_alloc&) {
        unlock_image(fd);
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
}

// The places of the file's bytes from..from+count, in the order of the file.
bool ImageWriter::pieces_of(std::uint64_t from, std::size_t count, std::vector<Piece>& pieces) const {
    std::size_t done = 0;
    for (const Run& run : runs_) {
        const std::uint64_t at = from + done;
        if (done == count) break;
        if (at < run.file_offset || at >= run.file_offset + run.length) continue;
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, run.file_offset + run.length - at));
        pieces.push_back(Piece{at, run.hole ? 0 : run.image_offset + (at - run.file_offset), piece, run.hole});
        done += piece;
    }
    return done == count;
}

bool ImageWriter::write_piece(const Piece& piece, const std::uint8_t* bytes) {
    keep_original(piece);
    untouched_ = false;
    const bool put = write_all(fd_, piece.image_offset, bytes, piece.length);
    // What may have reached the image is compared at the sync, also a
    // piece that failed part of the way.
    const int error = errno;
    remember(piece.file_offset, bytes, piece.length);
    target_.container->bytes_changed(piece.image_offset, piece.length);
    count_image_write();
    errno = error;
    return put;
}


// The file as the image holds it now, through a fresh opening of it: the
// same record at the same places as when they were read for the cleaning.
bool ImageWriter::places_unchanged() {
    Container* fresh = check_with(false);
    if (fresh == nullptr) {
        fail_with("the file's places in the image could not be read again before the first write (no memory, no "
                  "descriptor or a read error); nothing was written",
                  errno == 0 ? EIO : errno);
        return false;
    }
    std::vector<Run> now;
    std::uint64_t record = 0;
    if (fresh->runs_now(target_.volume, target_.path, now, record) && record == record_ && same_runs(now, runs_))
        return true;
    fail_with("the file's places in the image changed since the cleaning was planned; nothing was written", ESTALE);
    return false;
}

namespace {
constexpr const char* into_hole =
    "a byte that the cleaning would write is not zero and lies in a hole of the file (a stretch with no place "
    "in the image); nothing was written";
bool all_zero(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}
constexpr const char* split_key =
    "the header area lies in clusters or blocks of the image that do not adjoin, split between the entry point "
    "and what a cleaning run again would need, so that a stop between its writes would leave a program that "
    "is neither infected nor cleaned";
}  // namespace

bool ImageWriter::key_fits(std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                           const std::uint8_t* bytes) {
    std::size_t keyed = 0, pieces = 0;
    for (const Run& run : runs_) {
        const std::uint64_t begin = std::max(position, run.file_offset);
        const std::uint64_t end = std::min(position + count, run.file_offset + run.length);
        if (begin >= end) continue;
        if (run.hole) {
            if (bytes != nullptr && !all_zero(bytes + (begin - position), static_cast<std::size_t>(end - begin))) {
                fail_with(into_hole, EROFS);
                return false;
            }
            continue;
        }
        ++pieces;
        if (key_length != 0 && begin < key + key_length && key < end) ++keyed;
    }
    if (pieces <= 1 || keyed <= 1) return true;
    fail_with(split_key, EROFS);
    return false;
}

long ImageWriter::write_at(std::int64_t position, const void* buffer, std::size_t count) {
    if (position < 0 || position >= target_.length || count == 0) return 0;
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), target_.length - position));
    // A cleaning refused before its first byte went out has nothing to put
    // back: the writes of the old bytes that follow change nothing.
    if (refused_ && untouched_) return static_cast<long>(count);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const auto from = static_cast<std::uint64_t>(position);
    std::vector<Piece> pieces;
    try {
        if (!places_checked_) {
            if (!places_unchanged()) {
                refused_ = true;  // nothing was written
                return -1;
            }
            places_checked_ = true;
        }
        if (!pieces_of(from, count, pieces)) {
            errno = EIO;
            return -1;
        }
    } catch (const std::bad_alloc&) {
        if (!places_checked_) {
            fail_with("the file's places in the image could not be read again before the first write (no memory); "
                      "nothing was written",
                      ENOMEM);
            refused_ = true;
        }
        errno = ENOMEM;
        return -1;
    }
    // A stretch in a hole is not written: it must be zeros, which the hole
    // reads as already (and is checked to read as at the sync).
    for (const Piece& p : pieces) {
        if (!p.hole || all_zero(bytes + (p.file_offset - from), p.length)) continue;
        fail_with(into_hole, EROFS);
        if (untouched_) refused_ = true;
        return -1;
    }
    const auto written = std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.hole; });
    auto holds_key = [&](const Piece& p) {
        return !p.hole && key_length_ != 0 && p.file_offset < key_ + key_length_ && key_ < p.file_offset + p.length;
    };
    const auto keyed = std::count_if(pieces.begin(), pieces.end(), holds_key);
    if (written > 1 && keyed > 1) {
        fail_with(split_key, EROFS);
        refused_ = true;
        return -1;
    }
    // In one place: one write. Else the places without the key first, and
    // on the disk before the key's place is written.
    const bool ordered = written > 1 && keyed == 1;
    errno = EIO;  // unless a write says otherwise
    try {
        for (const Piece& p : pieces)
            if (p.hole) keep_hole(p);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    for (const Piece& p : pieces) {
        if (p.hole || (ordered && holds_key(p))) continue;
        if (!write_piece(p, bytes + (p.file_offset - from))) return -1;
    }
    if (ordered) {
        if (seam_fails(fault::Op::sync) || ::fsync(fd_) != 0) return -1;
        if (seam_fails(fault::Op::write)) return -1;
        for (const Piece& p : pieces)
            if (holds_key(p) && !write_piece(p, bytes + (p.file_offset - from))) return -1;
    }
    return static_cast<long>(count);
}

void ImageWriter::remember(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    // An earlier write over the same bytes now expects these.
    for (Written& w : written_) {
        const std::uint64_t begin = std::max(offset, w.offset);
        const std::uint64_t end = std::min(offset + count, w.offset + w.bytes.size());
        if (begin < end) std::memcpy(w.bytes.data() + (begin - w.offset), bytes + (begin - offset), end - begin);
    }
    try {
        written_.push_back(Written{offset, std::vector<std::uint8_t>(bytes, bytes + count)});
    } catch (const std::bad_alloc&) {
        // Bytes that cannot be compared would be a cleaning taken on trust.
        lost_track_ = true;
    }
}

// What the place held before this writer first wrote there: read from the
// image now, but for the bytes an earlier write of this writer changed,
// whose originals are kept already.
void ImageWriter::keep_original(const Piece& piece) {
    if (originals_lost_) return;
    try {
        std::vector<std::uint8_t> old(piece.length);
        std::size_t got = 0;
        while (got < old.size()) {
            const ssize_t n = ::pread(fd_, old.data() + got, old.size() - got, static_cast<off_t>(piece.image_offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                originals_lost_ = true;
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        for (const Written& o : originals_) {
            const std::uint64_t begin = std::max(piece.file_offset, o.offset);
            const std::uint64_t end = std::min(piece.file_offset + piece.length, o.offset + o.bytes.size());
            if (begin < end)
                std::memcpy(old.data() + (begin - piece.file_offset), o.bytes.data() + (begin - o.offset), end - begin);
        }
        originals_.push_back(Written{piece.file_offset, std::move(old)});
    } catch (const std::bad_alloc&) {
        originals_lost_ = true;
    }
}

// A stretch in a hole, not written: its bytes read as zeros before and
// after, and are compared at the sync as any written ones.
void ImageWriter::keep_hole(const Piece& piece) {
    const std::vector<std::uint8_t> zeros(piece.length, 0);
    remember(piece.file_offset, zeros.data(), zeros.size());
    originals_.push_back(Written{piece.file_offset, zeros});
}

// Every byte written since the last confirmed sync is the one its place
// held before this writer's first write there.
bool ImageWriter::as_it_was() const {
    if (originals_lost_ || lost_track_) return false;
    for (const Written& w : written_) {
        for (std::size_t i = 0; i < w.bytes.size(); ++i) {
            const std::uint64_t at = w.offset + i;
            bool same = false;
            for (auto o = originals_.rbegin(); o != originals_.rend(); ++o)
                if (at >= o->offset && at < o->offset + o->bytes.size()) {
                    same = o->bytes[at - o->offset] == w.bytes[i];
                    break;
                }
            if (!same) return false;
        }
    }
    return true;
}

bool ImageWriter::sync_and_verify() {
    if (refused_ && untouched_) return true;  // nothing was written
    if (::fsync(fd_) != 0) return false;
    ReadBack back = ReadBack::could_not_run;
    try {
        back = lost_track_ ? ReadBack::could_not_run : reads_as_written();
    } catch (const std::bad_alloc&) {
        back = ReadBack::could_not_run;
    }
    note_file_state();
    if (back == ReadBack::same || (back == ReadBack::could_not_run && as_it_was())) {
        // Read as written; or not read, but every place holds again the
        // bytes it held before: nothing to compare.
        written_.clear();
        return true;
    }
    if (back == ReadBack::could_not_run)
        fail_with("the file could not be read back through the image's file system to check the writes (no memory, "
                  "no descriptor or a read error); the old bytes were put back",
                  ENOMEM);
    else
        errno = EIO;
    return false;
}

ImageWriter::ReadBack ImageWriter::reads_as_written() {
    if (written_.empty()) return ReadBack::same;
    // Since the check before the first write the image was written by this
    // writer, under its lock.
    Container* fresh = check_with(places_checked_);
    if (fresh == nullptr) return ReadBack::could_not_run;
    std::vector<Run> now;
    std::uint64_t record = 0;
    if (!fresh->runs_now(target_.volume, target_.path, now, record) || record != record_ || !same_runs(now, runs_)) {
        fail_with("the file is no longer found in the image where it was written; the old bytes were put back", EIO);
        return ReadBack::differs;
    }
    std::unique_ptr<ByteReader> file = fresh->open_record(target_.volume, record);
    if (!file) return ReadBack::could_not_run;
    if (file->size() != target_.length) return ReadBack::differs;
    std::vector<std::uint8_t> now_bytes;
    for (const Written& w : written_) {
        now_bytes.resize(w.bytes.size());
        const long got = file->read_at(w.offset, now_bytes.data(), now_bytes.size());
        if (got < 0) return ReadBack::could_not_run;
        if (got != static_cast<long>(now_bytes.size()) || now_bytes != w.bytes) return ReadBack::differs;
    }
    return ReadBack::same;
}

}  // namespace dos::detail
