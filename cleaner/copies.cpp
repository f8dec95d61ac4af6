/*
 * Ties a run's cleaning to its folder of copies. open_copies has to come first: it fills
 * run.copy_folder, which keep_backup then writes into. give_up_copy drops an unfinished copy and
 * sets the result and the record back to those of an untouched file.
 */
#include "copies.h"

#include <cstring>
#include <string>

#include "cleaner/command_line.h"
#include "cleaner/report.h"
#include "cleaner/run_state.h"
#include "dos/dos_copies.h"

namespace dervane {

bool open_copies(RunState& run, const CommandLine& line, std::string& problem) {
    using script_options::CopyMode;
    // Stays none until the folder is open, so a failure leaves no copy mode set.
    run.copies = CopyMode::none;
    const CopyMode wanted = script_options::copy_mode(line);
    if (wanted == CopyMode::none) return true;
    if (!dos::open_copy_folder(script_options::copy_folder(line), run.copy_folder, problem)) {
        problem = std::string(wanted == CopyMode::output ? "--output-dir: " : "--backup-dir: ") + problem;
        return false;
    }
    run.copies = wanted;
    return true;
}

bool keep_backup(RunState& run, const std::string& path, std::string& backup, std::string& reason) {
    // The backup has the file's permission bits as they were before the
    // cleaning made it writable, and the times it was found with.
    const std::uint32_t mode = run.saved_attributes.host_mode & 0777;
    // For a path inside a container, or when no attributes were saved, keep_copy gets null instead
    // of mode bits.
    const bool mode_saved = run.saved_attributes.valid && !dos::inside_container(path);
    return dos::keep_copy(run.copy_folder, reported_path(run, path), run.file_handle, mode_saved ? &mode : nullptr,
                          run.time_saved ? &run.saved_time : nullptr, backup, reason);
}

void give_up_copy(RunState& run, dos::CopyFile& copy, bool planned, int failure, CleanResult& result,
                  std::string& reason) {
    dos::abandon_copy(copy);
    // A reason already given is kept; with failure 0 the new one carries no system error text.
    if (planned && reason.empty()) {
        reason = std::string("a write to its copy failed") +
                 (failure != 0 ? std::string(": ") + std::strerror(failure) : std::string()) +
                 "; nothing was written to " + copy.shown;
        run.reason_on_screen = true;
    }
    result = CleanResult::left_as_it_was;
    run.cleaning_record.written.clear();
    run.cleaning_record.fragments_restored = -1;
    // Nothing was written to the file, so its hash after is the one before.
    run.cleaning_record.sha256_after = run.cleaning_record.sha256_before;
}

}  // namespace dervane
