// The examination of one file: its detection, and in a cleaning run its
// disinfection.
#pragma once

#include <cstdint>
#include <string>

#include "cleaner/plan.h"
#include "dos/dos_files.h"

namespace dervane {

struct RunState;

// Examines the file at path: opens it for reading, reads its headers, tests
// its entry code, reports an infection, asks when the run asks, and cleans it
// all or nothing: only then is it opened again for writing (its read-only bit
// cleared first) and tested again. Leaves the file open and pinned in
// the run state for the walk to put back (put_file_back). True exactly when
// the file was cleaned.
bool examine_file(RunState& run, const std::string& path);

// What a worker thread found in a file ahead of the walk (examine_ahead).
enum class Verdict {
    in_hand,      // left to the walk's thread: examine_file decides
    not_program,  // opened and read: no PE program (not counted as scanned)
    clean,        // a PE program whose entry code is not the virus's
    infected,     // the virus's entry code: said on the walk's thread, examined there again before a cleaning
};

// The test of examine_file for a worker thread: the file opened read-only
// through a stream of its own, its headers and entry code read, nothing
// changed and nothing said. Whatever it could not settle (an open or read
// that failed, a path into an image or an archive the workers do not open)
// is in_hand. Safe to call from any number of threads at once.
// The file is opened in the folder it was listed in, held open for it, or
// at its place inside (dos::ahead_place).
// size gets the file's length where a record will need it (else -1).
Verdict examine_ahead(const RunState& run, const dos::FolderRef& folder, const dos::AheadRef& inside,
                      const std::string& path, std::int64_t& size);
// What examine_file says and counts for a program a worker found infected,
// in a run that does not clean (nothing to ask, nothing to write).
void say_found_ahead(RunState& run, const std::string& path, std::int64_t size);

// Fills length bytes of the file from position with zero bytes; false for an
// invalid handle, a length outside 1..32767, or a failed seek or write.
// *written, when given, gets the bytes written (the only ones changed).
bool erase_region(std::uint32_t position, int handle, int length, std::size_t* written = nullptr);

enum class CleanResult {
    cleaned,           // every write reached the file
    left_as_it_was,    // nothing was written, or what was is back as it was
    may_be_corrupted,  // putting back what was written failed
};

// Zeroes the plan's fragments, syncs, then writes the whole new header area
// in one write, checks that the file's length is still the one planned for,
// and syncs. When any of it fails, writes the old bytes of what it wrote back
// (the header area first) and syncs again.
// *failure, when given, gets the errno of the write or sync that failed
// first (0 when none did: the length had changed, or nothing failed).
CleanResult apply_cleaning(int handle, const CleaningPlan& plan, int* failure = nullptr);

// The comparison with the entry sequences, which unmask_entry_sequences
// unmasks once for the run (the walk's thread before its first test, and
// before workers start, so that the workers only read them);
// forget_entry_sequences wipes them.
bool is_entry_code(const RunState& run, const std::uint8_t* code);
void unmask_entry_sequences(RunState& run);
void forget_entry_sequences(RunState& run);

}  // namespace dervane
