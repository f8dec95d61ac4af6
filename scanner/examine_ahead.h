// Files tested ahead of the walk by worker threads (--jobs=N), reported in
// the walk's order.
//
// The walk gives each file it reaches to examine_listed_file. With one job the
// file is tested there and then, as scan_file tests it. With more, workers
// open and test files while the walk goes on listing, and the walk's thread
// says what they found strictly in the order the files were given: the
// progress line, the findings and every message of the walk itself (held
// back while files before it are still being tested, console.h), and the
// counts. A worker only reads: an infected file in a cleaning run is opened
// again and tested again on the walk's thread when its turn comes, and cleaned
// there (scan_file); so is every file that lies inside an image or an archive
// and every file a worker could not open, so that its message is the one
// scan_file gives.
#pragma once

#include <string_view>

#include "dos/dos_files.h"
#include "run/work_ahead.h"
#include "scanner/report.h"

namespace quarnel {

// Sets the number of jobs for the run (before the walk): 1 tests every file in
// hand; more start that many workers.
void start_examining(unsigned jobs);
// Tests the file now (one job: returns 1 when it could be opened, as
// scan_file) or gives it to the workers (returns 0; it is counted in
// counts.processed_count when its turn comes). Each call may first report
// files given before it.
unsigned examine_listed_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed);
// The walk has given the files of the folder it listed: those gathered are
// handed on now (with workers, the files of one folder given one after the
// other are gathered into one job).
void end_of_listing();
// Reports every file given and the messages held after them; before the counts.
// False when a worker ran out of memory (said, as the walk says it).
bool finish_examining(ScanCounts& counts);

// Folders listed ahead of the walk by the same workers (none with one job),
// and the folders below them as the workers find them (run/folders_ahead.h):
// asks for the folder at path, directly inside the folder the walk listed
// last, to be listed with the mask.
void list_ahead(std::string_view path, std::uint8_t mask);
// In the folder's turn: its listing into out when a worker made one (false:
// none, the walk lists it itself).
bool take_listing(std::string_view path, dos::ListedAhead& out);

}  // namespace quarnel
