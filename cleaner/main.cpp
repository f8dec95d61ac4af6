#include "cleaner/dialogue.h"

int main(int argc, char** argv) { return dervane::program_main(argc, argv); }
