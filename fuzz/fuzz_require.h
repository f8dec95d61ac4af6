// A property that a fuzz target asserts: when it does not hold, the target
// aborts, and the fuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>

namespace fuzzsupport {

inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace fuzzsupport
