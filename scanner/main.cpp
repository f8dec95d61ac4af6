#include "common/console.h"

int main() {
    console::err_printf("Quarnel v1.0.0 W32.CIH.SPACEFILLER virus scanner.\n");
    console::err_printf("\n");
    return 0;
}
