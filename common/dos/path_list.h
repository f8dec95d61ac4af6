// Lists of paths for a run (--files-from): one path a line, or NUL-separated,
// read from a file or from standard input ("-"), a piece at a time, so that a
// list of millions of paths costs no more memory than its longest path.
#pragma once

#include <string>
#include <string_view>

namespace dos {

class PathList {
public:
    PathList() = default;
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;
    ~PathList();

    // Opens the list ("-": standard input, which is not closed afterwards);
    // false with errno set when it cannot be opened.
    bool open(std::string_view file, bool null_separated);
    // The next path, its separator taken off; empty entries are passed over.
    // False at the end of the list or when reading fails (failed() says which).
    bool next(std::string& path);
    bool failed() const { return failed_; }

private:
    bool fill();
    int fd_ = -1;
    bool own_fd_ = false;
    char separator_ = '\n';
    bool failed_ = false;
    bool ended_ = false;
    std::string buffer_;
    std::size_t at_ = 0;
};

}  // namespace dos
