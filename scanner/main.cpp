// Quarnel, the batch scanner: quarnel [-s] [-a] [-c] [-i] <dir/file name>, or the
// same over a list of paths (--files-from), with reports for scripts (--json).
#include <cerrno>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/script_options.h"
#include "dos/dos_files.h"
#include "dos/path_list.h"
#include "pe/pe_image.h"
#include "run/run_control.h"
#include "run/work_ahead.h"
#include "scanner/copies.h"
#include "scanner/examine_ahead.h"
#include "scanner/options.h"
#include "scanner/report.h"
#include "scanner/walk.h"

namespace {

// Handles one path as typed: the empty path names nothing, anything else is
// walked, but for one that is neither a file nor a directory. False when the
// walk stopped for lack of memory.
bool handle_path(std::string path, const quarnel::ModeFlags& flags, quarnel::ScanCounts& counts,
                 bool listed = false) {
    if (path.empty()) {
        quarnel::say_names_nothing(counts, path, ENOENT);
        return true;
    }
    // A listed path that names a plain file (one lookup that follows no link
    // in its last place) is neither a special file nor a directory: that one
    // lookup serves for every check of the path.
    const bool plain_file = listed && dos::names_typed_plain_file(path);
    // A FIFO, a device or a socket is refused before anything opens it.
    if (!plain_file && dos::names_special_file(path)) {
        quarnel::say_not_file_or_directory(counts, path);
        return true;
    }
    return quarnel::run_scan(path, flags, counts, plain_file);
}

// Handles each path of the list in its order; a list that cannot be opened
// or read is said, and what was read of it stands.
bool handle_list(const quarnel::CommandLine& line, quarnel::ScanCounts& counts) {
    dos::PathList list;
    if (!list.open(line.list_file, line.null_separated)) {
        quarnel::say_list_unreadable(counts, line.list_file, std::strerror(errno));
        return true;
    }
    std::string path;
    while (list.next(path)) {
        if (!handle_path(path, line.flags, counts, true)) return false;
        run_control::checkpoint();
    }
    if (list.failed()) quarnel::say_list_unreadable(counts, line.list_file, list.problem());
    return true;
}

[[noreturn]] void end_run(bool walked, const quarnel::ScanCounts& counts) {
    if (walked) {
        quarnel::print_closing_counts(counts);
        run_control::exit_program(quarnel::exit_status(counts));
    }
    // Out of memory: no counts follow, unless a script waits for its totals.
    if (quarnel::output_form() != quarnel::OutputForm::json) run_control::exit_program(1);
    quarnel::ScanCounts with_error = counts;
    ++with_error.error_count;
    quarnel::print_closing_counts(with_error);
    run_control::exit_program(quarnel::exit_status(with_error));
}

// A usage error. For a script (--json) the reason on standard error, nothing
// on standard output, and 2; else the banner and the usage, and 1, with an
// unknown long option named before them.
[[noreturn]] void refuse_usage(const quarnel::CommandLine& line) {
    if (line.json) {
        if (line.refused_option != script_options::Refusal::none)
            script_options::say_refusal("quarnel", line.refused_option, line.refused);
        else
            console::err_printf("quarnel: %s\n", line.refusal.c_str());
        run_control::exit_program(2);
    }
    if (line.copies_refused) console::err_printf("quarnel: %s\n", console::printable(line.refusal).c_str());
    quarnel::print_banner();
    if (line.refused_option == script_options::Refusal::unknown)
        script_options::say_refusal("quarnel", line.refused_option, line.refused);
    quarnel::print_usage();
    run_control::exit_program(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (!run_control::open_closed_standard_descriptors()) return 2;
    run_control::set_program_name("quarnel");
    run_control::install_signal_handling();
    run_control::settle_time_zone();
    const quarnel::CommandLine line = quarnel::parse_command_line(argc, argv);
    switch (line.action) {
    case quarnel::CommandLine::Action::help: quarnel::print_help(); run_control::exit_program(0);
    case quarnel::CommandLine::Action::version: quarnel::print_version(); run_control::exit_program(0);
    case quarnel::CommandLine::Action::usage: refuse_usage(line);
    case quarnel::CommandLine::Action::scan: break;
    }
    using script_options::CopyMode;
    if (const CopyMode wanted = script_options::copy_mode(line); wanted != CopyMode::none) {
        // The folder of copies is made (where missing) and held before the walk.
        std::string problem;
        if (!quarnel::open_copies(wanted, script_options::copy_folder(line), problem)) {
            quarnel::CommandLine refused;
            refused.json = line.json;
            refused.refusal = std::string(wanted == CopyMode::output ? "--output-dir" : "--backup-dir") + ": " + problem;
            refused.copies_refused = true;
            refuse_usage(refused);
        }
    }
    quarnel::choose_output_form(line.json, line.report_all);
    // The test reads a file's MZ header first; -i asks every file whether
    // it holds a container.
    dos::set_archive_sampling(pe::mz_header_size, line.flags.enter_containers);
    quarnel::print_banner();
    quarnel::ScanCounts counts;
    quarnel::begin_report(argc, argv, counts);
    quarnel::start_examining(line.jobs != 0 ? line.jobs : ahead::default_jobs());
    bool walked = line.from_list ? handle_list(line, counts) : handle_path(line.search_path, line.flags, counts);
    walked = quarnel::finish_examining(counts) && walked;
    // A typed path that names nothing is no scan: no counts follow it.
    if (!line.from_list && walked && counts.missing_count > 0 && quarnel::output_form() != quarnel::OutputForm::json)
        run_control::exit_program(2);
    end_run(walked, counts);
}
