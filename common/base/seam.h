// The seam between the platform layer and the operating system through which
// tests make a chosen call fail or move fewer bytes than asked, as a disk error
// would. Every platform call asks `check` before it touches the system (a
// write into a host file after its length check and the mapping of its pages,
// right before the bytes move, see dos_io.cpp); with nothing armed the answer
// is always `proceed`.
#pragma once

#include <cstdint>

namespace fault {

enum class Op : int {
    open,
    read,
    write,
    seek,
    tell,
    flush,
    sync,
    close,
    find_first,
    find_next,
    get_attributes,
    set_attributes,
    get_time,
    set_time,
    start_thread,  // a worker thread of work_ahead.h is created
    worker_memory,  // a worker's job starts; fail: it runs out of memory (std::bad_alloc)
    rename,  // a finished copy is renamed (or linked) onto its name
    count_  // number of operations
};

enum class Verdict : int { proceed, fail, shorten };

// Called by the platform layer at the start of every operation, from any
// thread. Faults are armed before the threads start; the counts are then
// exact, but which thread's call is the nth one is only fixed with one thread.
Verdict check(Op op);
// True in the builds that link the injector (the seam builds and the tests
// that arm it), false in the released programs.
bool injector_linked();

}  // namespace fault

namespace dos::detail {

// Asks the fault seam; true (with errno EIO) when the call is to fail.
bool seam_fails(fault::Op op);

}  // namespace dos::detail
