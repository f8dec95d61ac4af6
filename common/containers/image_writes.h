// Writing a file inside a raw disk image where its bytes lie: the image
// file opened for reading and writing, the places of the file's bytes in it,
// and after each sync a fresh reading of the file through the file system,
// so that a cleaning is done only when the file system gives the bytes
// written. Nothing of the file system besides the file's own bytes is ever
// written: no allocation, no directory entry, no time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/container.h"

namespace dos::detail {

class ImageWriter {
public:
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;
    ~ImageWriter();

    // Writes up to count bytes at position, never past the file's length:
    // the count written, or -1 with errno when nothing could be. Before the
    // first write the file's places are read again through a fresh opening
    // of the image over the descriptor to be written, and nothing is written
    // (ESTALE) when they moved.
    //
    // Where the bytes lie in more than one place of the image and the key
    // (set_key_last) lies among them, every place that does not hold a byte
    // of the key is written first and synced, then the one that does: a stop
    // in between leaves the key as it was. A key that lies over two places
    // is not written at all (EROFS). Once a write is refused before any byte
    // went to the image, later writes (the old bytes put back) change
    // nothing and succeed.
    long write_at(std::int64_t position, const void* buffer, std::size_t count);
    // Whether a write of count bytes at position with that key would be
    // taken (not refused for a key over two places, nor, with the bytes, for
    // a byte other than zero in a hole of the file); when not, says why
    // (last_failure). A stretch of a write that falls into a hole is never
    // written (the hole reads as zeros already) and is refused when it holds
    // a byte other than zero; the places written and the key's order are
    // those of the allocated stretches only.
    bool key_fits(std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                  const std::uint8_t* bytes = nullptr);
    // The bytes of the file (key_length of them from key) that the next
    // writes must change last; 0 for none.
    void set_key_last(std::uint64_t key, std::uint64_t key_length) {
        key_ = key;
        key_length_ = key_length;
    }
    // The writes to the disk, then the file found again by its path through
    // a fresh opening of the image over the descriptor written (the same
    // record, at the same places) and
    // compared with the bytes last written at each place; false (EIO for a
    // difference) when either fails. Where the comparison cannot run (no
    // memory) and every place written holds again the bytes it held before
    // this writer's first write there, the sync stands: the image is as it was.
    bool sync_and_verify();

    struct Target {
        std::shared_ptr<Container> container;  // the one the file was found in
        std::string image_host;          // the image file on the host
        bool follow_link = false;        // the user reached it through a link
        int volume = 0;
        std::string path;                // the file inside
        std::int64_t length = 0;
    };
    // Opens the image for writing at the places of the file. Null when the
    // file cannot be written there, with errno EROFS and the reason in
    // why_not, or with the errno of a failed call.
    static std::unique_ptr<ImageWriter> open(const Target& target, std::string& why_not);

    // Why the last write or sync of a writer failed, in words for the user;
    // "" when it did not fail, or failed as a system call does.
    static const std::string& last_failure();

private:
    ImageWriter(Target target, int fd, std::vector<Run> runs, std::uint64_t record);
    struct Piece {
        std::uint64_t file_offset = 0;
        std::uint64_t image_offset = 0;
        std::size_t length = 0;
        bool hole = false;  // in a hole of the file: reads as zeros, never written
    };
    bool pieces_of(std::uint64_t from, std::size_t count, std::vector<Piece>& pieces) const;
    bool write_piece(const Piece& piece, const std::uint8_t* bytes);
    Container* check_with(bool own_writes);
    void note_file_state();
    bool places_unchanged();
    void remember(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);
    void keep_original(const Piece& piece);
    void keep_hole(const Piece& piece);
    bool as_it_was() const;
    enum class ReadBack { same, differs, could_not_run };
    ReadBack reads_as_written();

    Target target_;
    int fd_ = -1;
    std::vector<Run> runs_;
    std::uint64_t record_ = 0;     // the file's record when its places were read
    bool places_checked_ = false;  // read again before the first write
    bool untouched_ = true;        // no byte written to the image yet
    bool refused_ = false;         // a write refused (places moved, a key split)
    std::uint64_t key_ = 0;
    std::uint64_t key_length_ = 0;
    // The bytes last written at each place since the last sync that
    // confirmed them.
    struct Written {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Written> written_;
    bool lost_track_ = false;  // a write not kept in written_ (no memory)
    // The bytes each place held before this writer's first write there (by
    // the file's offsets).
    std::vector<Written> originals_;
    bool originals_lost_ = false;
};

// Why the image open at fd may not be written now (mounted from, written
// elsewhere, behind a loop device), in words for the user; null when it is
// free (image_in_use.cpp).
const char* in_use(int fd);

}  // namespace dos::detail
