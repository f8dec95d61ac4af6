// Folders listed ahead of a walk by its workers, as side jobs of the same
// workers (work_ahead.h), and taken by the walk's thread in its own order.
//
// A walk goes depth first: the folders it enters next are the ones below the
// folder it listed last, the first of them first. So the folders asked for
// are listed newest first, a worker that listed a folder asks at once for the
// folders below it (through the folder it holds open, never by a path), and
// when every slot is taken the walk's thread drops the folder asked for
// longest ago, which it will reach last. The walk takes a listing by the path
// it gives its folder; a folder it reaches that no worker listed (or that was
// dropped) it lists itself, as with one job. Nothing here decides what the
// walk does with a listing: the caller checks the folder (Traits::Listing
// says what it was when it was read) as it checks every folder it enters.
//
// Traits: Folder (a shared handle of an open folder), Listing, and
//   list(parent, name, mask, listing, opened)   from any thread; opened is the
//                                               folder listed, kept open (or empty)
//   subdirectories(listing, names)              the folders in a listing, in walk order
//   clear(listing)
//   hand_on(path, listing, taken)               the walk's thread: what the walk reads
//                                               of a listing taken (take_for_walk)
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/work_ahead.h"

namespace ahead {

template <class Traits>
class FoldersAhead {
public:
    using Folder = typename Traits::Folder;
    using Listing = typename Traits::Listing;

    explicit FoldersAhead(std::size_t slots) : jobs_(slots) {}
    FoldersAhead(const FoldersAhead&) = delete;
    FoldersAhead& operator=(const FoldersAhead&) = delete;

    std::size_t size() const { return jobs_.size(); }
    // The workers that list; null: none (nothing is asked, nothing taken).
    void attach(Workers* workers) { workers_ = workers; }
    // The side job of slot i (a worker's).
    void run(std::size_t i) {
        Job& job = jobs_[i];
        Folder opened{};
        Traits::list(job.parent, job.path.substr(job.name_at), job.mask, job.listing, job.deeper ? &opened : nullptr);
        job.parent = Folder{};
        if (!job.deeper || !opened) return;
        std::vector<std::string> below;
        Traits::subdirectories(job.listing, below);
        // The first folder below is entered first: asked for last.
        for (std::size_t k = below.size(); k > 0; --k)
            if (!ask(opened, job.path + "/" + below[k - 1], job.mask, true, false)) break;
    }

    // Asks for the folder at path (its name after the last "/"), directly
    // inside parent, to be listed with mask; deeper: the folders below it
    // too, as they are found. may_drop: the walk's thread, which may drop
    // the folder asked for longest ago to make room. False when there was
    // no room; true also when it was asked for already.
    bool ask(const Folder& parent, const std::string& path, std::uint8_t mask, bool deeper, bool may_drop = true) {
        if (workers_ == nullptr || !parent) return false;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) return false;
        // What may throw comes before a slot is reserved.
        std::string kept_path = path;
        std::lock_guard<std::mutex> guard(lock_);
        for (const Job& job : jobs_)
            if (job.ticket && job.path == path) return true;
        std::size_t slot = 0;
        if (!workers_->side_slot(slot, may_drop)) return false;
        Job& job = jobs_[slot];
        job.parent = parent;
        job.path.swap(kept_path);
        job.name_at = slash + 1;
        job.mask = mask;
        job.deeper = deeper;
        Traits::clear(job.listing);
        job.ticket = workers_->side_give(slot);
        return true;
    }

    // The walk's thread, in the folder's turn: its listing into out when a
    // worker made one; false when none was made, or a worker is making it
    // still (the walk never waits for one: it lists the folder itself).
    bool take(std::string_view path, Listing& out) {
        Traits::clear(out);
        if (workers_ == nullptr) return false;
        SideTicket ticket;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (Job& job : jobs_)
                if (job.ticket && job.path == path) {
                    ticket = job.ticket;
                    job.ticket = {};
                    break;
                }
        }
        if (!ticket) return false;
        // Only the walk's thread drops a slot, so one done stays its own
        // until it releases it; a slot is cleared when it is given again. A
        // slot still in a worker's hands is released to it.
        if (workers_->side_claim(ticket, false) != Workers::Claim::done) return false;
        std::swap(out, jobs_[ticket.slot].listing);
        workers_->side_release(ticket);
        return true;
    }

    // take, and what the walk reads of the listing into out (Traits::hand_on):
    // false, out cleared, when there was none to take.
    template <class Taken>
    bool take_for_walk(std::string_view path, Taken& out) {
        Listing listing{};
        if (!take(path, listing)) {
            out.clear();
            return false;
        }
        Traits::hand_on(path, listing, out);
        return true;
    }

private:
    struct Job {
        Folder parent{};
        std::string path;
        std::size_t name_at = 0;
        std::uint8_t mask = 0;
        bool deeper = false;
        Listing listing{};
        SideTicket ticket;  // the giving of this slot that is asked for; empty when taken or dropped
    };
    std::vector<Job> jobs_;
    Workers* workers_ = nullptr;
    // Over the paths and tickets of the slots, which workers asking for the
    // folders below theirs write too; taken before the workers' own lock.
    std::mutex lock_;
};

}  // namespace ahead
