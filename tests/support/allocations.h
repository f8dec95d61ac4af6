// The allocation functions of a test program, replaced: linking this library
// makes every form of new and delete go to malloc and free (so that no pair
// mixes this program's allocation with another's), and lets a test make the
// nth allocation from now fail, or count the allocations made.
#pragma once

namespace testsupport::allocations {

// Which allocations are counted towards the one that fails.
enum class Counted {
    every,        // every form of new
    nothrow_only  // only the no-throw forms (new (std::nothrow))
};

// From now, the nth counted allocation fails (n from 1; 0: none fails): a
// throwing form throws std::bad_alloc, a no-throw form gives null.
void fail_nth(long n, Counted counted = Counted::every);
// Whether the armed allocation has failed since fail_nth.
bool failed();
// No allocation fails from now.
void disarm();

// The allocations of every form made since the last start_counting, while
// counting is on.
void start_counting();
void stop_counting();
long counted();

}  // namespace testsupport::allocations
