// What the DOS services share and nothing above them sees: the stream and
// the stream slot kept between calls.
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
#include "host/file_source.h"
#include "host/host_io.h"
#include "host/host_names.h"

namespace dos {

// Unbuffered: every read and write goes to the file at the tracked position,
// so there is never pending output and a flush has nothing to write. A stream
// for reading only keeps the length its open saw: nothing here changes it.
struct Stream {
    int fd = -1;
    FileHandles* files = nullptr;  // what serves it: its source's handles
    std::int64_t position = 0;
    std::int64_t length = 0;
    bool writable = false;
};

}  // namespace dos

namespace dos::detail {

// A program has one stream open at a time; that one lives here, and only a
// second one at once is allocated.
struct OpenStreams {
    Stream spare_stream;
    bool spare_stream_in_use = false;
};
OpenStreams& open_streams();

// Opens path (a DOS-style path) through the file source that serves it, the
// path resolved once.
int open_host(std::string_view path, OpenMode mode, bool follow_link = false, std::int64_t* length = nullptr);

}  // namespace dos::detail
