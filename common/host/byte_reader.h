// Bytes that are only read: those of a host file or of a file inside a
// container, over which containers are opened (containers/container.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dos {

// Random access to bytes that are only read.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual std::int64_t size() const = 0;
    // Up to count bytes at offset: the count read (fewer only at the end), or
    // -1 with errno when the bytes cannot be read.
    virtual long read_at(std::uint64_t offset, void* buffer, std::size_t count) = 0;
    // Whether the bytes are those of the host file open at fd (same device
    // and inode); false for bytes that are not a host file's.
    virtual bool reads_host_file(int /*fd*/) const { return false; }
    // Whether these bytes were already looked at and found to hold no disk
    // image or archive (those of a file decoded from an archive, looked at
    // as they were decoded): the look for a container then reads none.
    virtual bool holds_no_container() const { return false; }
};

// A host file, opened for reading as the host's files are (never through a
// link in its last component unless follow_link, never blocking, with
// O_NOATIME where the host allows it), every read through the fault seam.
// Null with errno when it cannot be opened.
std::unique_ptr<ByteReader> open_host_reader(const std::string& host_path, bool follow_link);

// The host file open at fd, read through a duplicate of the descriptor (so
// that the reader is the file the caller checked, not whatever bears its name
// now) at the length it has now, every read through the fault seam. Null
// with errno when the duplicate cannot be had.
std::unique_ptr<ByteReader> reader_over_descriptor(int fd);

// Bytes held in memory (a container made by a test or a fuzzer).
std::unique_ptr<ByteReader> memory_reader(std::vector<std::uint8_t> bytes);

}  // namespace dos
