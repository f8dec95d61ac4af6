// The fault injector: the half of the seam (base/seam.h) that tests arm.
// Linked into the seam builds of the programs and the tests that arm it,
// whose `check` then takes the place of the released one (base/fault_off.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/seam.h"

namespace injector {

using fault::Op;

enum class Mode : int {
    fail,            // the call fails as the system would (-1 / error result)
    short_transfer,  // a read or write moves fewer bytes than asked (half, at least one fewer)
    delay,           // the call sleeps delay_ms before it proceeds (for interruption tests)
    kill,            // the process is killed (SIGKILL) before the call touches the system, as a
                     // crash, an OOM kill or a power cut would stop it (for crash tests)
};

// Arms one fault: the nth call of op (counted from 1, from the last reset)
// gets the given mode. `repeat` keeps failing every later call of op too.
void arm(Op op, std::uint64_t nth, Mode mode = Mode::fail, bool repeat = false, unsigned delay_ms = 0);
void reset();                   // disarms everything and clears the counters
std::uint64_t calls(Op op);     // calls of op since the last reset

std::string_view op_name(Op op);
bool op_from_name(std::string_view name, Op& out);

// Plan text, as the seam build of the programs takes it from the environment:
// a comma-separated list of OP:N[:MODE[:repeat][:MS]] items, MODE one of
// fail, short, delay, kill; for example "write:3:fail,read:1:short".
bool arm_from_plan(std::string_view plan);
// "open=3 read=7 ..." for every op with a nonzero count.
std::string format_counts();

}  // namespace injector
