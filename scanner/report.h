// What Quarnel says: the banner before the walk, the progress line, the
// findings and messages during it, and the run's counts after it, in the form
// the run chose once at its start.
//
// On a terminal the progress line shows each file and the next line
// overwrites it; into a pipe or a file only the lines that stay are written,
// each ended by "\n" alone, so that a log holds findings, messages and totals
// and nothing else. With --json each finding, failure and the totals are one
// JSON object a line, and nothing else goes to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/json_lines.h"

namespace quarnel {

// The run's counts, 64-bit so that trees of millions of files never wrap.
struct ScanCounts {
    std::uint64_t processed_count = 0;  // files that could be opened
    std::uint64_t infected_count = 0;
    std::uint64_t cleaned_count = 0;
    // Typed or listed paths that name nothing, and lists that cannot be read:
    // the run ends with status 2 in every form.
    std::uint64_t missing_count = 0;
    // Every error, those above included: directories that cannot be read,
    // files that cannot be opened, a lack of memory (status 2 with --json).
    std::uint64_t error_count = 0;
};

enum class OutputForm { terminal, log, json };

// Chooses the form for the run: json when asked, else terminal or log as
// standard output is one or not. report_all: with json, a record for each
// clean file and each file passed over too.
void choose_output_form(bool json, bool report_all = false);
OutputForm output_form();
// Whether a clean file gets a record (--report=all with --json).
bool report_every_file();

// With --json the begin record; from here on the run's counts are its
// totals, written last also when a signal ends the run.
void begin_report(int argc, char** argv, const ScanCounts& counts);

void print_banner();
void show_progress(std::string_view path);
void say_infected(std::string_view path, std::int64_t size);
// A file examined and not infected: a record with --report=all, else nothing.
void say_clean(std::string_view path, std::int64_t size);
enum class CleaningOutcome { cleaned, not_cleaned, write_error };
// What a cleaning did; the digests and ranges go only into JSON.
struct CleaningReport {
    CleaningOutcome outcome = CleaningOutcome::not_cleaned;
    std::string reason;  // why the file was not cleaned; empty when it was
    std::string sha256_before;
    std::string sha256_after;
    json_lines::Ranges written;  // the ranges written and left so (a cleaned file's)
    std::string written_to;      // --output-dir: the cleaned copy; "" none
    std::string backup;          // --backup-dir: the copy kept before the cleaning; "" none
    bool reason_in_text = false;  // the text forms say the reason too (a copy that could not be written)
};
void say_cleaning(std::string_view path, const CleaningReport& report);
void say_cannot_open(ScanCounts& counts, std::string_view path, bool for_writing);
void say_cannot_read_directory(ScanCounts& counts, std::string_view path);
// A disk image or archive that cannot be read through (too_deep: it lies
// inside as many containers as are entered), or a file whose bytes could not
// be read: "Cannot read NAME.", counted as an error.
void say_cannot_read(ScanCounts& counts, std::string_view path, bool too_deep);
// The walk stopped for lack of memory (counted by the caller, which ends the run).
void say_insufficient_memory();
// A typed or listed path that names nothing: "quarnel: PATH: REASON" on
// standard error (and an error object with --json).
void say_names_nothing(ScanCounts& counts, std::string_view path, int error_number);
// A typed or listed path that is neither a regular file nor a directory (a
// FIFO, a device, a socket): said and counted as one that names nothing, with
// "Not a regular file or directory" and {"error":"not_a_file"}.
void say_not_file_or_directory(ScanCounts& counts, std::string_view path);
// A list of paths that cannot be opened or read (to its end), and why.
void say_list_unreadable(ScanCounts& counts, std::string_view list, std::string_view reason);

// The exit status the counts give in the run's form.
int exit_status(const ScanCounts& counts);
// The closing lines (or the totals object, last, with the exit status).
void print_closing_counts(const ScanCounts& counts);

}  // namespace quarnel
