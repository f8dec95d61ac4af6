// Linked only into the seam builds of the programs: arms the fault injector from
// FAULT_PLAN before main runs, and writes the call counts to the file named by
// FAULT_COUNTS when the program exits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "seam/fault_injector.h"

namespace {

const char* counts_path = nullptr;

void write_counts() {
    if (counts_path == nullptr) return;
    std::FILE* f = std::fopen(counts_path, "w");
    if (f == nullptr) return;
    std::string text = injector::format_counts();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

struct InjectorEnvironment {
    InjectorEnvironment() {
        if (const char* plan = std::getenv("FAULT_PLAN"); plan != nullptr && *plan != '\0') {
            if (!injector::arm_from_plan(plan)) {
                std::fputs("FAULT_PLAN: cannot parse the plan\n", stderr);
                std::exit(125);
            }
        }
        if (const char* path = std::getenv("FAULT_COUNTS"); path != nullptr && *path != '\0') {
            counts_path = path;
            std::atexit(write_counts);
        }
    }
};

const InjectorEnvironment environment;

}  // namespace
