/*
 * Splits the arguments with the shared reader and repacks its result as one CommandLine.
 */
#include "command_line.h"

namespace dervane {

CommandLine read_command_line(int argc, char** argv) {
    const script_options::Arguments read = script_options::read_arguments(argc, argv);
    CommandLine line;
    // Assigns the base part only; the refusal and the words are copied separately below.
    static_cast<script_options::Options&>(line) = read.options;
    line.refusal = read.refusal;
    line.refused = read.refused;
    line.words.assign(read.words.begin(), read.words.end());
    if (line.words.size() == 1 && line.words[0] == "/?") line.help = true;
    return line;
}

}  // namespace dervane
