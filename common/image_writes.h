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

#include "container.h"

namespace dos::detail {

class ImageWriter {
public:
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;
    ~ImageWriter();

    // Writes up to count bytes at position, never past the file's length:
    // the count written, or -1 with errno when nothing could be.
    long write_at(std::int64_t position, const void* buffer, std::size_t count);
    // The writes to the disk, then the file read again through a fresh
    // opening of the image and compared with the bytes last written at each
    // place; false (EIO for a difference) when either fails.
    bool sync();

    struct Target {
        Container* container = nullptr;  // the one the file was found in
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

private:
    ImageWriter(Target target, int fd, std::vector<Run> runs);
    void remember(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);
    bool reads_as_written();

    Target target_;
    int fd_ = -1;
    std::vector<Run> runs_;
    // The bytes last written at each place since the last sync that
    // confirmed them.
    struct Written {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Written> written_;
    bool lost_track_ = false;  // a write not kept in written_ (no memory)
};

}  // namespace dos::detail
