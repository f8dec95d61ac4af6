#include "common/console.h"

int main() {
    console::init_coloured();
    console::set_text_colour(console::cyan);
    console::console_print("Dervane Ver 1.5 - Program to detect and clean Win95.CIH Virus");
    console::console_print("\r\nThis program is a part of Kelvaro Anti-virus Software");
    console::exit_program(1);
}
