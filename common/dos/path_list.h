// Lists of paths for a run (--files-from): one path a line, or NUL-separated,
// read from a file or from standard input ("-"), a piece at a time, so that a
// list of millions of paths costs no more memory than its longest path.
//
// A list of lines may end its lines in CR LF (or its last line in a CR): the
// CR is part of the line's end. Every other byte belongs to the path, blanks
// included. A NUL in a list of lines (a NUL-separated list given without
// saying so) is no path: the list ends there, as a list that cannot be read.
#pragma once

#include <cstdint>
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
    // False at the end of the list, when reading fails, or at a line that
    // holds a NUL (failed() says it was no end).
    bool next(std::string& path);
    bool failed() const { return failed_ || nul_line_ != 0; }
    // Why the list could not be read to its end, in words (after failed();
    // errno as the failed read left it).
    std::string problem() const;

private:
    bool fill();
    // Takes the CR off a line's end, and stops the list at a line with a NUL.
    bool line_is_a_path(std::string& path);
    int fd_ = -1;
    bool own_fd_ = false;
    char separator_ = '\n';
    bool failed_ = false;
    bool ended_ = false;
    std::uint64_t line_ = 0;      // the lines given out so far, empty ones included
    std::uint64_t nul_line_ = 0;  // the line that holds a NUL; 0 for none
    int read_error_ = 0;
    std::string buffer_;
    std::size_t at_ = 0;
};

}  // namespace dos
