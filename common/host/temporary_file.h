// Unnamed files of the host, for what the containers decode.
#pragma once

#include <cstdint>
#include <memory>

#include "host/byte_reader.h"

namespace dos::detail {

// ---- temporary files (byte_readers.cpp) ---------------------------------------------

// An unnamed file of the host, written once from its start and then read:
// where an archive entry wanted whole is decoded to. Every call passes the seam.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    bool open();  // false with errno
    bool append(const void* buffer, std::size_t count);  // false with errno
    std::int64_t length() const { return length_; }
    // A reader over what was written; the file is the reader's from then on.
    std::unique_ptr<ByteReader> into_reader();

private:
    int fd_ = -1;
    std::int64_t length_ = 0;
};

}  // namespace dos::detail
