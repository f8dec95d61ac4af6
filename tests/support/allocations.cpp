/*
 * Sends the replaced forms of new and delete through malloc and free, with a test's chosen failure
 * and count put in between. The throwing forms go to allocate and the no-throw forms to
 * allocate_nothrow; both ask fails_now before they touch malloc. The state is plain variables
 * without a lock, so the nth allocation is well defined only while one thread allocates.
 */
#include "support/allocations.h"

#include <cstdlib>
#include <new>

namespace testsupport::allocations {
namespace {

long countdown = 0;  // counted allocations left before the one that fails; 0: none fails
bool armed_failed = false;
Counted which = Counted::every;
bool counting = false;
long made = 0;

// Whether this allocation is the one that fails.
bool fails_now(bool nothrow) {
    // Counted ahead of the failure tests, so the allocation made to fail is in the total too.
    if (counting) ++made;
    if (countdown == 0 || (which == Counted::nothrow_only && !nothrow)) return false;
    // After fail_nth(2) the first allocation leaves 1 and succeeds; the second reaches 0 and
    // fails. As 0 also means disarmed, later ones succeed again.
    if (--countdown > 0) return false;
    armed_failed = true;
    return true;
}

}  // namespace

void fail_nth(long n, Counted counted) {
    countdown = n > 0 ? n : 0;
    which = counted;
    armed_failed = false;
}

bool failed() { return armed_failed; }

// Leaves armed_failed alone, so failed() can still be asked afterwards.
void disarm() { countdown = 0; }

void start_counting() {
    made = 0;
    counting = true;
}

void stop_counting() { counting = false; }

long counted() { return made; }

namespace {

void* allocate(std::size_t size) {
    if (fails_now(false)) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for a lack of memory, so an empty request takes
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
    if (fails_now(true)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace
}  // namespace testsupport::allocations

using testsupport::allocations::allocate;
using testsupport::allocations::allocate_nothrow;

// Also where a sanitizer would otherwise pair operator new with its own delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
