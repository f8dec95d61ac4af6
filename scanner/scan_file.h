// The test of one file, its report, and with "-c" its cleaning.
#pragma once

#include <cstdint>

#include "dos/dos_files.h"
#include "scanner/headers.h"
#include "scanner/report.h"

namespace quarnel {

// Opens the file (for reading and writing with clean_mode, else for reading
// only), shows the progress line, tests the file and reports and cleans it
// when it is infected; counts it in infected_count and cleaned_count. Returns
// 1 when the file could be opened, else 0 (also for an absent or empty path).
// A link is followed only to the file the user named (typed).
unsigned scan_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed = false);

// Plans and applies the cleaning of the infected file open for writing as
// stream (path names it for the reasons); with --json the file's digest is
// taken before and after (a read of the whole file), and the range written is
// said when it stays. backup_first: the file's bytes are kept under the
// backup folder once the plan is made, before the first write, and a file
// whose bytes could not be kept is not cleaned.
CleaningReport clean_file(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length, const char* path,
                          bool backup_first = false);

}  // namespace quarnel
