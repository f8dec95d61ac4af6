#include "scanner/report.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "console/console.h"
#include "dos/bag_manifests.h"
#include "dos/dos_copies.h"
#include "dos/dos_files.h"
#include "console/json_lines.h"
#include "console/report_schema.h"
#include "run/run_control.h"

namespace quarnel {
namespace {

namespace error = report_schema::error;
namespace outcome = report_schema::outcome;

OutputForm chosen_form = OutputForm::log;  // chosen once, before the walk
bool every_file = false;                   // --report=all with --json
const ScanCounts* run_counts = nullptr;    // the counts the totals give, once the run began

// The widest progress line: "Scanning " and a path of at most 70 columns.
constexpr int widest_progress = 79;

// What a message line starts with. On a terminal the progress line is blanked
// first: a carriage return, blanks over the columns a progress line may take
// at the terminal's width of the moment (79, or one fewer than the width on a
// narrower terminal: a row never wraps), and a carriage return; elsewhere
// there is no progress line to blank.
std::string blank_row() {
    const int blanks = std::min(widest_progress, console::terminal_width() - 1);
    return "\r" + std::string(static_cast<std::size_t>(std::max(blanks, 0)), ' ');
}
std::string line_start() { return chosen_form == OutputForm::terminal ? blank_row() + "\r" : std::string(); }

// Writes one message line for the path, with control characters shown as "?".
void say_line(const char* before, std::string_view path, const char* after) {
    console::out_printf("%s%s%s%s\n", line_start().c_str(), before, console::printable(path).c_str(), after);
}

bool json() { return chosen_form == OutputForm::json; }

// An error's JSON line, and the same on standard error.
void json_error(std::string_view path, std::string_view error, const char* message) {
    json_lines::error(path, error, message);
    if (path.empty()) console::err_printf("quarnel: %s\n", message);
    else console::err_printf("quarnel: %s: %s\n", console::printable(path).c_str(), message);
}

// With --report=all, the record of a file passed over, after its error record.
void say_skipped(std::string_view path, std::string_view reason, std::string_view message) {
    if (json() && every_file) json_lines::skipped(path, reason, message);
}

void write_totals(const ScanCounts& counts, int status, std::string_view interrupted) {
    json_lines::totals({counts.processed_count, counts.infected_count, counts.cleaned_count, counts.error_count,
                        status, interrupted});
}

// A signal ends the run: what was held back is let go, and the totals come last.
void say_interrupted(int signal) {
    if (run_counts == nullptr) return;
    console::hold_output(nullptr);
    write_totals(*run_counts, 128 + signal, json_lines::signal_name(signal));
}

}  // namespace

void choose_output_form(bool json_lines, bool report_all) {
    if (json_lines) chosen_form = OutputForm::json;
    else chosen_form = console::output_is_terminal() ? OutputForm::terminal : OutputForm::log;
    every_file = json_lines && report_all;
}

void begin_report(int argc, char** argv, const ScanCounts& counts) {
    if (!json()) return;
    json_lines::begin("quarnel", QUARNEL_VERSION, argc, argv);
    run_counts = &counts;
    run_control::set_last_words(say_interrupted);
}

OutputForm output_form() { return chosen_form; }

bool report_every_file() { return every_file; }

void print_banner() {
    if (json()) return;
    console::err_printf("Quarnel v1.0.0 W32.CIH.SPACEFILLER virus scanner.\n");
    console::err_printf("\n");
}

// The progress line, which the next line overwrites: only on a terminal, where
// it must never wrap, or the row it wrapped from would stay behind. The path
// is fitted by display columns to the row at the terminal's width of the
// moment (shortened in its middle when it is wider), one column short of its
// edge and never past the 79 columns that the message lines blank. A row too
// narrow for "Scanning ..." shows none.
void show_progress(std::string_view path) {
    if (chosen_form != OutputForm::terminal) return;
    static std::string fitted;  // kept for the run
    const int columns = std::min(console::terminal_width() - 10, widest_progress - 9);
    if (columns < 3) return;
    console::fit_to_columns(console::printable(path), columns, fitted);
    console::out_printf("Scanning %s\r", fitted.c_str());
}

void say_infected(std::string_view path, std::int64_t size) {
    if (json()) json_lines::infected(path, size);
    else say_line("", path, " is infected.");
}

void say_clean(std::string_view path, std::int64_t size) {
    if (json() && every_file) json_lines::clean(path, size);
}

void say_cleaning(std::string_view path, const CleaningReport& report) {
    if (json()) {
        json_lines::Cleaning c;
        c.outcome = report.outcome == CleaningOutcome::cleaned       ? outcome::cleaned
                    : report.outcome == CleaningOutcome::not_cleaned ? outcome::not_cleaned
                                                                     : outcome::write_error;
        c.reason = report.reason;
        c.sha256_before = report.sha256_before;
        c.sha256_after = report.sha256_after;
        c.written = report.written;
        dos::image_address(path, c.container);
        c.written_to = report.written_to;
        c.backup = report.backup;
        json_lines::cleaning(path, c);
        if (report.outcome == CleaningOutcome::write_error)
            console::err_printf("quarnel: %s: may have been corrupted (%s)\n", console::printable(path).c_str(),
                                report.reason.c_str());
        return;
    }
    switch (report.outcome) {
    case CleaningOutcome::cleaned:
        if (report.written_to.empty()) say_line("Virus removed from ", path, ".");
        else say_line("Virus removed from ", path, (std::string("; ") + dos::cleaned_copy_text + " " + console::printable(report.written_to) + ".").c_str());
        break;
    case CleaningOutcome::not_cleaned:
        say_line("", path, " could not be cleaned.");
        // Inside an image or an archive, or a BagIt bag, or where a copy
        // could not be written, the report says why, on the next line.
        if (report.reason_in_text || dos::refusal_said_in_text(std::string(path), report.reason))
            console::out_printf("  Reason: %s.\n", report.reason.c_str());
        break;
    case CleaningOutcome::write_error: say_line("Write error. ", path, " may have been corrupted."); break;
    }
}

void say_cannot_open(ScanCounts& counts, std::string_view path, bool for_writing) {
    ++counts.error_count;
    if (json()) {
        const char* message = for_writing ? "Cannot obtain read/write access" : "Cannot obtain read access";
        json_error(path, error::cannot_open, message);
        say_skipped(path, error::cannot_open, message);
        return;
    }
    say_line(for_writing ? "Cannot obtain read/write access to " : "Cannot obtain read access to ", path, ".");
}

void say_cannot_read_directory(ScanCounts& counts, std::string_view path) {
    ++counts.error_count;
    if (json()) json_error(path, error::cannot_read_directory, "Cannot read directory");
    else say_line("Cannot read directory ", path, ".");
}

void say_cannot_read(ScanCounts& counts, std::string_view path, bool too_deep) {
    ++counts.error_count;
    if (json()) {
        const std::string_view what = too_deep ? error::nested_too_deep : error::cannot_read;
        const char* message = too_deep ? "Images and archives nest too deep" : "Cannot read";
        json_error(path, what, message);
        say_skipped(path, what, message);
        return;
    }
    if (too_deep) say_line("Cannot read ", path, ": images and archives nest too deep.");
    else say_line("Cannot read ", path, ".");
}

void say_insufficient_memory() {
    if (json()) json_error("", error::insufficient_memory, "Insufficient memory.");
    else console::out_printf("Insufficient memory.\n");
}

void say_names_nothing(ScanCounts& counts, std::string_view path, int error_number) {
    ++counts.missing_count;
    ++counts.error_count;
    console::err_printf("quarnel: %s: %s\n", console::printable(path).c_str(), std::strerror(error_number));
    if (json()) json_lines::error(path, error::no_such_path, std::strerror(error_number));
}

void say_not_file_or_directory(ScanCounts& counts, std::string_view path) {
    ++counts.missing_count;
    ++counts.error_count;
    console::err_printf("quarnel: %s: %s\n", console::printable(path).c_str(), dos::not_file_or_directory_text);
    if (json()) json_lines::error(path, error::not_a_file, dos::not_file_or_directory_text);
}

void say_list_unreadable(ScanCounts& counts, std::string_view list, std::string_view reason) {
    ++counts.missing_count;
    ++counts.error_count;
    const std::string text(reason);
    console::err_printf("quarnel: %s: %s\n", console::printable(list).c_str(), text.c_str());
    if (json()) json_lines::error(list, error::cannot_read_list, text);
}

int exit_status(const ScanCounts& counts) {
    if (!json()) return counts.missing_count > 0 ? 2 : 0;
    if (counts.error_count > 0) return 2;
    return counts.infected_count > counts.cleaned_count ? 1 : 0;
}

void print_closing_counts(const ScanCounts& counts) {
    if (json()) {
        run_control::set_last_words(nullptr);
        write_totals(counts, exit_status(counts), {});
        return;
    }
    // On a terminal the progress line is blanked by the empty line before the counts.
    console::out_printf("%s\n%llu file(s) processed.\n", chosen_form == OutputForm::terminal ? blank_row().c_str() : "",
                        static_cast<unsigned long long>(counts.processed_count));
    console::out_printf("%llu file(s) infected.\n", static_cast<unsigned long long>(counts.infected_count));
    console::out_printf("%llu file(s) cleaned.\n", static_cast<unsigned long long>(counts.cleaned_count));
}

}  // namespace quarnel
