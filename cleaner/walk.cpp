#include "walk.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cleaner/examine.h"
#include "cleaner/report.h"
#include "cleaner/run_state.h"
#include "console/console.h"
#include "dos/dos_copies.h"
#include "dos/dos_files.h"
#include "run/run_control.h"
#include "base/text.h"
#include "run/file_batches.h"
#include "run/folders_ahead.h"
#include "run/work_ahead.h"

namespace dervane {

namespace {

// The attribute masks of the two searches of a directory: files (read-only,
// hidden, system, archive) and subdirectories (hidden ones are not entered).
constexpr std::uint8_t file_mask = dos::attr_read_only | dos::attr_hidden | dos::attr_system | dos::attr_archive;
constexpr std::uint8_t directory_mask = dos::attr_directory;

// The directories on the way down from the start, so that none is entered twice.
std::vector<dos::DirectoryId> on_the_way_down;

// What the screen shows for a name: the name as the host spells it (on a
// case-sensitive host another case names another file, or none), with
// control characters as "?".
void shown_as(std::string_view text, std::string& out) { console::printable(text, out); }

std::string shown_name;  // kept for the run: showing a name costs no allocation

// The next line: below a line that stays, else over the current one.
void start_line(RunState& run) {
    if (run.keep_line) {
        console::console_print("\r\n");
        run.keep_line = false;
    } else {
        console::move_cursor(1, console::cursor_row());
        console::clear_to_end_of_line();
    }
}

void say_unreadable_now(RunState& run, const std::string& directory, const std::string& shown_dir) {
    report_unreadable_directory(run, directory);
    start_line(run);
    console::console_print("%s ", shown_dir.empty() ? "/" : shown_dir.c_str());
    console::set_text_colour(console::red);
    console::console_print(" Cannot read directory ");
    console::set_text_colour(console::light_cyan);
    run.keep_line = true;
}

bool already_on_the_way(const dos::DirectoryId& id) {
    return std::any_of(on_the_way_down.begin(), on_the_way_down.end(), [&id](const dos::DirectoryId& d) {
        return d.device == id.device && d.inode == id.inode;
    });
}

// Shows the file on the screen line, examines it and puts it back. A file a
// worker settled as no program or a clean one is only counted, an infected
// one in a run that does not clean only said; every other is examined here,
// opened and tested again (an infected one before it is cleaned).
void examine_entry(RunState& run, const std::string& path, const std::string& shown_dir, const std::string& name,
                   Verdict verdict, std::int64_t size = -1) {
    run.declined = false;
    start_line(run);
    shown_as(name, shown_name);
    // The name stays only when something is said about the file.
    console::console_print_passing("%s/%s ", shown_dir.c_str(), shown_name.c_str());
    console::set_text_colour(console::red);
    if (verdict == Verdict::clean) ++run.files_scanned;
    if (verdict == Verdict::clean || verdict == Verdict::not_program) report_clean(run, path, size);
    else if (verdict == Verdict::infected && !cleaning_run(run)) say_found_ahead(run, path, size);
    else examine_file(run, path);
    const bool put_back = put_file_back(run);
    report_cleaning_done(run, put_back);
    if (!put_back) {
        console::console_print(" Attributes or time could not be restored ");
        run.keep_line = true;
    }
    console::set_text_colour(console::light_cyan);
    run_control::checkpoint();
}

// ---- files examined ahead (--jobs) -------------------------------------------------------------
//
// With more than one job the walk gives each file it lists to the workers and
// goes on listing; the files are shown, examined again where they must be,
// and put back here, strictly in the order they were given, and so is a
// directory that cannot be read. Everything the walk says or asks, and every
// write, stays on this thread.

// A file given, and what the worker found in it.
struct AheadFile {
    std::string path;
    std::string name;
    Verdict verdict = Verdict::in_hand;
    std::int64_t size = -1;  // the file's length, where its record needs it
    dos::AheadRef inside;    // its place in an image or archive that workers open again, if it is there
};

// The files of one folder, of the host or inside an image or archive, that
// the walk gave one after the other (run/file_batches.h), or a single file
// (one workers do not read), or a directory that cannot be read, or the end
// of a walk.
struct AheadJob : ahead::FileBatch<AheadFile> {
    const RunState* run = nullptr;  // the run the files are examined for (its sequences, only read)
    bool unreadable = false;  // a directory that cannot be read, in its place among the files
    bool walk_ended = false;  // the end of a walk of a list's path, in its place
    std::string path;         // the directory (unreadable)
    dos::FolderRef folder;    // the files' host folder, held open for them
    std::string shown_dir;
    // dos::image_writes() when the job was made: a cleaning that wrote into
    // an image since may have been read by the worker half done.
    std::uint64_t image_writes = 0;
};

// Inside a disk image, the files in the order they lie there.
void test_job(AheadJob& job) {
    ahead::test_batch(
        job,
        [&job](AheadFile& file) {
            file.verdict = examine_ahead(*job.run, job.folder, file.inside, file.path, file.size);
        },
        [](const AheadFile& file) { return dos::ahead_order(file.inside); });
}

// A log keeps no name of a file that keeps no line, the last one of a walk included.
void end_of_walk(RunState& run) {
    if (!run.keep_line) console::forget_passing();
}

using Ahead = ahead::OrderedWork<AheadJob>;
std::unique_ptr<Ahead> workers;

// Folders listed ahead of the walk by the same workers, and the folders below
// them as the workers find them (run/folders_ahead.h).
using Folders = ahead::FoldersAhead<dos::WalkFoldersAhead>;
std::unique_ptr<Folders> folders;

void list_folder_job(std::size_t i) { folders->run(i); }

ahead::Filling filling;

// One file of the oldest job: opened, pinned and put back in its folder,
// which the walk may have left.
void take_file(RunState& run, const AheadJob& job, const AheadFile& file) {
    // A signal that came meanwhile ends the run before anything more is said.
    run_control::checkpoint();
    dos::set_file_folder(job.folder);
    const bool read_amid_a_write = file.inside && job.image_writes != dos::image_writes();
    examine_entry(run, file.path, job.shown_dir, file.name, read_amid_a_write ? Verdict::in_hand : file.verdict,
                  file.size);
    dos::set_file_folder(nullptr);
}

void take_oldest(RunState& run) {
    // A worker that ran out of memory ends the run here, in its turn: the
    // files examined before the one that failed are taken up, no file after it.
    AheadJob& job = ahead::oldest_or_end(workers, [&run](const AheadJob& failed) {
        for (std::size_t i = 0; i < failed.failed_at; ++i) take_file(run, failed, failed.files[i]);
    });
    // A signal that came meanwhile ends the run before anything more is said.
    run_control::checkpoint();
    if (job.walk_ended) {
        end_of_walk(run);
    } else if (job.unreadable) {
        say_unreadable_now(run, job.path, job.shown_dir);
    } else {
        for (std::size_t i = 0; i < job.count; ++i) {
            take_file(run, job, job.files[i]);
            job.files[i].inside.reset();
        }
    }
    job.folder.reset();
    workers->take_back();
}

void give_filling() { filling.give(*workers); }

void add_file(AheadJob& job, const std::string& path, std::string_view name, dos::AheadRef inside) {
    AheadFile& file = job.add_file();
    file.path.assign(path);
    file.name.assign(name);
    file.verdict = Verdict::in_hand;
    file.size = -1;
    file.inside = std::move(inside);
}

void give(RunState& run, bool unreadable, const std::string& path, const std::string& shown_dir, std::string_view name,
          bool walk_ended = false) {
    const bool file = !unreadable && !walk_ended;
    // The next file of the folder whose files are being gathered joins them.
    if (AheadJob* job = file ? filling.joins(*workers, path) : nullptr; job != nullptr && job->shown_dir == shown_dir) {
        // Inside an image or archive each file has a place of its own.
        dos::AheadRef inside = job->folder ? nullptr : dos::ahead_place(path);
        if (job->folder || inside) {
            add_file(*job, path, name, std::move(inside));
            return;
        }
    }
    give_filling();
    // Each folder held for files waiting costs a descriptor: so few are held.
    workers->make_room([&run] { take_oldest(run); }, dos::folders_for_files_at_bound);
    AheadJob& job = workers->next();
    job.run = &run;
    job.unreadable = unreadable;
    job.walk_ended = walk_ended;
    job.path.assign(file ? std::string_view{} : std::string_view(path));
    job.folder = file ? dos::folder_of(path) : nullptr;
    dos::AheadRef inside = job.folder || !file ? nullptr : dos::ahead_place(path);
    const bool gather = job.folder || inside;
    job.image_writes = dos::image_writes();
    job.shown_dir.assign(shown_dir);
    job.start_batch();
    if (file) add_file(job, path, name, std::move(inside));
    // A file the walk found in a folder it holds, or inside a container the
    // workers read, may be followed by others of that folder; anything else
    // is given at once.
    filling.hand_on(*workers, gather, path);
}

// The walk has offered the files of the folder it listed: those gathered are handed on.
void end_of_listing() {
    if (workers) give_filling();
}

void take_all(RunState& run) {
    if (workers) {
        give_filling();
        while (!workers->empty()) take_oldest(run);
    }
    dos::end_ahead_places();
}

// The paths of a list are walked one after the other without waiting for
// the workers at the end of each (walks_in_a_row): the end of each walk
// waits in its place among the files instead.
bool walks_in_a_row = false;
// The listing of the last walk's start, kept while walks_in_a_row.
dos::ListedAhead start_listing;

void end_walk(RunState& run) {
    if (!workers || !walks_in_a_row) {
        take_all(run);
        end_of_walk(run);
        return;
    }
    give(run, false, {}, {}, {}, true);
}

void offer_file(RunState& run, const std::string& path, const std::string& shown_dir, const std::string& name) {
    if (workers) give(run, false, path, shown_dir, name);
    else examine_entry(run, path, shown_dir, name, Verdict::in_hand);
}

void say_unreadable(RunState& run, const std::string& directory, const std::string& shown_dir) {
    if (workers) give(run, true, directory, shown_dir, {});
    else say_unreadable_now(run, directory, shown_dir);
}

// The files that matched the pattern in the walk under way.
std::uint64_t files_matched = 0;

struct Subdirectory {
    std::string name;
    dos::DirectoryId id;
};

// Lists directory and examines its files, then walks each subdirectory.
// Below the start, `id` is what the level above found the directory to be:
// the listing reads only that very directory, never one put in its place.
void walk_level(RunState& run, const std::string& directory, const dos::DirectoryId* id) {
    run_control::checkpoint();  // also a tree of empty directories answers a signal
    std::string shown_dir;
    shown_as(directory, shown_dir);
    std::string path = directory + "/";
    const std::size_t path_length = path.size();
    const std::string_view pattern = std::string_view(run.file_pattern).substr(1);

    // One listing of the directory serves both searches.
    std::vector<Subdirectory> subdirectories;
    dos::FindRecord rec;
    dos::FindOptions options;
    options.directory_id = id;
    options.directory_not_a_link = id != nullptr;
    // What a worker listed of it ahead, if it did.
    dos::ListedAhead listed_ahead;
    if (id != nullptr && folders && folders->take_for_walk(directory, listed_ahead) && listed_ahead.listed)
        options.listed_ahead = &listed_ahead;
    // The paths of a list start one walk after another, many in one folder:
    // the start's listing is kept for the next, which takes it while the
    // folder has not changed.
    if (id == nullptr && walks_in_a_row) {
        options.listed_ahead = &start_listing;
        options.keep_listing = &start_listing;
    }
    const dos::FindResult first = dos::find_first(path + "*.*", file_mask | directory_mask, rec, options);
    // A listing that ran out of memory is said as a directory that cannot be read.
    if (first.unreadable() || first.out_of_memory()) say_unreadable(run, directory, shown_dir);
    for (int found = first; found == dos::ok; found = dos::find_next(rec)) {
        if ((rec.attributes & dos::attr_directory) != 0) {
            if (dos::mask_keeps(rec.attributes, directory_mask) && rec.name != "." && rec.name != "..")
                subdirectories.push_back({rec.name, {}});
            continue;
        }
        if (!dos::mask_keeps(rec.attributes, file_mask) || !dos::name_matches(pattern, rec.name)) continue;
        path.resize(path_length);
        path += rec.name;
        ++files_matched;
        offer_file(run, path, shown_dir, rec.name);
    }
    end_of_listing();
    rec = dos::FindRecord{};

    // Each subdirectory's identity is taken now, while its name is looked up
    // in the directory just listed, before any of them is walked.
    std::erase_if(subdirectories, [&](Subdirectory& d) {
        path.resize(path_length);
        path += d.name;
        // The folder of the run's copies is never walked: its files are no part of the tree.
        return dos::directory_identity(path, d.id) != dos::DirectoryKind::normal || already_on_the_way(d.id) ||
               !dos::may_enter(path, d.id);
    });
    // The workers list them ahead, the first one (walked first) asked last.
    if (folders && !subdirectories.empty()) {
        path.resize(path_length);
        path += subdirectories.front().name;
        if (const dos::AheadFolder parent = dos::ahead_folder_of(path))
            for (std::size_t k = std::min<std::size_t>(subdirectories.size(), ahead::max_side_slots); k > 0; --k)
                folders->ask(parent, directory + "/" + subdirectories[k - 1].name, file_mask | directory_mask, true);
    }
    for (const Subdirectory& d : subdirectories) {
        path.resize(path_length);
        path += d.name;
        on_the_way_down.push_back(d.id);
        walk_level(run, path, &d.id);
        on_the_way_down.pop_back();
    }
}

// Whether the file still has the modification time it was opened with. The
// access time does not count: a read by a user who does not own the file
// moves it, and only root or the owner may set it back.
bool modification_time_kept(const RunState& run, int handle) {
    dos::FileTime now;
    return dos::get_file_time(handle, now) && now.mtime_sec == run.saved_time.mtime_sec &&
           now.mtime_nsec == run.saved_time.mtime_nsec;
}

bool mode_kept(const RunState& run, int pin) {
    dos::FileAttributes now;
    return dos::get_attributes(pin, now) && now.host_mode == run.saved_attributes.host_mode;
}

}  // namespace

// The times and permission bits are what the user sees of a file besides its
// bytes: each is tried a second time before it is given up, and a file left
// without them is said. A set that fails on a file that still holds what was
// saved has lost nothing.
bool put_file_back(RunState& run) {
    bool whole = true;
    if (run.file_handle != dos::invalid_handle) {
        if (run.time_saved && !dos::set_file_time(run.file_handle, run.saved_time) &&
            !dos::set_file_time(run.file_handle, run.saved_time))
            whole = modification_time_kept(run, run.file_handle);
        dos::close_file(run.file_handle);
        run.file_handle = dos::invalid_handle;
    }
    if (run.file_pin >= 0) {
        if (run.saved_attributes.valid && !dos::restore_attributes(run.file_pin, run.saved_attributes) &&
            !dos::restore_attributes(run.file_pin, run.saved_attributes))
            whole = mode_kept(run, run.file_pin) && whole;
        dos::unpin_file(run.file_pin);
        run.file_pin = -1;
    }
    run.time_saved = false;
    return whole;
}

bool walk_container(RunState& run, const std::string& path) {
    std::vector<std::string> roots;
    const dos::ContainerCheck check = dos::check_container(path, true, roots);
    if (check == dos::ContainerCheck::none) return false;
    run.file_pattern = "/*.exe";
    if (check != dos::ContainerCheck::container) {
        std::string shown;
        shown_as(path, shown);
        // In its place after the files of the walks before it.
        say_unreadable(run, path, shown);
        return true;
    }
    for (const std::string& root : roots) {
        walk_directory(run, root);
        run_control::checkpoint();
    }
    return true;
}

namespace {

// Workers are started once, for the first tree walked; a run that could
// start none walks every tree as --jobs=1 does.
void start_workers(RunState& run) {
    if (run.jobs <= 1 || workers) return;
    // The workers compare with the sequences unmasked once, here.
    unmask_entry_sequences(run);
    folders = std::make_unique<Folders>(ahead::side_slots(run.jobs));
    workers = ahead::start_workers<AheadJob>(run.jobs, test_job, folders->size(), list_folder_job);
    folders->attach(workers ? &workers->workers() : nullptr);
    if (!workers) run.jobs = 1;
}

}  // namespace

void walk_file(RunState& run, const std::string& directory, const std::string& name) {
    start_workers(run);
    std::string shown_dir;
    shown_as(directory, shown_dir);
    offer_file(run, directory + "/" + name, shown_dir, name);
    end_of_listing();
    end_walk(run);
}

std::uint64_t walk_directory(RunState& run, const std::string& directory) {
    start_workers(run);
    files_matched = 0;
    on_the_way_down.clear();
    dos::DirectoryId id;
    if (dos::directory_identity(directory.empty() ? "/" : directory, id) != dos::DirectoryKind::missing)
        on_the_way_down.push_back(id);
    walk_level(run, directory, nullptr);
    on_the_way_down.clear();
    end_walk(run);
    return files_matched;
}

void start_walks_in_a_row() { walks_in_a_row = true; }

void end_walks_in_a_row(RunState& run) {
    walks_in_a_row = false;
    start_listing.clear();
    take_all(run);
}

}  // namespace dervane
