// The host's side of reading and writing its files, shared by the host file
// source (host_handles.cpp, host_writes.cpp) and the DOS services above it:
// the count of failed reads, and the transfers that move the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/file_types.h"
#include "base/seam.h"

namespace dos::detail {

// Counts a read, seek or length call that failed on this thread (dos::failed_reads).
void note_failed_read();
std::uint64_t read_failures_now();

enum class Direction { in, out };

inline constexpr std::size_t max_transfer = static_cast<std::size_t>(std::numeric_limits<long>::max());

// Byte count for a transfer the seam may shorten: half, and at least one fewer.
std::size_t allowed_bytes(fault::Verdict verdict, std::size_t count);
// Moves count bytes (fewer only at end of file or on an error), at *at when
// given, else at the descriptor's own position; -1 when nothing moved because
// of an error.
long transfer_all(Direction direction, int fd, char* p, std::size_t count, const std::int64_t* at);
// Of count bytes at position, those that lie inside the file as it is now.
std::size_t inside_file(int fd, std::int64_t position, std::size_t count);
// A read of a host file that moved fewer bytes than asked, ending at
// position: counted as failed unless it is the end of the file.
void check_short_read(int fd, std::int64_t position, std::int64_t known_length = -1);
// The same for a file inside a container: a read the seam shortened that
// stopped before the file's end.
void check_short_entry_read(fault::Verdict verdict, std::int64_t position, std::int64_t length);
// Writes into a host file without making it longer (host_writes.cpp);
// *uncertain when a copy was cut short and any of the bytes may have changed.
long host_write(int fd, const char* p, std::size_t count, const std::int64_t* at, bool* uncertain);
// Writes all count bytes at position of a file of our own making (a copy, a
// temporary file), each write through the seam, again after EINTR and after
// a short write; false with errno when a write failed (ENOSPC when one moved
// nothing). Unlike host_write it may make the file longer.
bool write_whole_at(int fd, const void* bytes, std::size_t count, std::uint64_t position);

// The host's side of FileSource::pin (host_handles.cpp), and of identity,
// searchable_directory and special_file (host_directories.cpp).
int host_pin(const std::string& path);
DirectoryKind host_directory_identity(const std::string& host, DirectoryId& out, bool follow_link);
bool host_searchable_directory(const std::string& host);
bool host_special_file(const std::string& host);

}  // namespace dos::detail
