// Work done ahead by worker threads and taken up in the order it was given.
//
// The walk's thread gives jobs one after the other (a file to read and test);
// the workers take the oldest job not yet taken, each one at a time; the
// walk's thread takes the results back strictly in the order it gave them,
// waiting for the oldest when it is not done yet. So whatever it says about
// them comes in its own order, however the workers raced, and everything that
// writes or asks stays on its thread. The jobs wait in a ring of fixed size:
// memory is bounded by it and by what one job holds, never by the tree, and
// at most as many jobs are in hand at once as there are workers.
//
// Workers run with the handled signals blocked, so that a signal always
// reaches the walk's thread (run_control.h), and they are stopped before the
// program exits. What a job throws (a worker out of memory: std::bad_alloc)
// is thrown again on the walk's thread when it takes that job, in its turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ahead {

// The most workers a run takes.
inline constexpr unsigned max_jobs = 64;

// The number of workers when none is asked for: the CPUs the process may run
// on (its affinity, as taskset or a container's cpuset sets it), at most 16.
// In a build that links the fault injector it is 1, so that the seam's call
// counts, and the call a fault is armed at, come from one thread in order.
unsigned default_jobs();

// Descriptors. A run keeps for the walk's thread what it holds open at any
// moment: a directory being listed and the one kept from the listing before,
// the file in hand (its pin and its handle), a list of paths, an image or
// archive walked into and the container cache's images, a backup or output
// file and its folder, with room to spare (and the image or archive that
// the workers open again, dos::ahead_place). Each worker holds one file open
// at a time, or for a file inside an image or archive its own opening of
// that container, which is kept for its next file there: one in use and one
// kept, at most, for each worker. With workers, the walk also holds the folders of the files it
// has handed on and not yet taken back (at most waiting_folder_descriptors,
// the DOS layer's max_folders_for_files, and the folders listed ahead); the folders on its way down cost
// one each level and are not counted here: a run that runs out of them says
// the folder it could not read. These numbers are the whole count: a change
// in what the walk or a worker holds open changes them here.
inline constexpr unsigned walk_descriptors = 16;
// The folders waiting also count those that workers listed ahead of the walk
// and hold open for the folders below them to be listed (at most
// max_side_slots; see folders_ahead.h).
inline constexpr unsigned max_side_slots = 32;
inline constexpr unsigned waiting_folder_descriptors = 64 + max_side_slots;
inline constexpr unsigned descriptors_per_worker = 2;

// The workers that the descriptors allow: of `wanted`, as many as fit in
// `free_descriptors` once walk_descriptors and waiting_folder_descriptors are
// kept back; 1 (no worker, the walk's thread examines every file) when fewer
// than two fit.
unsigned jobs_within(unsigned wanted, std::uint64_t free_descriptors);
// What RLIMIT_NOFILE leaves now: the soft limit less the descriptors open.
std::uint64_t free_descriptors();
// The number of jobs a run takes when asked for `wanted`: jobs_within what is
// free now. A run whose descriptors run out meanwhile still says each file it
// could not open; this only keeps the workers from taking them all.
unsigned jobs_for_run(unsigned wanted);

// The jobs waiting for a run with this many workers.
std::size_t ring_size(unsigned workers);
// The side jobs (folders listed ahead) a run with this many workers keeps.
std::size_t side_slots(unsigned workers);

// A side job given: its slot, and which giving of that slot it was (0: none).
struct SideTicket {
    std::size_t slot = 0;
    std::uint64_t serial = 0;
    explicit operator bool() const { return serial != 0; }
};

// The threads, the ring's states and its lock; the jobs themselves are the
// template's below.
class Workers {
public:
    // work(i) does the job in slot i; it runs on a worker thread. side(i)
    // does side job i (side_count of them; none without side).
    Workers(unsigned workers, std::size_t slots, std::function<void(std::size_t)> work,
            std::size_t side_count = 0, std::function<void(std::size_t)> side = {});
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The workers that started: fewer than asked when a thread could not be
    // created (no memory, a limit on threads), 0 when none could; the jobs
    // given are then never taken, and the caller must do them itself.
    unsigned started() const;
    std::size_t slots() const { return states_.size(); }
    std::size_t given() const { return given_; }  // given and not yet taken back
    bool full() const { return given_ == states_.size(); }
    std::size_t tail() const { return (head_ + given_) % states_.size(); }
    std::size_t head() const { return head_; }

    // The slot at the tail becomes work (not full); weight: what it holds, in
    // the jobs of one (a job of several files), for the waking of idle workers.
    void give(std::size_t weight = 1);
    bool head_done();       // the oldest given job is done (something given)
    void wait_for_head();   // until it is
    // When the oldest job's work threw (done), throws that here, once.
    void rethrow_head_failure();
    void take_back();       // frees the oldest slot (done)
    // No job starts any more; the workers finish the one in hand and end.
    void stop();

    // Side jobs: work the walk's thread may need later, in an order it does
    // not know yet (the folders below the one it lists, which it enters
    // depth first). A worker takes the newest side job given before any job
    // of the ring; the walk's thread claims each one by its ticket when its
    // turn comes, and a side job it never claims is dropped to make room.
    // Reserves a slot for a side job, to fill and give: a free one, else
    // (may_drop) the one given longest ago that no worker holds (dropped: its
    // ticket no longer claims it); false when there is none.
    bool side_slot(std::size_t& slot, bool may_drop = true);
    SideTicket side_give(std::size_t slot);
    // done: the job is done (waited for while a worker held it), and its
    // slot may be read until side_release. not_started: it was taken back
    // before a worker took it (its slot is free now, and the caller's to
    // clear). gone: dropped for another meanwhile. Unless done, the caller
    // does the job itself.
    // wait: false when a worker holds it: then it is released (gone).
    enum class Claim { done, not_started, gone };
    Claim side_claim(const SideTicket& ticket, bool wait = true);
    // The slot is free again: true when no worker holds it (the caller may
    // clear it); a job still in a worker's hands is freed when it ends, and
    // nothing happens for a ticket dropped meanwhile (both false).
    bool side_release(const SideTicket& ticket);

private:
    // filling: a side slot reserved and not yet given.
    enum class State : unsigned char { free, queued, running, done, filling };
    void run_worker();
    void run_side_job(std::unique_lock<std::mutex>& guard);

    std::function<void(std::size_t)> work_;
    std::function<void(std::size_t)> side_work_;
    // Set under the lock but for done (by the worker, without it) and free
    // (by the walk's thread, for a slot no worker holds): the walk's thread
    // looks at the oldest job and takes it back without the lock.
    std::vector<std::atomic<State>> states_;
    // What a slot's work threw: set by its worker before the slot is done,
    // read by the walk's thread after it saw it done.
    std::vector<std::exception_ptr> failures_;
    std::size_t head_ = 0;       // walk's thread only
    std::size_t given_ = 0;      // walk's thread only
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

template <class Job>
class OrderedWork {
public:
    using Work = void (*)(Job&);
    OrderedWork(unsigned workers, Work work)
        : jobs_(ring_size(workers)), workers_(workers, jobs_.size(), [this, work](std::size_t i) { work(jobs_[i]); }) {}
    // With side jobs, kept by the caller: side(i) does the caller's job i.
    OrderedWork(unsigned workers, Work work, std::size_t side_count, std::function<void(std::size_t)> side)
        : jobs_(ring_size(workers)),
          workers_(workers, jobs_.size(), [this, work](std::size_t i) { work(jobs_[i]); }, side_count,
                   std::move(side)) {}

    bool full() const { return workers_.full(); }
    bool empty() const { return workers_.given() == 0; }
    // The job to fill before give (not full); what it held is still there.
    Job& next() { return jobs_[workers_.tail()]; }
    void give(std::size_t weight = 1) { workers_.give(weight); }
    // The oldest job given, once it is done (something given). When its work
    // threw, that is thrown here instead, once, and the job stays given: the
    // caller ends the run (and stops the workers).
    Job& oldest() {
        workers_.wait_for_head();
        workers_.rethrow_head_failure();
        return jobs_[workers_.head()];
    }
    // Whether the oldest job given is done, without waiting (something given).
    bool oldest_done() { return workers_.head_done(); }
    std::size_t given() const { return workers_.given(); }
    std::size_t size() const { return jobs_.size(); }
    unsigned started() const { return workers_.started(); }
    void take_back() { workers_.take_back(); }
    void stop() { workers_.stop(); }

    // Makes room before the next job is given, through take_oldest (which
    // takes up the oldest job: oldest(), then take_back()). A full ring is
    // emptied to half, so that the workers are woken and the walk's thread
    // waits once per many jobs, not once per job; what is done already is
    // taken at once; then the oldest is taken as long as must_take() says that
    // no more may wait (what the jobs waiting hold is bounded by the caller).
    // take_oldest may end the work (and destroy this object) and throw:
    // nothing here is touched after it throws.
    Workers& workers() { return workers_; }

    template <class TakeOldest, class MustTake>
    void make_room(TakeOldest&& take_oldest, MustTake&& must_take) {
        if (full())
            while (given() > size() / 2) take_oldest();
        while (!empty() && oldest_done()) take_oldest();
        while (!empty() && must_take()) take_oldest();
    }

private:
    std::vector<Job> jobs_;
    Workers workers_;
};

// The workers of a run asked for `jobs` (jobs_for_run): null when that is one
// job, or when no worker thread could be started; the walk's thread then
// examines every file itself, as with --jobs=1.
template <class Job>
std::unique_ptr<OrderedWork<Job>> start_workers(unsigned jobs, typename OrderedWork<Job>::Work work) {
    jobs = jobs_for_run(jobs);
    if (jobs <= 1) return nullptr;
    auto workers = std::make_unique<OrderedWork<Job>>(jobs, work);
    if (workers->started() == 0) return nullptr;
    return workers;
}
// The same with side jobs: side(i) does the caller's side job i, of
// side_slots(workers) (the caller sizes its jobs by the workers asked for).
template <class Job>
std::unique_ptr<OrderedWork<Job>> start_workers(unsigned jobs, typename OrderedWork<Job>::Work work,
                                                std::size_t side_count, std::function<void(std::size_t)> side) {
    jobs = jobs_for_run(jobs);
    if (jobs <= 1) return nullptr;
    auto workers = std::make_unique<OrderedWork<Job>>(jobs, work, side_count, std::move(side));
    if (workers->started() == 0) return nullptr;
    return workers;
}

// The oldest job given, once it is done, for the caller that takes it up
// (something given). When its work threw, this ends the work instead: the
// job, which still holds what the caller put in it, is handed to `failed`
// (what the caller must still say of it), the workers are stopped (`work`
// reset) and what was thrown is thrown on, so that no job after it is taken.
template <class Job, class Failed>
Job& oldest_or_end(std::unique_ptr<OrderedWork<Job>>& work, Failed&& failed) {
    try {
        return work->oldest();
    } catch (...) {
        failed(work->oldest());  // thrown once: the job is there now
        work.reset();
        throw;
    }
}

}  // namespace ahead
