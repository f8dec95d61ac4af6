/* A plain console program: prints one line and exits with status 0. */
#include <stdio.h>

int main(void) {
    puts("console host: hello from a PE32 console program");
    return 0;
}
