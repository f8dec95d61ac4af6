// What the DOS services share and nothing above them sees: the stream, the
// count of failed reads, and the files open (kept between calls).
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/seam.h"
#include "dos/dos_files.h"
#include "host/host_names.h"

namespace dos {

// Unbuffered: every read and write goes to the file at the tracked position,
// so there is never pending output and a flush has nothing to write. A stream
// for reading only keeps the length its open saw: nothing here changes it.
struct Stream {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t length = 0;
    bool writable = false;
};

}  // namespace dos

namespace dos::detail {

// Counts a read, seek or length call that failed on this thread (failed_reads).
void note_failed_read();
std::uint64_t read_failures_now();

// ---- what is kept about the files open (dos_pins.cpp, dos_io.cpp) -------------------

// What a pin knows besides its descriptor: whether the name is hidden, and
// the host path it was made from (to reopen it where /proc is not mounted).
struct PinInfo {
    bool in_use = false;
    bool hidden = false;
    std::string host;
};

struct OpenFiles {
    std::vector<PinInfo> pins;  // by descriptor
    // The position of each handle opened here, by descriptor (-1: none):
    // reads and writes go to the file at it, so that a seek is no system call.
    std::vector<std::int64_t> positions;
    // A program has one stream open at a time; that one lives here, and only
    // a second one at once is allocated.
    Stream spare_stream;
    bool spare_stream_in_use = false;
};
OpenFiles& open_files();

// Starts keeping the position of a handle just opened (at 0); returns it.
int track_handle(int fd);

// ---- what the handle form, the stream form and the writes into host files
// share (dos_io.cpp, dos_streams.cpp, dos_host_writes.cpp) ------------------------------

enum class Direction { in, out };

inline constexpr std::size_t max_transfer = static_cast<std::size_t>(std::numeric_limits<long>::max());

// Opens path (a DOS-style path) through the file source that serves it.
int open_host(std::string_view path, OpenMode mode, bool follow_link = false, std::int64_t* length = nullptr);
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
// The same for a file inside a container.
void check_short_entry_read(fault::Verdict verdict, std::int64_t position, std::int64_t length);
// Writes into a host file without making it longer (dos_host_writes.cpp);
// *uncertain when a copy was cut short and any of the bytes may have changed.
long host_write(int fd, const char* p, std::size_t count, const std::int64_t* at, bool* uncertain);

}  // namespace dos::detail
