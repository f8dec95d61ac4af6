// The cleaner's walk over a directory tree.
#pragma once

#include <cstdint>
#include <string>

namespace dervane {

struct RunState;

// Walks directory (no trailing separator; empty for the root) and every
// directory below it, depth first: the files that match the run's file
// pattern first, in name order, then each subdirectory. Shows each file on
// the screen line, examines it and puts its times and permission bits back.
// Returns the number of files that matched the pattern.
std::uint64_t walk_directory(RunState& run, const std::string& directory);

// Examines the one file name in directory (as walk_directory names it), as
// the walk examines each file it finds.
void walk_file(RunState& run, const std::string& directory, const std::string& name);

// When path is a file that holds a disk image or an archive, walks each of
// its trees as a directory the user named (its programs, "*.exe") and returns
// true; one that cannot be read is said as a directory that cannot be.
// False, with nothing done, for any other path.
bool walk_container(RunState& run, const std::string& path);

// The paths of a list, walked one after the other: between these two calls a
// walk's end does not wait for the workers to finish its files (the next
// path's files follow them in the same order); whatever the run says between
// two walks, it says after end_walks_in_a_row, which says all that waits.
void start_walks_in_a_row();
void end_walks_in_a_row(RunState& run);

// Puts the file in hand back: its times, its handle, its permission bits.
// False when the times or the permission bits could not be set back.
bool put_file_back(RunState& run);

}  // namespace dervane
