// The fault injector: per-operation call counters and a small table of
// armed faults, and the seam's check that answers from them. All state is constant-initialised, so the seam works from the first
// call of a static initialiser on.
#include "seam/fault_injector.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <thread>

namespace injector {
namespace {

// Sizes the name table and the counters alike. A cast Op can lie outside it, so an index from
// index_of is compared with op_count before it is used.
constexpr std::size_t op_count = static_cast<std::size_t>(Op::count_);
constexpr std::size_t max_armed = 64;

struct Armed {
    Op op = Op::open;
    std::uint64_t nth = 0;
    Mode mode = Mode::fail;
    bool repeat = false;
    unsigned delay_ms = 0;
    bool used = false;
};

// Indexed by the value of Op, so the order must be the enumerators' own: op_from_name casts the
// index found here straight back to an Op.
constexpr std::array<std::string_view, op_count> names = {
    "open",      "read",      "write",          "seek",           "tell",     "flush",   "sync",
    "close",     "find_first", "find_next",     "get_attributes", "set_attributes", "get_time", "set_time",
    "start_thread", "worker_memory", "rename",
};

// Atomic because workers may call check at the same time; relaxed order is enough, as each call
// needs only a number of its own.
std::array<std::atomic<std::uint64_t>, op_count> counters{};
std::array<Armed, max_armed> armed{};
// This and the table are plain data that check reads without a lock, so arm and reset while no
// other thread can be in check.
std::size_t armed_used = 0;  // entries [0, armed_used) may be in use

std::size_t index_of(Op op) { return static_cast<std::size_t>(op); }

// Refuses an nth of 0, which no call would ever match since calls count from 1, and leaves the
// table as it was on any refusal.
bool add(Op op, std::uint64_t nth, Mode mode, bool repeat, unsigned delay_ms) {
    if (index_of(op) >= op_count || nth == 0 || armed_used == max_armed) return false;
    armed[armed_used++] = Armed{op, nth, mode, repeat, delay_ms, true};
    return true;
}

// The whole text must be digits: from_chars stops at the first other character, so "3x" fails on
// the end test, and a number too large for 64 bits fails on ec.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_mode(std::string_view text, Mode& out) {
    if (text == "fail") out = Mode::fail;
    else if (text == "short") out = Mode::short_transfer;
    else if (text == "delay") out = Mode::delay;
    else if (text == "kill") out = Mode::kill;
    else return false;
    return true;
}

// One plan item: OP:N[:MODE[:repeat][:MS]].
bool parse_item(std::string_view item, Armed& out) {
    std::array<std::string_view, 5> fields{};
    std::size_t n = 0;
    while (true) {
        // The longest item, as in "read:2:delay:repeat:50", fills all five fields; a sixth is
        // refused before it could be written past the array.
        if (n == fields.size()) return false;
        std::size_t colon = item.find(':');
        fields[n++] = item.substr(0, colon);
        if (colon == std::string_view::npos) break;
        item.remove_prefix(colon + 1);
    }
    if (n < 2 || !op_from_name(fields[0], out.op) || !parse_number(fields[1], out.nth) || out.nth == 0) return false;
    out.mode = Mode::fail;
    out.repeat = false;
    out.delay_ms = 0;
    // From here i steps over the optional fields in their fixed order. "write:3" has n = 2 and
    // keeps the defaults; in "read:2:delay:50" the 50 is not "repeat", so it falls through to the
    // milliseconds.
    std::size_t i = 2;
    if (i < n && !parse_mode(fields[i++], out.mode)) return false;
    if (i < n && fields[i] == "repeat") {
        out.repeat = true;
        ++i;
    }
    if (i < n) {
        std::uint64_t ms = 0;
        // One hour at most, which also fits unsigned, so the cast below loses nothing.
        if (!parse_number(fields[i++], ms) || ms > 3'600'000) return false;
        out.delay_ms = static_cast<unsigned>(ms);
    }
    // A field left over means a wrong order: "open:1:fail:5:repeat" stops at i = 4 with n = 5 and
    // is refused.
    return i == n;
}

}  // namespace

// A fault that add refuses is dropped without a word to the caller.
void arm(Op op, std::uint64_t nth, Mode mode, bool repeat, unsigned delay_ms) { add(op, nth, mode, repeat, delay_ms); }

void reset() {
    for (auto& c : counters) c.store(0, std::memory_order_relaxed);
    armed.fill(Armed{});
    armed_used = 0;
}

std::uint64_t calls(Op op) {
    return index_of(op) < op_count ? counters[index_of(op)].load(std::memory_order_relaxed) : 0;
}

std::string_view op_name(Op op) { return index_of(op) < op_count ? names[index_of(op)] : std::string_view("?"); }

bool op_from_name(std::string_view name, Op& out) {
    for (std::size_t i = 0; i < op_count; ++i) {
        if (names[i] == name) {
            out = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

// An empty plan is valid and arms nothing. New faults join those already armed; nothing is reset
// here.
bool arm_from_plan(std::string_view plan) {
    // Parse every item first, so that a plan with a fault in it arms nothing.
    std::array<Armed, max_armed> parsed{};
    std::size_t count = 0;
    while (!plan.empty()) {
        std::size_t comma = plan.find(',');
        std::string_view item = plan.substr(0, comma);
        // Room is tested first, so parsed[count] exists when parse_item writes to it. Faults armed
        // earlier count too: with 60 in the table, a fifth item is refused.
        if (count + armed_used >= max_armed || !parse_item(item, parsed[count])) return false;
        ++count;
        if (comma == std::string_view::npos) break;
        plan.remove_prefix(comma + 1);
        if (plan.empty()) return false;  // a trailing comma
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Armed& a = parsed[k];
        // Cannot be refused: the op came from the name table, nth is not 0 and the room was
        // counted above.
        add(a.op, a.nth, a.mode, a.repeat, a.delay_ms);
    }
    return true;
}

std::string format_counts() {
    std::string out;
    for (std::size_t i = 0; i < op_count; ++i) {
        const std::uint64_t n = counters[i].load(std::memory_order_relaxed);
        if (n == 0) continue;
        if (!out.empty()) out += ' ';
        out += names[i];
        out += '=';
        out += std::to_string(n);
    }
    return out;
}

}  // namespace injector

namespace fault {

bool injector_linked() { return true; }

// The seam's check, answered from the injector's counters and armed faults.
Verdict check(Op op) {
    using namespace injector;
    std::size_t i = index_of(op);
    if (i >= op_count) return Verdict::proceed;
    // fetch_add gives the count before this call, hence the + 1. The call is counted whether or
    // not a fault is armed for it.
    const std::uint64_t n = counters[i].fetch_add(1, std::memory_order_relaxed) + 1;
    Verdict verdict = Verdict::proceed;
    for (std::size_t k = 0; k < armed_used; ++k) {
        const Armed& a = armed[k];
        // Without repeat only the nth call matches; "worker_memory:6:fail" hits call 6 alone, and
        // with repeat call 6 and all after it.
        if (!a.used || a.op != op || n < a.nth || (n != a.nth && !a.repeat)) continue;
        switch (a.mode) {
        case Mode::delay:
            // The verdict stays as it is and the loop goes on, so a delay and a failure armed for
            // one call both take effect.
            std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
            break;
        case Mode::kill:
            // No handler, no flush, no exit code: the process stops here for good.
            std::raise(SIGKILL);
            break;
        case Mode::fail:
            verdict = Verdict::fail;
            break;
        case Mode::short_transfer:
            // A failure outranks a short transfer, whichever of the two was armed first.
            if (verdict == Verdict::proceed) verdict = Verdict::shorten;
            break;
        }
    }
    return verdict;
}

}  // namespace fault
