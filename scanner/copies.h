// Cleaning into copies (--output-dir=DIR) and keeping each file's bytes
// before its cleaning in place (--backup-dir=DIR), as Quarnel does them
// (dos/dos_copies.h has the folder and the writer).
//
// With --output-dir an infected file is opened for reading only; its whole
// bytes go to a temporary file under DIR, which is tested again, planned and
// cleaned as a file in place is, synced and renamed onto its name: the copy
// then equals the file as "-c" would leave it, and the source never changes.
// With --backup-dir a file cleaned in place is first copied, as it is, under
// DIR; the cleaning's first write comes only after that copy is whole at its
// name.
#pragma once

#include <string>
#include <string_view>

#include "console/script_options.h"
#include "dos/dos_files.h"
#include "scanner/headers.h"
#include "scanner/report.h"

namespace quarnel {

using script_options::CopyMode;

// Opens the folder of the run's copies (made where missing); false with
// problem when it cannot be had.
bool open_copies(CopyMode mode, const std::string& folder, std::string& problem);
CopyMode copy_mode();

// Cleans the infected file open for reading as stream into its copy, which
// is tested again as it lies under the folder before it is cleaned.
CleaningReport clean_into_copy(dos::Stream* stream, std::string_view path);

// Keeps the bytes of the file open as stream under the backup folder; false,
// with report.reason, when they could not be kept (the file is not cleaned).
bool keep_backup(dos::Stream* stream, std::string_view path, CleaningReport& report);

}  // namespace quarnel
