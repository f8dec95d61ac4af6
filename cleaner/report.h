// What the cleaner reports to scripts (--json): the begin record, each
// finding, each cleaning, each path or directory it could not handle, with
// --report=all each clean file and each file passed over, and the totals
// last, as JSON lines on standard output; each error also as "dervane: PATH:
// MESSAGE" on standard error. Outside --json these say nothing.
#pragma once

#include <cstdint>
#include <string>

#include "cleaner/examine.h"

namespace dervane {

struct RunState;

// The path as the reports name it: as the user gave it (a bare name typed
// without the directory it was looked for in), the name its copies go by.
std::string reported_path(const RunState& run, const std::string& path);

// The begin record; from here on the totals come last, also when a signal
// ends the run.
void report_begin(RunState& run, int argc, char** argv);
// version: the virus version the cleaning named, or "".
void report_infected(RunState& run, const std::string& path, std::int64_t size, const std::string& version);
// A file examined and not infected (--report=all).
void report_clean(RunState& run, const std::string& path, std::int64_t size);
// What a cleaning did, kept until the file is put back (report_cleaning_done).
// reason: why the file was not cleaned (a file inside an image or archive
// that cannot be written, a failed write), or "".
void report_cleaning(RunState& run, const std::string& path, CleanResult result, const std::string& reason);
// The cleaning record of the file in hand, with whether its permission bits
// and times were put back; nothing when the file had no cleaning.
void report_cleaning_done(RunState& run, bool attributes_restored);
// The directory as the walk lists it (empty: the root). Counted as an error.
void report_unreadable_directory(RunState& run, const std::string& directory);
// A file whose bytes could not be read, also one inside an archive whose
// bytes it does not give (its screen line says so). Counted as an error.
void report_unreadable_file(RunState& run, const std::string& path);
// A file found that could not be opened (no permission, no descriptor left,
// gone since it was listed): counted as an error, {"error":"cannot_open"} in
// JSON (with --report=all also a skipped record after it).
void report_cannot_open(RunState& run, const std::string& path);
// A typed or listed path that names nothing: "dervane: PATH: REASON" on
// standard error in every form, and counted as an error.
void say_names_nothing(RunState& run, const std::string& path, int reason);
// The reason for a path that is neither a regular file nor a directory (a
// FIFO, a device, a socket): "Not a regular file or directory", and
// {"error":"not_a_file"}.
inline constexpr int reason_not_a_file = -1;
// A list of paths (--files-from) that cannot be opened or read to its end
// (reason says why): said as a path that names nothing is, with its own
// error in JSON.
void say_list_unreadable(RunState& run, const std::string& list, const std::string& reason);

// Memory ran out: "Insufficient memory." on a line of its own, or with
// --json {"error":"insufficient_memory"} and the totals. Counted as an error.
void say_insufficient_memory(RunState& run);

// With --json: 0 nothing infected left, 1 an infected file left (found and
// not cleaned), 2 an error (which wins over 1).
int json_status(const RunState& run);
void report_totals(const RunState& run);

}  // namespace dervane
