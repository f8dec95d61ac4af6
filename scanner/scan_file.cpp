#include "scanner/scan_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "dos/bag_manifests.h"
#include "dos/dos_files.h"
#include "dos/file_digest.h"
#include "scanner/cleaning.h"
#include "scanner/copies.h"
#include "console/console.h"
#include "scanner/headers.h"

namespace quarnel {
namespace {

// Why a cleaning left the file as it was: the system's reason for the
// write that failed, or the length that changed.
std::string put_back_reason(int failure) {
    if (failure == 0) return "the file's length changed under the cleaning; the old bytes were put back";
    return std::string("a write failed: ") + std::strerror(failure) + "; the old bytes were put back";
}

}  // namespace

CleaningReport clean_file(dos::Stream* stream, const ExeHeaders& headers, std::uint64_t file_length, const char* path,
                          bool backup_first) {
    CleaningReport report;
    const bool digests = output_form() == OutputForm::json;
    if (digests) report.sha256_before = dos::file_sha256(stream);
    CleaningPlan plan;
    if (plan_cleaning(stream, headers, file_length, plan) != PlanError::none) {
        report.reason = "the file does not hold what a cleaning needs; nothing was written";
        report.sha256_after = report.sha256_before;
        return report;
    }
    // The file's bytes as they are, kept before the first write.
    if (backup_first && !keep_backup(stream, path, report)) {
        report.sha256_after = report.sha256_before;
        return report;
    }
    int failure = 0;
    const CleanResult result = apply_cleaning(stream, plan, &failure);
    if (digests) report.sha256_after = dos::file_sha256(stream);
    switch (result) {
    case CleanResult::cleaned:
        report.outcome = CleaningOutcome::cleaned;
        report.written.push_back({plan.area_begin(), plan.area_length()});
        return report;
    case CleanResult::left_as_it_was:
        // Inside an image the writer may know better what went wrong.
        report.reason = dos::cleaning_failure_reason(path);
        if (report.reason.empty()) report.reason = put_back_reason(failure);
        return report;
    case CleanResult::may_be_corrupted: break;
    }
    report.outcome = CleaningOutcome::write_error;
    report.reason = std::string("a write failed") + (failure != 0 ? std::string(": ") + std::strerror(failure) : "") +
                    ", and so did putting the old bytes back";
    return report;
}

namespace {

// Opens the file for reading, and for writing too when cleaning. A file
// inside an image or archive that cannot be written where it lies (EROFS) is
// still tested: it is opened for reading, and refusal says why it will not
// be cleaned. So is a file that a BagIt bag's manifest names: it is never
// opened for writing.
// With --output-dir the file is only read: its copy is cleaned.
dos::Stream* open_for_scan(const char* path, bool clean_mode, bool typed, std::string& refusal) {
    if (!clean_mode || copy_mode() == CopyMode::output) return dos::stream_open(path, "rb", typed);
    if (dos::named_in_bag_manifest(path)) {
        refusal = dos::bag_refusal_text;
        return dos::stream_open(path, "rb", typed);
    }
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
        say_cannot_open(counts, path, clean_mode && !read_only && copy_mode() != CopyMode::output);
        return 0;
    }
    show_progress(path);

    ExeHeaders headers;
    std::uint64_t file_length = 0;
    const ExeTest test = test_exe(stream, headers, file_length);
    if (!test.infected) {
        // The length of a file that is no program is read only for its record.
        const bool clean_record = !test.unread && report_every_file();
        const std::int64_t length = clean_record ? dos::stream_length(stream) : 0;
        dos::stream_close(stream);
        // Bytes that could not be read leave the question open: never clean.
        if (test.unread) say_cannot_read(counts, path, false);
        else if (clean_record) say_clean(path, length);
        return 1;
    }
    ++counts.infected_count;
    say_infected(path, static_cast<std::int64_t>(file_length));
    if (!clean_mode) {
        dos::stream_close(stream);
        return 1;
    }
    if (read_only) {
        dos::stream_close(stream);
        CleaningReport report;
        report.reason = refusal;
        say_cleaning(path, report);
        return 1;
    }
    const CleaningReport result = copy_mode() == CopyMode::output
                                      ? clean_into_copy(stream, path)
                                      : clean_file(stream, headers, file_length, path, copy_mode() == CopyMode::backup);
    // Whatever the close says, the writes have been synced (or put back) by now.
    dos::stream_close(stream);
    if (result.outcome == CleaningOutcome::cleaned) ++counts.cleaned_count;
    say_cleaning(path, result);
    // What a cleaning changed is on record before the next one starts: a
    // report that cannot be written ends the run at the next checkpoint.
    console::flush_output();
    return 1;
}

}  // namespace quarnel
