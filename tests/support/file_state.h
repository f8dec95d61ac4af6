// What a test compares of a file before and after a run: content, permission
// bits and the three times at full precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct FileState {
    bool exists = false;
    std::vector<std::uint8_t> bytes;
    unsigned mode = 0;  // permission bits
    std::int64_t atime_sec = 0, atime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;  // moves with any change of content or mode
    bool operator==(const FileState&) const = default;
};

// The state of path, not following a link; the content of a regular file is
// read without moving its access time, so that looking changes nothing.
// Throws when a regular file cannot be read.
FileState file_state(const std::string& path);

// Gives the file fixed, recognisable times in the past, with nanoseconds, old
// enough that a read would move the access time (relatime).
void set_old_times(const std::string& path);

// Whether the access and modification times are the same to the nanosecond.
bool same_times(const FileState& a, const FileState& b);
bool same_ctime(const FileState& a, const FileState& b);

}  // namespace testsupport
