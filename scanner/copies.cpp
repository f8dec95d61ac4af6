#include "scanner/copies.h"

#include <memory>

#include "dos/dos_copies.h"
#include "dos/file_digest.h"
#include "scanner/scan_file.h"

namespace quarnel {
namespace {

CopyMode mode = CopyMode::none;
std::unique_ptr<dos::CopyFolder> folder;

// A copy not written: the file stays as it was, and the text forms say why.
CleaningReport not_written(CleaningReport report, std::string reason) {
    report.outcome = CleaningOutcome::not_cleaned;
    report.reason = std::move(reason);
    report.reason_in_text = true;
    report.written.clear();
    report.written_to.clear();
    report.sha256_after = report.sha256_before;
    return report;
}

}  // namespace

bool open_copies(CopyMode wanted, const std::string& path, std::string& problem) {
    mode = CopyMode::none;
    if (wanted == CopyMode::none) return true;
    folder = std::make_unique<dos::CopyFolder>();
    if (!dos::open_copy_folder(path, *folder, problem)) {
        folder.reset();
        return false;
    }
    mode = wanted;
    return true;
}

CopyMode copy_mode() { return mode; }

CleaningReport clean_into_copy(dos::Stream* stream, std::string_view path) {
    // The copy's digest before its cleaning is the file's: the source is
    // digested itself only where no copy was cleaned.
    const bool digests = output_form() == OutputForm::json;
    CleaningReport report;
    dos::CopyFile copy;
    if (!dos::start_copy(*folder, path, stream, copy)) {
        if (digests) report.sha256_before = dos::file_sha256(stream);
        return not_written(report, copy.reason);
    }
    // The copy is tested again as it lies under the folder, then cleaned
    // there as the file would be in place.
    ExeHeaders headers;
    std::uint64_t length = 0;
    const ExeTest test = test_exe(copy.stream, headers, length);
    if (!test.infected || test.unread) {
        dos::abandon_copy(copy);
        if (digests) report.sha256_before = dos::file_sha256(stream);
        return not_written(report, std::string(dos::copy_read_back_text) + " " + copy.shown);
    }
    CleaningReport cleaned = clean_file(copy.stream, headers, length, copy.shown.c_str());
    report.sha256_before = cleaned.sha256_before;
    if (cleaned.outcome != CleaningOutcome::cleaned) {
        // As the cleaning in place would have said it: the file is as it was.
        dos::abandon_copy(copy);
        CleaningReport refused = not_written(report, cleaned.reason);
        refused.reason_in_text = false;
        return refused;
    }
    if (!dos::finish_copy(copy)) return not_written(report, copy.reason);
    cleaned.written_to = copy.shown;
    return cleaned;
}

bool keep_backup(dos::Stream* stream, std::string_view path, CleaningReport& report) {
    if (dos::keep_copy(*folder, path, stream, report.backup, report.reason)) return true;
    report.outcome = CleaningOutcome::not_cleaned;
    report.reason_in_text = true;
    return false;
}

}  // namespace quarnel
