// What the writes into a raw disk image keep from one cleaning to the next
// (see image_writes.h): the opening of the image that checks the places of
// the files cleaned, and the count of the writes, which tells the workers'
// openings that what they keep of the image's bytes may be old.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "containers/container_paths.h"
#include "containers/image_writes.h"
#include "host/host_names.h"

namespace dos::detail {

namespace {
std::atomic<std::uint64_t> writes_into_images{0};
}  // namespace

std::uint64_t image_writes() { return writes_into_images.load(std::memory_order_acquire); }
void count_image_write() { writes_into_images.fetch_add(1, std::memory_order_acq_rel); }

namespace {

// The opening that checks the places of the files cleaned in an image, kept
// from one cleaning to the next: opening the image's file system anew for
// each check costs more than the rest of a cleaning. It is kept only while
// the image file is as this process left it (the same file, length and
// times as after its last check or write): another writer's change makes a
// new opening. Before each check it forgets what it keeps of the image's
// bytes, and it is given up when the first blocks of a file system read
// otherwise than when it opened them.
struct CheckOpening {
    std::unique_ptr<Container> opening;
    struct stat left {};  // the image file as last seen
    bool known = false;
};

CheckOpening& check_opening() {
    static auto* kept = new CheckOpening;  // never destroyed, as the descriptor kept for writing
    return *kept;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && stamp_of(a) == stamp_of(b);
}

}  // namespace

// The opening to check the file's places with: the one kept, looking afresh,
// where it reads this very file and the file is as this process left it (or
// changed only by this writer's own writes since its first check: own_writes);
// else a new one over a duplicate of the descriptor that was checked and
// locked, never the file that bears the image's name now, which may be
// another since.
Container* ImageWriter::check_with(bool own_writes) {
    CheckOpening& kept = check_opening();
    struct stat now {};
    const bool stated = ::fstat(fd_, &now) == 0;
    const bool unchanged = stated && kept.known && (own_writes || same_file_state(now, kept.left));
    kept.known = false;
    Container* beside = target_.container.get();
    if (!(unchanged && kept.opening && kept.opening->reads_host_file(fd_) && kept.opening->look_afresh(beside))) {
        kept.opening.reset();
        kept.opening = open_image(reader_over_descriptor(fd_), target_.image_host);
        if (!kept.opening) return nullptr;
        kept.opening->for_one_look_up();
        kept.opening->look_afresh(beside);
    }
    kept.left = now;
    kept.known = stated;
    return kept.opening.get();
}

// The image file as this writer leaves it, for the next check to compare.
void ImageWriter::note_file_state() {
    CheckOpening& kept = check_opening();
    struct stat now {};
    kept.known = kept.known && ::fstat(fd_, &now) == 0;
    if (kept.known) kept.left = now;
}

}  // namespace dos::detail
