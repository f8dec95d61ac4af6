#include "copies.h"

#include <cstring>
#include <string>

#include "cleaner/command_line.h"
#include "cleaner/report.h"
#include "cleaner/run_state.h"
#include "dos/dos_copies.h"

namespace dervane {

bool open_copies(RunState& run, const CommandLine& line, std::string& problem) {
    run.copies = RunState::Copies::none;
    if (!line.output_dir_given && !line.backup_dir_given) return true;
    const bool output = line.output_dir_given;
    if (!dos::open_copy_folder(output ? line.output_dir : line.backup_dir, run.copy_folder, problem)) {
        problem = std::string(output ? "--output-dir: " : "--backup-dir: ") + problem;
        return false;
    }
    run.copies = output ? RunState::Copies::output : RunState::Copies::backup;
    return true;
}

bool may_enter(const RunState& run, const std::string& path, const dos::DirectoryId& id) {
    // Inside an image or an archive the numbers name no folder of the host.
    return run.copies == RunState::Copies::none || !dos::is_copy_folder(id) || dos::inside_container(path);
}

bool keep_backup(RunState& run, const std::string& path, std::string& backup, std::string& reason) {
    dos::CopyFile copy;
    bool kept = dos::start_copy(run.copy_folder, reported_path(run, path), run.file_handle, copy);
    if (kept) {
        // The backup has the file's permission bits as they were before the
        // cleaning made it writable, and the times it was found with.
        if (run.saved_attributes.valid && !dos::inside_container(path))
            copy.mode = run.saved_attributes.host_mode & 07777;
        if (run.time_saved) copy.times = run.saved_time;
        kept = dos::finish_copy(copy);
    }
    if (kept) {
        backup = copy.shown;
        return true;
    }
    reason = "its backup could not be kept: " + copy.reason;
    return false;
}

void give_up_copy(RunState& run, dos::CopyFile& copy, bool planned, int failure, CleanResult& result,
                  std::string& reason) {
    dos::abandon_copy(copy);
    if (planned && reason.empty()) {
        reason = std::string("a write to its copy failed") +
                 (failure != 0 ? std::string(": ") + std::strerror(failure) : std::string()) +
                 "; nothing was written to " + copy.shown;
        run.reason_on_screen = true;
    }
    result = CleanResult::left_as_it_was;
    run.cleaning_record.written.clear();
    run.cleaning_record.fragments_restored = -1;
    run.cleaning_record.sha256_after = run.cleaning_record.sha256_before;
}

}  // namespace dervane
