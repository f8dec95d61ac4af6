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
#include "run/file_batches.h"
#include "run/work_ahead.h"
#include "scanner/copies.h"
#include "scanner/headers.h"
#include "scanner/report.h"
#include "scanner/scan_file.h"

namespace quarnel {
namespace {

// A file given, and what the worker found in it.
struct File {
    std::string path;
    bool typed = false;
    enum class Found { in_hand, clean, infected } found = Found::in_hand;
    std::int64_t size = -1;  // the file's length, for its record (-1: not known)
    dos::AheadRef inside;    // its place in an image or archive that workers open again, if it is there
};

// The files of one folder, of the host or inside an image or archive, that
// the walk gave one after the other with nothing said between them
// (run/file_batches.h), or a single file (typed, or one workers do not read).
struct Job : ahead::FileBatch<File> {
    // What the walk gives.
    console::HeldOutput before;  // what the walk said after the file given before these
    dos::FolderRef folder;  // the host folder the walk found the files in, held open for them
    // dos::image_writes() when the job was made: a cleaning that wrote into
    // an image since may have been read by the worker half done.
    std::uint64_t image_writes = 0;
    bool clean_mode = false;
};

// A worker's test of one file: opened for reading only, in its folder, its
// headers and entry code read. What it cannot open or read, or cannot open
// here, is left to the walk's thread, and so is a file that a cleaning run
// could not open for writing (said there as such).
void test_file(const Job& job, File& file) {
    file.found = File::Found::in_hand;
    dos::Stream* stream = file.inside ? dos::stream_open_ahead(file.inside, "rb")
                                      : dos::stream_open_ahead(job.folder, file.path, "rb", file.typed);
    if (stream == nullptr) return;
    // A file inside an image opens for writing where it lies, or it is
    // tested read only and said so only when infected: its answer is the
    // same either way.
    if (job.clean_mode && !file.inside && copy_mode() != CopyMode::output && !dos::stream_could_write(stream)) {
        dos::stream_close(stream);
        return;
    }
    ExeHeaders headers;
    std::uint64_t file_length = 0;
    const ExeTest test = test_exe(stream, headers, file_length);
    file.size = static_cast<std::int64_t>(file_length);
    // The length of a file that is no program is read only for its record.
    if (!test.infected && !test.unread && report_every_file()) file.size = dos::stream_length(stream);
    dos::stream_close(stream);
    // A file whose bytes could not be read here is read again in its turn,
    // and said there if it still cannot be.
    if (!test.unread) file.found = test.infected ? File::Found::infected : File::Found::clean;
}

// Inside a disk image, the files in the order they lie there.
void test_ahead(Job& job) {
    ahead::test_batch(
        job, [&job](File& file) { test_file(job, file); },
        [](const File& file) { return dos::ahead_order(file.inside); });
}

using Folders = ahead::FoldersAhead<dos::WalkFoldersAhead>;
std::unique_ptr<Folders> folders;

void list_folder_job(std::size_t i) { folders->run(i); }

using Ahead = ahead::OrderedWork<Job>;
std::unique_ptr<Ahead> workers;
// What the walk said after the newest file given; held while files are given.
console::HeldOutput said_since;
ahead::Filling filling;

void hold_if_waiting() {
    console::hold_output(workers && (filling.filling() || !workers->empty()) ? &said_since : nullptr);
}

// Says what was found in one file of the oldest job, in its place.
void report_file(ScanCounts& counts, const Job& job, const File& file) {
    // A signal that came meanwhile ends the run before anything more is said.
    run_control::checkpoint();
    const bool in_hand = file.found == File::Found::in_hand ||
                         (job.clean_mode && file.found == File::Found::infected) ||
                         (file.inside && job.image_writes != dos::image_writes());
    if (in_hand) {
        // Opened again and tested again now, in its folder: it may have
        // changed meanwhile.
        dos::set_file_folder(job.folder);
        counts.processed_count += scan_file(counts, job.clean_mode, file.path.c_str(), file.typed);
        dos::set_file_folder(nullptr);
    } else {
        show_progress(file.path);
        ++counts.processed_count;
        if (file.found == File::Found::infected) {
            ++counts.infected_count;
            say_infected(file.path, file.size);
        } else {
            say_clean(file.path, file.size);
        }
    }
}

// Says what was found in the files of the oldest job given, in their place.
void report_oldest(ScanCounts& counts) {
    // A worker that ran out of memory ends the walk here, in its turn: what
    // the walk said before that job and the files tested before the one that
    // failed are said, no file after it is taken, and the lack of memory is
    // said by the walk, not held.
    Job& job = ahead::oldest_or_end(workers, [&counts](const Job& failed) {
        console::hold_output(nullptr);
        console::write_held(failed.before);
        for (std::size_t i = 0; i < failed.failed_at; ++i) report_file(counts, failed, failed.files[i]);
    });
    console::hold_output(nullptr);
    console::write_held(job.before);
    job.before.clear();
    for (std::size_t i = 0; i < job.count; ++i) {
        report_file(counts, job, job.files[i]);
        job.files[i].inside.reset();
    }
    job.folder.reset();
    workers->take_back();
    if (workers->empty() && !filling.filling()) {
        console::write_held(said_since);
        said_since.clear();
    }
    hold_if_waiting();
    run_control::checkpoint();
}

void give_filling() { filling.give(*workers); }

void add_file(Job& job, const char* path, bool typed, dos::AheadRef inside) {
    File& file = job.add_file();
    file.path.assign(path);
    file.typed = typed;
    file.found = File::Found::in_hand;
    file.size = -1;
    file.inside = std::move(inside);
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
    return folders && folders->take_for_walk(path, out) && out.listed;
}

unsigned examine_listed_file(ScanCounts& counts, bool clean_mode, const char* path, bool typed) {
    if (!workers) return scan_file(counts, clean_mode, path, typed);
    if (path == nullptr || *path == '\0') return 0;
    // The next file of the folder whose files are being gathered, with
    // nothing said since the one before: it joins them.
    if (Job* job = !typed && said_since.empty() ? filling.joins(*workers, path) : nullptr;
        job != nullptr && job->clean_mode == clean_mode) {
        // Inside an image or archive each file has a place of its own.
        dos::AheadRef inside = job->folder ? nullptr : dos::ahead_place(path, typed);
        if (job->folder || inside) {
            add_file(*job, path, typed, std::move(inside));
            return 0;
        }
    }
    give_filling();
    // What is done already is said at once. Each folder held for files
    // waiting costs a descriptor: so few are held (the descriptors kept back
    // before the workers were counted).
    static_assert(dos::max_folders_for_files <= ahead::waiting_folder_descriptors);
    workers->make_room([&counts] { report_oldest(counts); }, dos::folders_for_files_at_bound);
    Job& job = workers->next();
    job.before.text.swap(said_since.text);
    job.before.pieces.swap(said_since.pieces);
    said_since.clear();
    job.folder = dos::folder_of(path);
    dos::AheadRef inside = job.folder ? nullptr : dos::ahead_place(path, typed);
    const bool gather = !typed && (job.folder || inside);
    job.image_writes = dos::image_writes();
    job.clean_mode = clean_mode;
    job.start_batch();
    add_file(job, path, typed, std::move(inside));
    // A file the walk found in a folder it holds, or inside a container the
    // workers read, may be followed by others of that folder; any other is
    // given at once.
    filling.hand_on(*workers, gather, path);
    hold_if_waiting();
    return 0;
}

void end_of_listing() {
    if (!workers) return;
    give_filling();
    hold_if_waiting();
}

bool finish_examining(ScanCounts& counts) {
    if (!workers) return true;
    try {
        give_filling();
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
