/* A console program with data in several sections, each smaller than its
   file-aligned raw size, so that every section with raw data ends in slack:
   .text, .data, .rdata and two sections of our own, .kdat and .kdat2. */
#include <stdio.h>
#include <string.h>

static const char rdata_table[] = "sections host: read-only table of words: alpha beta gamma delta";
int data_counter = 7;
static char data_words[40] = "mutable words in .data";
__attribute__((section(".kdat"), used)) const char kdat_text[] = "kept in a section of its own";
__attribute__((section(".kdat2"), used)) int kdat_numbers[6] = {1, 1, 2, 3, 5, 8};

int main(int argc, char** argv) {
    (void)argv;
    size_t total = strlen(rdata_table) + strlen(data_words) + strlen(kdat_text);
    for (int i = 0; i < 6; ++i) total += (size_t)kdat_numbers[i];
    data_counter += argc;
    printf("sections host: %u bytes, counter %d\n", (unsigned)total, data_counter);
    return 0;
}
