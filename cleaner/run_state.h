// The cleaner's run state: the settings and counters of the run, the
// screen-line flags of the walk, and the values the examination keeps for the
// file in hand until the walk puts the file back. The program's entry makes
// one for the run and hands it to the dialogue, the walk and the examination.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cleaner/headers.h"
#include "cleaner/plan.h"
#include "console/json_lines.h"
#include "console/script_options.h"
#include "dos/dos_copies.h"
#include "dos/dos_files.h"
#include "pe/infection_layout.h"

namespace dervane {

struct RunState {
    // ---- settings and counters (start-up and dialogue) ----
    bool auto_clean = false;  // clean without asking; also set after every successful cleaning
    bool ask_first = false;   // ask before each cleaning
    bool questions_answered = false;
    std::uint64_t files_scanned = 0;
    std::uint64_t files_infected = 0;
    std::uint64_t files_cleaned = 0;
    std::uint64_t errors = 0;         // paths that name nothing, directories that cannot be read
    std::uint64_t names_nothing = 0;  // typed or listed paths that name nothing
    bool json = false;                // --json: JSON lines on standard output, a silent screen
    bool report_all = false;          // --report=all: with --json, a record for every file
    // With --json, the length of the walk's start that a bare typed name did
    // not give (the current directory and its separator), cut from the paths
    // reported, so that they read as typed; 0 for every other path.
    std::size_t json_path_cut = 0;
    unsigned jobs = 1;                // --jobs: files examined ahead of the walk by this many workers
    std::string path_arg;
    std::string option_text;
    bool no_drive_given = false;
    // --output-dir: each file cleaned into a copy under the folder, never
    // opened for writing; --backup-dir: each file kept there, as it is,
    // before its cleaning in place. The folder is held open for the run.
    script_options::CopyMode copies = script_options::CopyMode::none;
    dos::CopyFolder copy_folder;
    std::string start_dir;     // never ends in a separator; empty for the root
    std::string file_pattern;  // "/" and a name pattern

    // ---- the walk ----
    bool keep_line = true;  // the current screen line stays; the next name starts a new one
    bool declined = false;  // the user answered N for the current file

    // ---- the file in hand (examine.h), put back by the walk ----
    int file_handle = dos::invalid_handle;
    int file_pin = -1;                      // held only in a cleaning run
    dos::FileAttributes saved_attributes;  // valid only when they were read
    dos::FileTime saved_time;
    bool time_saved = false;
    // Why the file, inside an image or archive, cannot be written where it
    // lies; empty when it was opened for writing or lies on the host.
    std::string refusal;
    // Why a copy or a backup could not be written: said on the screen too.
    bool reason_on_screen = false;
    bool version_found = false;
    std::string version_text;
    // With --json, the cleaning record of the file in hand, written once the
    // file is put back (it says whether that could be done).
    bool cleaning_said = false;
    std::string cleaning_path;
    json_lines::Cleaning cleaning_record;
    int last_key = 0;

    // ---- buffers kept for the run, so that a file costs no allocation ----
    Headers headers;
    std::array<std::uint8_t, head_capacity> head{};
    std::array<cih::EntrySequence, cih::entry_sequence_count> entry_sequences{};
    bool entry_sequences_ready = false;
    CleaningPlan plan;
};

// A cleaning run opens files for writing; a detecting run changes nothing.
inline bool cleaning_run(const RunState& run) { return run.auto_clean || run.ask_first; }

}  // namespace dervane
