#include "command_line.h"

namespace dervane {

CommandLine read_command_line(int argc, char** argv) {
    const script_options::Arguments read = script_options::read_arguments(argc, argv);
    CommandLine line;
    line.help = read.options.help;
    line.version = read.options.version;
    line.json = read.options.json;
    line.from_list = read.options.from_list;
    line.list_file = read.options.list_file;
    line.null_separated = read.options.null_separated;
    line.jobs = read.options.jobs;
    line.report_all = read.options.report_all;
    line.report_given = read.options.report_given;
    line.refusal = read.refusal;
    line.refused = read.refused;
    line.words.assign(read.words.begin(), read.words.end());
    if (line.words.size() == 1 && line.words[0] == "/?") line.help = true;
    return line;
}

}  // namespace dervane
