// The seam between the platform layer and the operating system through which
// tests make a chosen call fail or move fewer bytes than asked, as a disk error
// would. Every platform call asks `check` before it touches the system (a
// write into a host file after its length check and the mapping of its pages,
// right before the bytes move, see dos_io.cpp); with nothing armed the answer
// is always `proceed`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
    count_  // number of operations
};

enum class Mode : int {
    fail,            // the call fails as the system would (-1 / error result)
    short_transfer,  // a read or write moves fewer bytes than asked (half, at least one fewer)
    delay,           // the call sleeps delay_ms before it proceeds (for interruption tests)
    kill,            // the process is killed (SIGKILL) before the call touches the system, as a
                     // crash, an OOM kill or a power cut would stop it (for crash tests)
};

enum class Verdict : int { proceed, fail, shorten };

// Arms one fault: the nth call of op (counted from 1, from the last reset)
// gets the given mode. `repeat` keeps failing every later call of op too.
void arm(Op op, std::uint64_t nth, Mode mode = Mode::fail, bool repeat = false, unsigned delay_ms = 0);
void reset();                   // disarms everything and clears the counters
std::uint64_t calls(Op op);     // calls of op since the last reset

// Called by the platform layer at the start of every operation, from any
// thread. Faults are armed before the threads start; the counts are then
// exact, but which thread's call is the nth one is only fixed with one thread.
Verdict check(Op op);
// True in the builds that link the injector (the seam builds and the tests
// that arm it), false in the released programs.
bool injector_linked();

std::string_view op_name(Op op);
bool op_from_name(std::string_view name, Op& out);

// Plan text, as the seam build of the programs takes it from the environment:
// a comma-separated list of OP:N[:MODE[:repeat][:MS]] items, MODE one of
// fail, short, delay, kill; for example "write:3:fail,read:1:short".
bool arm_from_plan(std::string_view plan);
// "open=3 read=7 ..." for every op with a nonzero count.
std::string format_counts();

}  // namespace fault
