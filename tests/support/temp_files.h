// The trees a test works on: a temporary directory that goes with its
// contents, and reading and writing whole files. Every helper throws
// std::runtime_error when it cannot do its work, so that a test fails with
// the path and the reason rather than on a later, puzzling comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh temporary directory, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// The directory and any parents that are missing.
void make_dirs(const std::string& path);

// Every name below dir, folders and what they hold too, "/"-separated and
// sorted, links not followed; none when dir cannot be read.
std::vector<std::string> names_below(const std::string& dir);

// The whole content of the file.
std::vector<std::uint8_t> read_bytes(const std::string& path);

// Writes the bytes (an earlier read-only file is made writable first) and gives
// the file exactly the permission bits `mode`.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode = 0644);

}  // namespace testsupport
