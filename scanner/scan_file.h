// The test of one file, its report, and with "-c" its cleaning.
#pragma once

#include "scanner/report.h"

namespace quarnel {

// Opens the file (for reading and writing with clean_mode, else for reading
// only), shows the progress line, tests the file and reports and cleans it
// when it is infected; counts it in infected_count and cleaned_count. Returns
// 1 when the file could be opened, else 0 (also for an absent or empty path).
// A link is followed only to the file the user named (typed).
unsigned scan_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed = false);

}  // namespace quarnel
