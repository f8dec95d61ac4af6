// Cleaning into copies (--output-dir=DIR) and keeping each file's bytes
// before its cleaning in place (--backup-dir=DIR), as Dervane does them
// (dos/dos_copies.h has the folder and the writer).
//
// With --output-dir an infected file is opened for reading only; its whole
// bytes go to a temporary file under DIR, which is tested again, planned and
// cleaned there as the file would be in place (the original program comes
// back), synced and renamed onto its name; the file itself never changes.
// With --backup-dir a file cleaned in place is first copied, as it is, under
// DIR; the cleaning's first write comes only after that copy is whole at its
// name.
#pragma once

#include <string>

#include "cleaner/examine.h"
#include "dos/dos_copies.h"
#include "dos/dos_files.h"

namespace dervane {

struct RunState;
struct CommandLine;

// Makes the folder of copies where it is missing and holds it for the run;
// false, with problem ("--output-dir: DIR: not a folder"), when it cannot.
bool open_copies(RunState& run, const CommandLine& line, std::string& problem);
// Keeps the bytes of the file in hand (open for writing, its permission
// bits and times saved) under the backup folder, with the mode and times it
// had; false, with reason, when they could not be kept whole.
bool keep_backup(RunState& run, const std::string& path, std::string& backup, std::string& reason);

// A cleaning into a copy that did not end cleaned: the copy is given up (the
// file itself was never written), result is left_as_it_was, and the record
// says the file as it is. A planned cleaning whose write failed gets its
// reason here (failure: the errno, 0 none known).
void give_up_copy(RunState& run, dos::CopyFile& copy, bool planned, int failure, CleanResult& result,
                  std::string& reason);

}  // namespace dervane
