#include "report.h"

#include <cstring>

#include "cleaner/run_state.h"
#include "console/console.h"
#include "dos/dos_files.h"
#include "console/json_lines.h"

namespace dervane {

namespace {

// An error's JSON line, and the same on standard error.
void json_error(const std::string& path, const char* error, const char* message) {
    json_lines::error(path, error, message);
    console::err_printf("dervane: %s: %s\n", console::printable(path).c_str(), message);
}

}  // namespace

void report_infected(RunState& run, const std::string& path) {
    if (run.json) json_lines::infected(path);
}

void report_cleaning(RunState& run, const std::string& path, CleanResult result, const std::string& reason) {
    // A put-back that failed too is an error: the file may not be as it was.
    if (result == CleanResult::may_be_corrupted) ++run.errors;
    if (!run.json) return;
    switch (result) {
    case CleanResult::cleaned: json_lines::cleaning(path, "cleaned", ""); break;
    case CleanResult::left_as_it_was: json_lines::cleaning(path, "not_cleaned", reason); break;
    case CleanResult::may_be_corrupted:
        json_lines::cleaning(path, "write_error", reason);
        console::err_printf("dervane: %s: may have been corrupted (%s)\n", console::printable(path).c_str(),
                            reason.c_str());
        break;
    }
}

void report_unreadable_directory(RunState& run, const std::string& directory) {
    ++run.errors;
    if (run.json) json_error(directory.empty() ? "/" : directory, "cannot_read_directory", "Cannot read directory");
}

void report_unreadable_file(RunState& run, const std::string& path) {
    ++run.errors;
    if (run.json) json_error(path, "cannot_read", "Cannot read file");
}

void report_cannot_open(RunState& run, const std::string& path) {
    ++run.errors;
    if (run.json) json_error(path, "cannot_open", "Cannot open file");
}

namespace {

// "dervane: PATH: REASON" on standard error, and the error line in JSON.
void say_path_failure(RunState& run, const std::string& path, const char* reason, const char* error) {
    ++run.errors;
    ++run.names_nothing;
    console::err_printf("dervane: %s: %s\n", console::printable(path).c_str(), reason);
    if (run.json) json_lines::error(path, error, reason);
}

}  // namespace

void say_names_nothing(RunState& run, const std::string& path, int reason) {
    if (reason == reason_not_a_file) say_path_failure(run, path, dos::not_file_or_directory_text, "not_a_file");
    else say_path_failure(run, path, std::strerror(reason), "no_such_path");
}

void say_list_unreadable(RunState& run, const std::string& list, const std::string& reason) {
    say_path_failure(run, list, reason.c_str(), "cannot_read_list");
}

void say_insufficient_memory(RunState& run) {
    ++run.errors;
    if (!run.json) {
        console::set_text_colour(console::red);
        console::console_print("\r\nInsufficient memory.\r\n");
        return;
    }
    json_lines::error("", "insufficient_memory", "Insufficient memory.");
    console::err_printf("dervane: Insufficient memory.\n");
    report_totals(run);
}

int json_status(const RunState& run) {
    if (run.errors > 0) return 2;
    return run.files_infected > run.files_cleaned ? 1 : 0;
}

void report_totals(const RunState& run) {
    if (!run.json) return;
    json_lines::totals({{"scanned", run.files_scanned},
                        {"infected", run.files_infected},
                        {"cleaned", run.files_cleaned},
                        {"errors", run.errors}},
                       json_status(run));
}

}  // namespace dervane
