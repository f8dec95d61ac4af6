#include "scanner/scan_file.h"

#include <cerrno>
#include <string>

#include "dos/dos_files.h"
#include "scanner/cleaning.h"
#include "console/console.h"
#include "scanner/headers.h"

namespace quarnel {
namespace {

struct Cleaning {
    CleaningOutcome outcome;
    std::string reason;  // why a file was not cleaned; empty when it was
};

Cleaning clean_file(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length, const char* path) {
    CleaningPlan plan;
    if (plan_cleaning(stream, headers, file_length, plan) != PlanError::none)
        return {CleaningOutcome::not_cleaned, "the file does not hold what a cleaning needs; nothing was written"};
    switch (apply_cleaning(stream, plan)) {
    case CleanResult::cleaned: return {CleaningOutcome::cleaned, ""};
    case CleanResult::left_as_it_was: {
        // Inside an image the writer may know better what went wrong.
        std::string why = dos::cleaning_failure_reason(path);
        if (why.empty()) why = "a write failed or the length changed; the old bytes were put back";
        return {CleaningOutcome::not_cleaned, why};
    }
    case CleanResult::may_be_corrupted: break;
    }
    return {CleaningOutcome::write_error, "a write failed and so did putting the old bytes back"};
}

// Opens the file for reading, and for writing too when cleaning. A file
// inside an image or archive that cannot be written where it lies (EROFS) is
// still tested: it is opened for reading, and refusal says why it will not
// be cleaned.
dos::Stream* open_for_scan(const char* path, bool clean_mode, bool typed, std::string& refusal) {
    if (!clean_mode) return dos::stream_open(path, "rb", typed);
    dos::Stream* stream = dos::stream_open(path, "r+b", typed);
    if (stream != nullptr || errno != EROFS || !dos::inside_container(path)) return stream;
    refusal = dos::refusal_reason(path);
    return dos::stream_open(path, "rb", typed);
}

}  // namespace

unsigned scan_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed) {
    if (path == nullptr || *path == '\0') return 0;
    std::string refusal;
    dos::Stream* stream = open_for_scan(path, clean_mode, typed, refusal);
    const bool read_only = !refusal.empty();
    if (stream == nullptr) {
        say_cannot_open(counts, path, clean_mode && !read_only);
        return 0;
    }
    show_progress(path);

    ExeHeaders headers;
    std::uint64_t file_length = 0;
    const ExeTest test = test_exe(stream, headers, file_length);
    if (!test.infected) {
        dos::stream_close(stream);
        // Bytes that could not be read leave the question open: never clean.
        if (test.unread) say_cannot_read(counts, path, false);
        return 1;
    }
    ++counts.infected_count;
    say_infected(path);
    if (!clean_mode) {
        dos::stream_close(stream);
        return 1;
    }
    if (read_only) {
        dos::stream_close(stream);
        say_cleaning(path, CleaningOutcome::not_cleaned, refusal);
        return 1;
    }
    const Cleaning result = clean_file(stream, headers, file_length, path);
    // Whatever the close says, the writes have been synced (or put back) by now.
    dos::stream_close(stream);
    if (result.outcome == CleaningOutcome::cleaned) ++counts.cleaned_count;
    say_cleaning(path, result.outcome, result.reason);
    // What a cleaning changed is on record before the next one starts: a
    // report that cannot be written ends the run at the next checkpoint.
    console::flush_output();
    return 1;
}

}  // namespace quarnel
