// What the DOS services share and nothing above them sees: the stream, the
// count of failed reads, and the files open (kept between calls).
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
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

}  // namespace dos::detail
