#include "scanner/report.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "console/console.h"
#include "dos/dos_files.h"
#include "console/json_lines.h"

namespace quarnel {
namespace {

OutputForm chosen_form = OutputForm::log;  // chosen once, before the walk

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
void json_error(std::string_view path, const char* error, const char* message) {
    json_lines::error(path, error, message);
    if (path.empty()) console::err_printf("quarnel: %s\n", message);
    else console::err_printf("quarnel: %s: %s\n", console::printable(path).c_str(), message);
}

}  // namespace

void choose_output_form(bool json_lines) {
    if (json_lines) chosen_form = OutputForm::json;
    else chosen_form = console::output_is_terminal() ? OutputForm::terminal : OutputForm::log;
}

OutputForm output_form() { return chosen_form; }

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

void say_infected(std::string_view path) {
    if (json()) json_lines::infected(path);
    else say_line("", path, " is infected.");
}

void say_cleaning(std::string_view path, CleaningOutcome outcome, std::string_view reason) {
    switch (outcome) {
    case CleaningOutcome::cleaned:
        if (json()) json_lines::cleaning(path, "cleaned");
        else say_line("Virus removed from ", path, ".");
        break;
    case CleaningOutcome::not_cleaned:
        if (json()) {
            json_lines::cleaning(path, "not_cleaned", reason);
            break;
        }
        say_line("", path, " could not be cleaned.");
        // Inside an image or an archive the report says why, on the next line.
        if (!reason.empty() && dos::inside_container(path))
            console::out_printf("  Reason: %s.\n", std::string(reason).c_str());
        break;
    case CleaningOutcome::write_error:
        if (json()) {
            json_lines::cleaning(path, "write_error", reason);
            console::err_printf("quarnel: %s: may have been corrupted (%s)\n", console::printable(path).c_str(),
                                std::string(reason).c_str());
        } else {
            say_line("Write error. ", path, " may have been corrupted.");
        }
        break;
    }
}

void say_cannot_open(ScanCounts& counts, std::string_view path, bool for_writing) {
    ++counts.error_count;
    if (json()) {
        json_error(path, "cannot_open", for_writing ? "Cannot obtain read/write access" : "Cannot obtain read access");
        return;
    }
    say_line(for_writing ? "Cannot obtain read/write access to " : "Cannot obtain read access to ", path, ".");
}

void say_cannot_read_directory(ScanCounts& counts, std::string_view path) {
    ++counts.error_count;
    if (json()) json_error(path, "cannot_read_directory", "Cannot read directory");
    else say_line("Cannot read directory ", path, ".");
}

void say_cannot_read(ScanCounts& counts, std::string_view path, bool too_deep) {
    ++counts.error_count;
    if (json()) {
        if (too_deep) json_error(path, "nested_too_deep", "Images and archives nest too deep");
        else json_error(path, "cannot_read", "Cannot read");
        return;
    }
    if (too_deep) say_line("Cannot read ", path, ": images and archives nest too deep.");
    else say_line("Cannot read ", path, ".");
}

void say_insufficient_memory() {
    if (json()) json_error("", "insufficient_memory", "Insufficient memory.");
    else console::out_printf("Insufficient memory.\n");
}

void say_names_nothing(ScanCounts& counts, std::string_view path, int error_number) {
    ++counts.missing_count;
    ++counts.error_count;
    console::err_printf("quarnel: %s: %s\n", console::printable(path).c_str(), std::strerror(error_number));
    if (json()) json_lines::error(path, "no_such_path", std::strerror(error_number));
}

void say_not_file_or_directory(ScanCounts& counts, std::string_view path) {
    ++counts.missing_count;
    ++counts.error_count;
    console::err_printf("quarnel: %s: %s\n", console::printable(path).c_str(), dos::not_file_or_directory_text);
    if (json()) json_lines::error(path, "not_a_file", dos::not_file_or_directory_text);
}

void say_list_unreadable(ScanCounts& counts, std::string_view list, std::string_view reason) {
    ++counts.missing_count;
    ++counts.error_count;
    const std::string text(reason);
    console::err_printf("quarnel: %s: %s\n", console::printable(list).c_str(), text.c_str());
    if (json()) json_lines::error(list, "cannot_read_list", text);
}

int exit_status(const ScanCounts& counts) {
    if (!json()) return counts.missing_count > 0 ? 2 : 0;
    if (counts.error_count > 0) return 2;
    return counts.infected_count > counts.cleaned_count ? 1 : 0;
}

void print_closing_counts(const ScanCounts& counts) {
    if (json()) {
        json_lines::totals({{"processed", counts.processed_count},
                            {"infected", counts.infected_count},
                            {"cleaned", counts.cleaned_count},
                            {"errors", counts.error_count}},
                           exit_status(counts));
        return;
    }
    // On a terminal the progress line is blanked by the empty line before the counts.
    console::out_printf("%s\n%llu file(s) processed.\n", chosen_form == OutputForm::terminal ? blank_row().c_str() : "",
                        static_cast<unsigned long long>(counts.processed_count));
    console::out_printf("%llu file(s) infected.\n", static_cast<unsigned long long>(counts.infected_count));
    console::out_printf("%llu file(s) cleaned.\n", static_cast<unsigned long long>(counts.cleaned_count));
}

}  // namespace quarnel
