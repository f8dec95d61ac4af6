#include "scanner/scan_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/dos_files.h"
#include "scanner/cleaning.h"
#include "scanner/headers.h"

namespace quarnel {
namespace {

// A path as it is printed: control characters shown as "?". Only a path that
// holds one is copied.
class Shown {
public:
    explicit Shown(const char* path) : path_(path) {
        for (const char* p = path; *p != '\0'; ++p) {
            const auto b = static_cast<unsigned char>(*p);
            if (b < 0x20 || b == 0x7F) {
                copy_ = console::printable(path);
                path_ = copy_.c_str();
                break;
            }
        }
    }
    const char* c_str() const { return path_; }

private:
    const char* path_;
    std::string copy_;
};

// The progress line, which the next line overwrites. On a terminal it must
// never wrap, or the row it wrapped from would stay behind: the path is fitted
// to the row by display columns (shortened in its middle when it is wider),
// and never past the 79 columns that the message lines blank.
void show_progress(const Shown& shown) {
    if (!console::output_is_terminal()) {
        console::out_printf("Scanning %-70s\r", shown.c_str());
        return;
    }
    static std::string fitted;  // kept for the run
    const int columns = std::clamp(console::terminal_width() - 10, 3, 70);
    console::fit_to_columns(shown.c_str(), columns, fitted);
    console::out_printf("Scanning %s\r", fitted.c_str());
}

// The message lines blank the progress line first: a carriage return, 79
// blanks and a carriage return.
void say_cleaning_outcome(CleanResult result, const Shown& shown) {
    switch (result) {
    case CleanResult::cleaned:
        console::out_printf("\r%-79s\rVirus removed from %s.\n", " ", shown.c_str());
        break;
    case CleanResult::left_as_it_was:
        console::out_printf("\r%-79s\r%s could not be cleaned.\n", " ", shown.c_str());
        break;
    case CleanResult::may_be_corrupted:
        console::out_printf("\r%-79s\rWrite error. %s may have been corrupted.\n", " ", shown.c_str());
        break;
    }
}

CleanResult clean_file(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length) {
    CleaningPlan plan;
    if (plan_cleaning(stream, headers, file_length, plan) != PlanError::none) return CleanResult::left_as_it_was;
    return apply_cleaning(stream, plan);
}

}  // namespace

unsigned scan_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed) {
    if (path == nullptr || *path == '\0') return 0;
    const Shown shown(path);
    dos::Stream* stream = dos::stream_open(path, clean_mode ? "r+b" : "rb", typed);
    if (stream == nullptr) {
        if (clean_mode) console::out_printf("\r%79s\rCannot obtain read/write access to %s.\n", " ", shown.c_str());
        else console::out_printf("\r%79s\rCannot obtain read access to %s.\n", " ", shown.c_str());
        return 0;
    }
    show_progress(shown);

    ExeHeaders headers;
    std::uint64_t file_length = 0;
    std::uint32_t virus_entry = 0;
    const bool infected = read_exe_headers(stream, headers, file_length) &&
                          entry_in_header_area(headers, virus_entry) && entry_matches_pattern(stream, virus_entry);
    if (!infected) {
        dos::stream_close(stream);
        return 1;
    }
    ++counts.infected_count;
    console::out_printf("\r%-79s\r%s is infected.\n", " ", shown.c_str());
    if (!clean_mode) {
        dos::stream_close(stream);
        return 1;
    }
    const CleanResult result = clean_file(stream, headers, file_length);
    // Whatever the close says, the writes have been synced (or put back) by now.
    dos::stream_close(stream);
    if (result == CleanResult::cleaned) ++counts.cleaned_count;
    say_cleaning_outcome(result, shown);
    return 1;
}

}  // namespace quarnel
