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
// program exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace ahead {

// The most workers a run takes.
inline constexpr unsigned max_jobs = 64;

// The number of workers when none is asked for: the online CPUs, at most 16.
// In a build that links the fault injector it is 1, so that the seam's call
// counts, and the call a fault is armed at, come from one thread in order.
unsigned default_jobs();

// The jobs waiting for a run with this many workers.
std::size_t ring_size(unsigned workers);

// The threads, the ring's states and its lock; the jobs themselves are the
// template's below.
class Workers {
public:
    // work(i) does the job in slot i; it runs on a worker thread.
    Workers(unsigned workers, std::size_t slots, std::function<void(std::size_t)> work);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t slots() const { return states_.size(); }
    std::size_t given() const { return given_; }  // given and not yet taken back
    bool full() const { return given_ == states_.size(); }
    std::size_t tail() const { return (head_ + given_) % states_.size(); }
    std::size_t head() const { return head_; }

    void give();            // the slot at the tail becomes work (not full)
    bool head_done();       // the oldest given job is done (something given)
    void wait_for_head();   // until it is
    void take_back();       // frees the oldest slot (done)
    // No job starts any more; the workers finish the one in hand and end.
    void stop();

private:
    enum class State : unsigned char { free, queued, running, done };
    void run_worker();

    std::function<void(std::size_t)> work_;
    // Set under the lock but for done (by the worker, without it) and free
    // (by the walk's thread, for a slot no worker holds): the walk's thread
    // looks at the oldest job and takes it back without the lock.
    std::vector<std::atomic<State>> states_;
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

    bool full() const { return workers_.full(); }
    bool empty() const { return workers_.given() == 0; }
    // The job to fill before give (not full); what it held is still there.
    Job& next() { return jobs_[workers_.tail()]; }
    void give() { workers_.give(); }
    // The oldest job given, once it is done (something given).
    Job& oldest() {
        workers_.wait_for_head();
        return jobs_[workers_.head()];
    }
    // Whether the oldest job given is done, without waiting (something given).
    bool oldest_done() { return workers_.head_done(); }
    std::size_t given() const { return workers_.given(); }
    std::size_t size() const { return jobs_.size(); }
    void take_back() { workers_.take_back(); }
    void stop() { workers_.stop(); }

private:
    std::vector<Job> jobs_;
    Workers workers_;
};

}  // namespace ahead
