// The worker threads of work_ahead.h: one lock over the ring's states, one
// condition for the workers (a job was given, or stop) and one for the walk's
// thread (the oldest job is done).
#include "run/work_ahead.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/seam.h"
#include "run/run_control.h"

namespace ahead {

struct Workers::Shared {
    std::mutex lock;
    std::condition_variable work_given;
    std::condition_variable head_done;
    std::size_t next_to_take = 0;  // the oldest queued slot
    std::size_t queued = 0;
    unsigned idle = 0;             // workers waiting for a job
    std::size_t unannounced = 0;   // jobs given since idle workers were last woken
    bool head_waited = false;      // the walk's thread waits for the oldest job
    bool stopping = false;
    std::vector<std::thread> threads;
    // The side jobs: each slot's state, the giving it holds (0: none; the
    // newest queued is taken first, the oldest not running dropped first),
    // and whether its ticket was released while a worker held it.
    struct Side {
        State state = State::free;
        bool released = false;
        std::uint64_t serial = 0;
    };
    std::vector<Side> side;
    std::uint64_t next_serial = 1;
    std::size_t side_queued = 0;
    std::condition_variable side_done;
    bool side_waited = false;
};

namespace {

// The running sets of workers, stopped before the program exits: plain
// values, so that no destructor of theirs runs against an exit handler.
constexpr std::size_t max_running = 8;
std::mutex running_lock;
std::array<Workers*, max_running> running{};

void stop_all_running() {
    std::array<Workers*, max_running> all{};
    {
        std::lock_guard<std::mutex> guard(running_lock);
        all = running;
    }
    for (Workers* w : all)
        if (w != nullptr) w->stop();
}

}  // namespace

unsigned default_jobs() {
    if (fault::injector_linked()) return 1;
    // The CPUs this process may run on; the online ones where the system
    // cannot say (a set larger than the one asked about).
    long cpus = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = CPU_COUNT(&allowed);
    else cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp<long>(cpus, 1, 16));
}

unsigned jobs_within(unsigned wanted, std::uint64_t free_descriptors) {
    constexpr unsigned kept = walk_descriptors + waiting_folder_descriptors;
    if (wanted <= 1 || free_descriptors <= kept) return 1;
    const std::uint64_t fit = (free_descriptors - kept) / descriptors_per_worker;
    if (fit < 2) return 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, fit));
}

std::uint64_t free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    // The descriptors open now, the listing's own not counted; none free
    // when even that one cannot be opened.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return errno == EMFILE || errno == ENFILE ? 0 : limit.rlim_cur;
    std::uint64_t open = 0;
    while (const dirent* e = ::readdir(fds))
        if (e->d_name[0] != '.') ++open;
    ::closedir(fds);
    open = open > 0 ? open - 1 : 0;
    return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

unsigned jobs_for_run(unsigned wanted) { return jobs_within(wanted, free_descriptors()); }

std::size_t ring_size(unsigned workers) { return std::max<std::size_t>(64, std::size_t{workers} * 32); }

std::size_t side_slots(unsigned workers) { return std::clamp<std::size_t>(std::size_t{workers} * 2, 8, max_side_slots); }

Workers::Workers(unsigned workers, std::size_t slots, std::function<void(std::size_t)> work, std::size_t side_count,
                 std::function<void(std::size_t)> side)
    : work_(std::move(work)),
      side_work_(std::move(side)),
      states_(slots),
      failures_(slots),
      shared_(std::make_unique<Shared>()) {
    if (side_work_) shared_->side.resize(side_count);
    for (auto& state : states_) state.store(State::free, std::memory_order_relaxed);
    // The handled signals stay blocked in the workers, which inherit the mask
    // of the thread that starts them: they always reach the walk's thread.
    sigset_t hold;
    sigset_t previous;
    sigemptyset(&hold);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&hold, sig);
    ::pthread_sigmask(SIG_BLOCK, &hold, &previous);
    // A thread that cannot be created (no memory for its stack, a limit on
    // threads) ends the starting: the run goes on with the workers that
    // started, or with none.
    try {
        shared_->threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            if (fault::check(fault::Op::start_thread) != fault::Verdict::proceed) break;
            shared_->threads.emplace_back([this] { run_worker(); });
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::lock_guard<std::mutex> guard(running_lock);
    const auto free_place = std::find(running.begin(), running.end(), nullptr);
    if (free_place == running.end()) {
        stop();
        throw std::length_error("too many sets of workers");
    }
    *free_place = this;
    run_control::set_stop_threads(stop_all_running);
}

unsigned Workers::started() const { return static_cast<unsigned>(shared_->threads.size()); }

Workers::~Workers() {
    stop();
    std::lock_guard<std::mutex> guard(running_lock);
    std::replace(running.begin(), running.end(), this, static_cast<Workers*>(nullptr));
}

namespace {

// One idle worker is woken for each 64 jobs given (a job of several files
// counts as that many): a wake costs the walk's thread more than a job costs
// a worker. A busy worker takes the next job unwoken; wait_for_head wakes more.
constexpr std::size_t wake_batch = 64;
constexpr std::size_t jobs_per_woken = 64;

}  // namespace

void Workers::give(std::size_t weight) {
    std::size_t wake = 0;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        states_[tail()].store(State::queued, std::memory_order_relaxed);
        ++shared_->queued;
        ++given_;
        shared_->unannounced += weight;
        if (shared_->unannounced >= wake_batch && shared_->idle > 0) {
            wake = std::min<std::size_t>(shared_->idle, shared_->unannounced / jobs_per_woken);
            shared_->unannounced = 0;
        }
    }
    for (; wake > 0; --wake) shared_->work_given.notify_one();
}

bool Workers::head_done() { return states_[head_].load(std::memory_order_acquire) == State::done; }

void Workers::wait_for_head() {
    if (head_done()) return;
    std::unique_lock<std::mutex> guard(shared_->lock);
    // Before the walk's thread waits, every job given is announced: to as
    // many sleeping workers as there are jobs waiting, not to all of them (a
    // worker woken for nothing costs the lock, and a walk that waits for each
    // of few jobs, a list of single files, would pay that for every one).
    for (std::size_t wake = std::min<std::size_t>(shared_->idle, shared_->queued); wake > 0; --wake)
        shared_->work_given.notify_one();
    shared_->unannounced = 0;
    shared_->head_waited = true;
    shared_->head_done.wait(guard, [this] { return states_[head_].load(std::memory_order_acquire) == State::done; });
    shared_->head_waited = false;
}

void Workers::rethrow_head_failure() {
    if (!failures_[head_]) return;
    std::exception_ptr failure = std::move(failures_[head_]);
    failures_[head_] = nullptr;
    std::rethrow_exception(failure);
}

void Workers::take_back() {
    states_[head_].store(State::free, std::memory_order_relaxed);
    head_ = (head_ + 1) % states_.size();
    --given_;
}

void Workers::stop() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        if (shared_->stopping && shared_->threads.empty()) return;
        shared_->stopping = true;
    }
    shared_->work_given.notify_all();
    // Only the thread that made the workers joins them.
    for (std::thread& t : shared_->threads)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->threads.clear();
}

bool Workers::side_slot(std::size_t& slot, bool may_drop) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    auto& side = shared_->side;
    std::size_t oldest = side.size();
    for (std::size_t i = 0; i < side.size(); ++i) {
        if (side[i].state == State::free) {
            side[i].state = State::filling;
            slot = i;
            return true;
        }
        if ((side[i].state == State::queued || side[i].state == State::done) &&
            (oldest == side.size() || side[i].serial < side[oldest].serial))
            oldest = i;
    }
    if (!may_drop || oldest == side.size()) return false;
    if (side[oldest].state == State::queued) --shared_->side_queued;
    side[oldest] = Shared::Side{};
    side[oldest].state = State::filling;
    slot = oldest;
    return true;
}

SideTicket Workers::side_give(std::size_t slot) {
    bool wake = false;
    SideTicket ticket{slot, 0};
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        Shared::Side& s = shared_->side[slot];
        s.state = State::queued;
        s.released = false;
        s.serial = shared_->next_serial++;
        ticket.serial = s.serial;
        ++shared_->side_queued;
        // A worker that is awake takes it when it ends its job.
        wake = shared_->idle == shared_->threads.size();
    }
    // The walk waits for what it lists: when every worker sleeps, one takes it at once.
    if (wake) shared_->work_given.notify_one();
    return ticket;
}

Workers::Claim Workers::side_claim(const SideTicket& ticket, bool wait) {
    if (!ticket || ticket.slot >= shared_->side.size()) return Claim::gone;
    std::unique_lock<std::mutex> guard(shared_->lock);
    Shared::Side& s = shared_->side[ticket.slot];
    if (s.serial != ticket.serial) return Claim::gone;
    if (s.state == State::queued) {
        --shared_->side_queued;
        s = Shared::Side{};
        return Claim::not_started;
    }
    if (s.state == State::running && !wait) {
        s.released = true;
        return Claim::gone;
    }
    if (s.state == State::running) {
        shared_->side_waited = true;
        shared_->side_done.wait(guard, [&s] { return s.state != State::running; });
        shared_->side_waited = false;
    }
    return s.state == State::done && s.serial == ticket.serial ? Claim::done : Claim::gone;
}

bool Workers::side_release(const SideTicket& ticket) {
    if (!ticket || ticket.slot >= shared_->side.size()) return false;
    std::lock_guard<std::mutex> guard(shared_->lock);
    Shared::Side& s = shared_->side[ticket.slot];
    if (s.serial != ticket.serial) return false;
    if (s.state == State::running) {
        s.released = true;
        return false;
    }
    if (s.state == State::queued) --shared_->side_queued;
    s = Shared::Side{};
    return true;
}

void Workers::run_side_job(std::unique_lock<std::mutex>& guard) {
    auto& side = shared_->side;
    std::size_t newest = side.size();
    for (std::size_t i = 0; i < side.size(); ++i)
        if (side[i].state == State::queued && (newest == side.size() || side[i].serial > side[newest].serial))
            newest = i;
    --shared_->side_queued;
    side[newest].state = State::running;
    guard.unlock();
    // A side job that fails has done nothing: the walk's thread does it
    // itself in its turn (and says what it must).
    try {
        side_work_(newest);
    } catch (...) {
    }
    guard.lock();
    Shared::Side& s = side[newest];
    if (s.released) s = Shared::Side{};
    else s.state = State::done;
    if (shared_->side_waited) shared_->side_done.notify_all();
}

void Workers::run_worker() {
    std::unique_lock<std::mutex> guard(shared_->lock);
    while (true) {
        if (!shared_->stopping && shared_->queued == 0 && shared_->side_queued == 0) {
            ++shared_->idle;
            shared_->work_given.wait(guard, [this] {
                return shared_->stopping || shared_->queued > 0 || shared_->side_queued > 0;
            });
            --shared_->idle;
        }
        if (shared_->stopping) return;
        if (shared_->side_queued > 0) {
            run_side_job(guard);
            continue;
        }
        const std::size_t slot = shared_->next_to_take;
        shared_->next_to_take = (slot + 1) % states_.size();
        --shared_->queued;
        states_[slot].store(State::running, std::memory_order_relaxed);
        guard.unlock();
        // What the job throws is the walk's to handle, on its thread; the
        // seam's worker_memory stands for a job that runs out of memory.
        try {
            if (fault::check(fault::Op::worker_memory) == fault::Verdict::fail) throw std::bad_alloc();
            work_(slot);
        } catch (...) {
            failures_[slot] = std::current_exception();
        }
        states_[slot].store(State::done, std::memory_order_release);
        // The walk's thread waits with the lock between its look at the
        // oldest job and its sleep: seen here, under the lock, it is asleep
        // (or sees this job done), so the wake is never lost.
        guard.lock();
        if (shared_->head_waited) shared_->head_done.notify_one();
    }
}

}  // namespace ahead
