// A small program built like the seam builds of the tools: it carries the
// environment hook of the fault seam, reads the first bytes of the file named
// on its command line through the platform layer, and says what it got.
#include <cstdio>

#include "dos/dos_files.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int h = dos::open_file(argv[1], dos::OpenMode::read_only);
    if (h < 0) {
        std::printf("open failed\n");
        return 0;
    }
    char buffer[8] = {};
    long n = dos::read_file(h, buffer, 4);
    std::printf("read %ld\n", n);
    dos::close_file(h);
    return 0;
}
