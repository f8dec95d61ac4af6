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
#include "base/seam.h"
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
};

// The files of one folder that the walk gave one after the other with
// nothing said between them, or a single file (typed, or inside an image or
// archive): a worker tests them all, and the walk takes them back at once,
// so that the handing on and the waking are paid per folder, not per file.
struct Job {
    // What the walk gives.
    console::HeldOutput before;  // what the walk said after the file given before these
    dos::FolderRef folder;  // the folder the walk found the files in, held open for them
    dos::AheadRef inside;   // or the one file's place in an image or archive that workers open again
    // dos::image_writes() when the job was made: a cleaning that wrote into
    // an image since may have been read by the worker half done.
    std::uint64_t image_writes = 0;
    bool clean_mode = false;
    std::vector<File> files;  // the first `count` are given; the rest keep their room for the next
    std::size_t count = 0;
    // The file whose test ran out of memory (its job failed): those before it were tested.
    std::size_t failed_at = 0;
};

// The most files one job holds: enough that the walk hands on a folder at
// a time, few enough that a wide folder still keeps every worker busy.
constexpr std::size_t files_per_job = 32;

// A worker's test of one file: opened for reading only, in its folder, its
// headers and entry code read. What it cannot open or read, or cannot open
// here, is left to the walk's thread, and so is a file that a cleaning run
// could not open for writing (said there as such).
void test_file(const Job& job, File& file) {
    file.found = File::Found::in_hand;
    dos::Stream* stream = job.inside ? dos::stream_open_ahead(job.inside, "rb")
                                     : dos::stream_open_ahead(job.folder, file.path, "rb", file.typed);
    if (stream == nullptr) return;
    // A file inside an image opens for writing where it lies, or it is
    // tested read only and said so only when infected: its answer is the
    // same either way.
    if (job.clean_mode && !job.inside && copy_mode() != CopyMode::output && !dos::stream_could_write(stream)) {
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

// The files of a job in their order. The seam's worker_memory stands for
// each file's test starting (the first one's is the job's own start): a
// test that runs out of memory ends the job, and the walk says the files
// before it.
void test_ahead(Job& job) {
    for (std::size_t i = 0; i < job.count; ++i) {
        try {
            if (i > 0 && fault::check(fault::Op::worker_memory) == fault::Verdict::fail) throw std::bad_alloc();
            test_file(job, job.files[i]);
        } catch (...) {
            job.failed_at = i;
            throw;
        }
    }
}

using Folders = ahead::FoldersAhead<dos::WalkFoldersAhead>;
std::unique_ptr<Folders> folders;

void list_folder_job(std::size_t i) { folders->run(i); }

using Ahead = ahead::OrderedWork<Job>;
std::unique_ptr<Ahead> workers;
// What the walk said after the newest file given; held while files are given.
console::HeldOutput said_since;
// The job being filled with the files of one folder, not yet given (the
// ring's next slot), and the directory part of their paths.
bool filling = false;
std::string filling_dir;

void hold_if_waiting() {
    console::hold_output(workers && (filling || !workers->empty()) ? &said_since : nullptr);
}

// Says what was found in one file of the oldest job, in its place.
void report_file(ScanCounts& counts, const Job& job, const File& file) {
    // A signal that came meanwhile ends the run before anything more is said.
    run_control::checkpoint();
    const bool in_hand = file.found == File::Found::in_hand ||
                         (job.clean_mode && file.found == File::Found::infected) ||
                         (job.inside && job.image_writes != dos::image_writes());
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
    for (std::size_t i = 0; i < job.count; ++i) report_file(counts, job, job.files[i]);
    job.folder.reset();
    job.inside.reset();
    workers->take_back();
    if (workers->empty() && !filling) {
        console::write_held(said_since);
        said_since.clear();
    }
    hold_if_waiting();
    run_control::checkpoint();
}

// Gives the job being filled to the workers.
void give_filling() {
    if (!filling) return;
    filling = false;
    // Idle workers are woken by the files given, not by the jobs.
    workers->give(workers->next().count);
}

// The directory part of a path: up to and including its last "/".
std::string_view directory_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

void add_file(Job& job, const char* path, bool typed) {
    if (job.files.size() == job.count) job.files.emplace_back();
    File& file = job.files[job.count++];
    file.path.assign(path);
    file.typed = typed;
    file.found = File::Found::in_hand;
    file.size = -1;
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
    // The next file of the folder whose files are being gathered, with
    // nothing said since the one before: it joins them.
    if (filling && !typed && said_since.empty() && directory_part(path) == filling_dir) {
        Job& job = workers->next();
        if (job.clean_mode == clean_mode && job.count < files_per_job) {
            add_file(job, path, typed);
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
    job.inside = job.folder ? nullptr : dos::ahead_place(path, typed);
    job.image_writes = dos::image_writes();
    job.clean_mode = clean_mode;
    job.count = 0;
    job.failed_at = 0;
    add_file(job, path, typed);
    // A file the walk found in a folder it holds may be followed by others
    // of that folder; any other is given at once.
    if (job.folder && !typed) {
        filling = true;
        filling_dir.assign(directory_part(path));
    } else {
        workers->give();
    }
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
