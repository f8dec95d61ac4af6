// The files of one folder handed to the workers as one job (work_ahead.h).
//
// The files the walk gives one after the other from one folder, with nothing
// said between them, go to a worker together (at most files_per_job): it
// tests them all, and the walk takes them back at once, so that the handing
// on and the waking are paid per folder, not per file. The job being filled
// is the ring's next slot, given when the folder's listing ends, when the
// walk has something to say between, when another folder's file comes, or
// when it is full. Each program's job derives from FileBatch and says what
// one file's test is and what it keeps of it. A worker reads the files of a
// folder inside a disk image in the order they lie in the image.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/seam.h"
#include "run/work_ahead.h"

namespace ahead {

// The most files one job holds: enough that the walk hands on a folder at
// a time, few enough that a wide folder still keeps every worker busy.
inline constexpr std::size_t files_per_job = 32;

// The directory part of a path: up to and including its last "/".
inline std::string_view directory_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

template <class File>
struct FileBatch {
    std::vector<File> files;  // the first `count` are given; the rest keep their room for the next
    std::size_t count = 0;
    // The file whose test ran out of memory (its job failed): those before it were tested.
    std::size_t failed_at = 0;

    // A job given again starts empty.
    void start_batch() {
        count = 0;
        failed_at = 0;
    }
    // The room of the next file, kept from a job given before: the caller sets all of it.
    File& add_file() {
        if (files.size() == count) files.emplace_back();
        return files[count++];
    }
    bool has_room() const { return count < files_per_job; }
};

// A worker's tests of the files of a job, in the order of place(file) (an
// unsigned number: where the file lies in the image that holds it), files of
// one place in the order given. The seam's worker_memory stands for each
// file's test starting (the first one's is the job's own start): a test that
// runs out of memory ends the job, and the walk takes up the files given
// before the first one not tested (failed_at).
template <class File, class Test, class Place>
void test_batch(FileBatch<File>& batch, Test&& test, Place&& place) {
    static_assert(files_per_job <= 256);
    std::array<std::uint8_t, files_per_job> order{};
    const std::size_t count = std::min(batch.count, files_per_job);
    // Insertion: at most files_per_job, and no allocation on the worker.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = i;
        for (; at > 0 && place(batch.files[i]) < place(batch.files[order[at - 1]]); --at) order[at] = order[at - 1];
        order[at] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t k = 0; k < count; ++k) {
        try {
            if (k > 0 && fault::check(fault::Op::worker_memory) == fault::Verdict::fail) throw std::bad_alloc();
            test(batch.files[order[k]]);
        } catch (...) {
            batch.failed_at = *std::min_element(order.begin() + static_cast<std::ptrdiff_t>(k),
                                                order.begin() + static_cast<std::ptrdiff_t>(count));
            throw;
        }
    }
}

// The job being filled with the files of one folder: the walk's thread's.
class Filling {
public:
    // The job being filled, when the file at path may join it (a file of its
    // folder, and room left); null when it may not.
    template <class Job>
    Job* joins(OrderedWork<Job>& work, std::string_view path) const {
        if (!filling_ || directory_part(path) != directory_) return nullptr;
        Job& job = work.next();
        return job.has_room() ? &job : nullptr;
    }
    // The job just filled at work.next() with its first file, of path: kept
    // for more files of its folder (gather), or given at once.
    template <class Job>
    void hand_on(OrderedWork<Job>& work, bool gather, std::string_view path) {
        if (!gather) {
            work.give();
            return;
        }
        filling_ = true;
        directory_.assign(directory_part(path));
    }
    // Gives the job being filled, if there is one. Idle workers are woken by
    // the files given, not by the jobs.
    template <class Job>
    void give(OrderedWork<Job>& work) {
        if (!filling_) return;
        filling_ = false;
        work.give(work.next().count);
    }
    bool filling() const { return filling_; }

private:
    bool filling_ = false;
    std::string directory_;
};

}  // namespace ahead
