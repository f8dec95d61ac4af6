#include "cleaner/dialogue.h"
#include "common/console.h"

int main(int argc, char** argv) {
    if (!console::open_closed_standard_descriptors()) return 2;
    return dervane::program_main(argc, argv);
}
