/*
 * Turns what happens in a run into JSON records and standard-error lines, and counts the errors
 * that decide the status in the totals. All state lives in the RunState passed in, apart from one
 * pointer kept for the signal path. The error counters rise with or without JSON, while the
 * records need it. A cleaning is reported in two steps: report_cleaning fills a pending record and
 * report_cleaning_done writes it. report_begin arms the totals for a signal, and report_totals
 * disarms that before writing them itself.
 */
#include "report.h"

#include <cerrno>
#include <cstring>

#include "cleaner/run_state.h"
#include "console/console.h"
#include "console/json_lines.h"
#include "console/report_schema.h"
#include "dos/dos_files.h"
#include "run/run_control.h"

namespace dervane {

namespace {

namespace error = report_schema::error;
namespace outcome = report_schema::outcome;

// The path as the user gave it (see RunState::json_path_cut).
std::string reported(const RunState& run, const std::string& path) {
    // With a cut of 5, "/tmp/a.exe" becomes "a.exe". A path no longer than the cut stays whole, so
    // cutting never yields an empty name.
    return run.json_path_cut > 0 && path.size() > run.json_path_cut ? path.substr(run.json_path_cut) : path;
}

// An error's JSON line, and the same on standard error.
void json_error(const RunState& run, const std::string& path, std::string_view error, const char* message) {
    json_lines::error(reported(run, path), error, message);
    // Only the standard-error copy goes through printable; the JSON record is handed the path
    // without it.
    console::err_printf("dervane: %s: %s\n", console::printable(reported(run, path)).c_str(), message);
}

// With --report=all, the record of a file passed over, after its error record.
void report_skipped(const RunState& run, const std::string& path, std::string_view reason, std::string_view message) {
    if (run.report_all) json_lines::skipped(reported(run, path), reason, message);
}

void write_totals(const RunState& run, int status, std::string_view interrupted) {
    json_lines::totals({run.files_scanned, run.files_infected, run.files_cleaned, run.errors, status, interrupted});
}

// The run whose totals a signal has written last (report_begin).
const RunState* begun = nullptr;

// A signal ends the run: the totals come last.
void report_interrupted(int signal) {
    // The status is 128 plus the signal number, so SIGINT (2) gives 130, whatever json_status
    // would say.
    if (begun != nullptr) write_totals(*begun, 128 + signal, json_lines::signal_name(signal));
}

}  // namespace

std::string reported_path(const RunState& run, const std::string& path) { return reported(run, path); }

void report_begin(RunState& run, int argc, char** argv) {
    if (!run.json) return;
    json_lines::begin("dervane", CIH_VERSION, argc, argv);
    // Set before the handler is registered, so a signal arriving in between finds the run. Only
    // the address is kept, so the run must outlive the handler.
    begun = &run;
    run_control::set_last_words(report_interrupted);
}

void report_infected(RunState& run, const std::string& path, std::int64_t size, const std::string& version) {
    if (run.json) json_lines::infected(reported(run, path), size, version);
}

void report_clean(RunState& run, const std::string& path, std::int64_t size) {
    if (run.json && run.report_all) json_lines::clean(reported(run, path), size);
}

void report_cleaning(RunState& run, const std::string& path, CleanResult result, const std::string& reason) {
    // A put-back that failed too is an error: the file may not be as it was.
    if (result == CleanResult::may_be_corrupted) ++run.errors;
    // The error above is already counted here, so it is not lost without JSON.
    if (!run.json) return;
    json_lines::Cleaning& record = run.cleaning_record;
    switch (result) {
    case CleanResult::cleaned: record.outcome = outcome::cleaned; break;
    case CleanResult::left_as_it_was: record.outcome = outcome::not_cleaned; break;
    case CleanResult::may_be_corrupted:
        record.outcome = outcome::write_error;
        console::err_printf("dervane: %s: may have been corrupted (%s)\n",
                            console::printable(reported(run, path)).c_str(), reason.c_str());
        break;
    }
    record.reason = result == CleanResult::cleaned ? std::string() : reason;
    run.cleaning_path = path;
    // Marks the record as pending; it is written only once the outcome of putting the attributes
    // back is known.
    run.cleaning_said = true;
}

void report_cleaning_done(RunState& run, bool attributes_restored) {
    if (!run.cleaning_said) return;
    // Cleared before writing, so a second call for the same file writes nothing.
    run.cleaning_said = false;
    run.cleaning_record.attributes_restored = attributes_restored ? 1 : 0;
    std::string& image = run.cleaning_record.container.image;
    // The image name gets the same cut as the path, so both match in the record.
    if (!image.empty()) image = reported(run, image);
    json_lines::cleaning(reported(run, run.cleaning_path), run.cleaning_record);
    // A fresh record keeps this file's reason and container from showing up in the next one's.
    run.cleaning_record = json_lines::Cleaning{};
}

void report_unreadable_directory(RunState& run, const std::string& directory) {
    ++run.errors;
    if (run.json)
        json_error(run, directory.empty() ? "/" : directory, error::cannot_read_directory, "Cannot read directory");
}

void report_unreadable_file(RunState& run, const std::string& path) {
    ++run.errors;
    if (!run.json) return;
    json_error(run, path, error::cannot_read, "Cannot read file");
    report_skipped(run, path, error::cannot_read, "Cannot read file");
}

void report_cannot_open(RunState& run, const std::string& path) {
    ++run.errors;
    if (!run.json) return;
    json_error(run, path, error::cannot_open, "Cannot open file");
    report_skipped(run, path, error::cannot_open, "Cannot open file");
}

namespace {

// "dervane: PATH: REASON" on standard error, and the error line in JSON.
void say_path_failure(RunState& run, const std::string& path, const char* reason, std::string_view error,
                      const char* message = nullptr) {
    ++run.errors;
    // Counted in addition to errors, so these failures can be told apart from the others.
    ++run.names_nothing;
    console::err_printf("dervane: %s: %s\n", console::printable(path).c_str(), reason);
    // The path goes out uncut here, unlike in json_error. A message given replaces the reason in
    // JSON only.
    if (run.json) json_lines::error(path, error, message != nullptr ? message : reason);
}

// A typed directory that is there but cannot be searched is one that cannot
// be read, as a walk says of the directories below it.
bool unsearchable_directory(const std::string& path, int reason) {
    dos::DirectoryId id;
    // EACCES alone does not show that a directory is there, so its identity is looked up as well.
    return reason == EACCES && dos::directory_identity(path, id, true) != dos::DirectoryKind::missing;
}

}  // namespace

void say_names_nothing(RunState& run, const std::string& path, int reason) {
    // Tested first because reason_not_a_file is -1, not an errno value that strerror could
    // explain.
    if (reason == reason_not_a_file) say_path_failure(run, path, dos::not_file_or_directory_text, error::not_a_file);
    else if (run.json && unsearchable_directory(path, reason))
        say_path_failure(run, path, std::strerror(reason), error::cannot_read_directory, "Cannot read directory");
    else say_path_failure(run, path, std::strerror(reason), error::no_such_path);
}

void say_list_unreadable(RunState& run, const std::string& list, const std::string& reason) {
    say_path_failure(run, list, reason.c_str(), error::cannot_read_list);
}

void say_insufficient_memory(RunState& run) {
    ++run.errors;
    if (!run.json) {
        console::set_text_colour(console::red);
        console::console_print("\r\nInsufficient memory.\r\n");
        return;
    }
    json_lines::error("", error::insufficient_memory, "Insufficient memory.");
    console::err_printf("dervane: Insufficient memory.\n");
    // Comes after the error is counted, so the totals carry status 2.
    report_totals(run);
}

int json_status(const RunState& run) {
    if (run.errors > 0) return 2;
    // With 3 infected and 2 cleaned the status is 1; with 3 and 3 it is 0.
    return run.files_infected > run.files_cleaned ? 1 : 0;
}

void report_totals(const RunState& run) {
    if (!run.json) return;
    // Dropped before the totals are written, so a signal during the write does not add a second
    // totals record.
    run_control::set_last_words(nullptr);
    write_totals(run, json_status(run), {});
}

}  // namespace dervane
