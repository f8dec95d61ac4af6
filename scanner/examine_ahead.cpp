#include "scanner/examine_ahead.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "dos/dos_files.h"
#include "run/run_control.h"
#include "run/folders_ahead.h"
#include "run/work_ahead.h"
#include "scanner/copies.h"
#include "scanner/headers.h"
#include "scanner/report.h"
#include "scanner/scan_file.h"

namespace quarnel {
namespace {

struct Job {
    // What the walk gives.
    console::HeldOutput before;  // what the walk said after the file given before this one
    std::string path;
    dos::FolderRef folder;  // the folder the walk found the file in, held open for it
    dos::AheadRef inside;   // or the file's place in an image or archive that workers open again
    bool typed = false;
    bool clean_mode = false;
    // What the worker found.
    enum class Found { in_hand, clean, infected } found = Found::in_hand;
    std::int64_t size = -1;  // the file's length, for its record (-1: not known)
};

// A worker's test: the file opened for reading only, in its folder, its
// headers and entry code read. What it cannot open or read, or cannot open
// here, is left to the walk's thread, and so is a file that a cleaning run
// could not open for writing (said there as such).
void test_ahead(Job& job) {
    job.found = Job::Found::in_hand;
    dos::Stream* stream = job.inside ? dos::stream_open_ahead(job.inside, "rb")
                                     : dos::stream_open_ahead(job.folder, job.path, "rb", job.typed);
    if (stream == nullptr) return;
    if (job.clean_mode && copy_mode() != CopyMode::output && !dos::stream_could_write(stream)) {
        dos::stream_close(stream);
        return;
    }
    ExeHeaders headers;
    std::uint64_t file_length = 0;
    const ExeTest test = test_exe(stream, headers, file_length);
    job.size = static_cast<std::int64_t>(file_length);
    // The length of a file that is no program is read only for its record.
    if (!test.infected && !test.unread && report_every_file()) job.size = dos::stream_length(stream);
    dos::stream_close(stream);
    // A file whose bytes could not be read here is read again in its turn,
    // and said there if it still cannot be.
    if (!test.unread) job.found = test.infected ? Job::Found::infected : Job::Found::clean;
}

using Folders = ahead::FoldersAhead<dos::WalkFoldersAhead>;
std::unique_ptr<Folders> folders;

void list_folder_job(std::size_t i) { folders->run(i); }

using Ahead = ahead::OrderedWork<Job>;
std::unique_ptr<Ahead> workers;
// What the walk said after the newest file given; held while files are given.
console::HeldOutput said_since;

void hold_if_waiting() { console::hold_output(workers && !workers->empty() ? &said_since : nullptr); }

// Says what was found in the oldest file given, in its place.
void report_oldest(ScanCounts& counts) {
    // A worker that ran out of memory ends the walk here, in its turn: what
    // the walk said before that file is said, no file after it is taken, and
    // the lack of memory is said by the walk, not held.
    Job& job = ahead::oldest_or_end(workers, [](const Job& failed) {
        console::hold_output(nullptr);
        console::write_held(failed.before);
    });
    // A signal that came meanwhile ends the run before anything more is said.
    run_control::checkpoint();
    console::hold_output(nullptr);
    console::write_held(job.before);
    job.before.clear();
    const bool in_hand = job.found == Job::Found::in_hand || (job.clean_mode && job.found == Job::Found::infected);
    if (in_hand) {
        // Opened again and tested again now, in its folder: it may have
        // changed meanwhile.
        dos::set_file_folder(job.folder);
        counts.processed_count += scan_file(counts, job.clean_mode, job.path.c_str(), job.typed);
        dos::set_file_folder(nullptr);
    } else {
        show_progress(job.path);
        ++counts.processed_count;
        if (job.found == Job::Found::infected) {
            ++counts.infected_count;
            say_infected(job.path, job.size);
        } else {
            say_clean(job.path, job.size);
        }
    }
    job.folder.reset();
    job.inside.reset();
    workers->take_back();
    if (workers->empty()) {
        console::write_held(said_since);
        said_since.clear();
    }
    hold_if_waiting();
    run_control::checkpoint();
}

}  // namespace

void start_examining(unsigned jobs) {
    if (jobs <= 1) return;
    folders = std::make_unique<Folders>(ahead::side_slots(jobs));
    workers = ahead::start_workers<Job>(jobs, test_ahead, folders->size(), list_folder_job);
    folders->attach(workers ? &workers->workers() : nullptr);
}

void list_ahead(std::string_view path, std::uint8_t mask) {
    if (!workers || !folders) return;
    const dos::AheadFolder parent = dos::ahead_folder_of(path);
    if (parent) folders->ask(parent, std::string(path), mask, true);
}

bool take_listing(std::string_view path, dos::ListedAhead& out) {
    out.clear();
    dos::AheadListing listing;
    if (!workers || !folders || !folders->take(path, listing)) return false;
    dos::take_listing_ahead(path, listing, out);
    return out.listed;
}

unsigned examine_listed_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed) {
    if (!workers) return scan_file(counts, clean_mode, path, typed);
    if (path == nullptr || *path == '\0') return 0;
    // What is done already is said at once. Each folder held for a file
    // waiting costs a descriptor: so few are held (the descriptors kept back
    // before the workers were counted).
    static_assert(dos::max_folders_for_files <= ahead::waiting_folder_descriptors);
    workers->make_room([&counts] { report_oldest(counts); }, dos::folders_for_files_at_bound);
    Job& job = workers->next();
    job.before.text.swap(said_since.text);
    job.before.pieces.swap(said_since.pieces);
    said_since.clear();
    job.path.assign(path);
    job.folder = dos::folder_of(path);
    // A cleaning run opens a file inside for writing on the walk's thread.
    job.inside = job.folder || clean_mode ? nullptr : dos::ahead_place(path, typed);
    job.typed = typed;
    job.clean_mode = clean_mode;
    job.found = Job::Found::in_hand;
    job.size = -1;
    workers->give();
    hold_if_waiting();
    return 0;
}

bool finish_examining(ScanCounts& counts) {
    if (!workers) return true;
    try {
        while (!workers->empty()) report_oldest(counts);
    } catch (const std::bad_alloc&) {
        say_insufficient_memory();
        return false;
    }
    console::hold_output(nullptr);
    dos::end_ahead_places();
    return true;
}

}  // namespace quarnel
