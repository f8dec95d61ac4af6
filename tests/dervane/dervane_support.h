// What the Dervane tests share: running the built program as a user runs it,
// reading its screen and totals back, and infected copies of real programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/pe_builder.h"
#include "support/process.h"

namespace dervane_test {

using fixtures::Bytes;

// ---- running ---------------------------------------------------------------------

struct Run {
    std::vector<std::string> args;
    std::string cwd;
    std::string input = "x";  // the key for "Press any key", then the answers
    std::vector<std::pair<std::string, std::string>> env;
    std::string root;         // a private root (RunOptions::root)
    bool seam = false;        // the seam build
    // Tests run as root, whom permissions do not stop: the program then runs
    // as the user nobody (through setpriv), who owns none of the test's files.
    // As any other user the program runs as that user.
    bool as_nobody = false;
    // Standard output on a terminal (wide enough that nothing wraps, without
    // colours: NO_COLOR is set), so that the output is what the screen is
    // given, names that the next one overwrites included; the keys still come
    // from a pipe. False: standard output into a pipe, the log form.
    bool terminal = true;
};
// setup_error says why when the program could not be run as nobody.
testsupport::RunResult run_dervane(const Run& run);

// Options for a PtySession of dervane in a private root whose "/" is root,
// started in cwd there. Where the namespace cannot be entered the program
// ends at once with status 125, before any of its own code runs.
testsupport::RunOptions rooted_pty_options(const std::string& root, const std::string& cwd,
                                           const std::string& input = "");

// ---- reading the output --------------------------------------------------------------

// What a screen (wide enough that nothing wraps) shows after the output, row
// by row, trailing blanks cut.
std::vector<std::string> screen_lines(const std::string& output, int width = 400);
// The rows between the "Press any key to continue..." row and the totals:
// the walk as it was left on the screen.
std::vector<std::string> walk_lines(const std::string& output);

// Every file the walk showed, in order, also those whose line was overwritten:
// the name part of each piece of output between line ends and carriage returns.
std::vector<std::string> shown_files(const std::string& output);
// What the output says on the line of the file shown as `shown`: from the
// name up to the carriage return or line end that ends the line (the prompt's
// line end included, as "\\n", so that a prompt and its answer belong to the file). ""
// when the file was not shown. Output into a pipe is a log: its lines end in
// "\n", and a file that keeps no line is not in it.
std::string file_line(const std::string& output, const std::string& shown);
// Whether the walk's output (not the screens around it) holds text.
bool walk_says(const std::string& output, const std::string& text);

struct Totals {
    bool found = false;
    std::uint64_t scanned = 0, infected = 0;
    std::optional<std::uint64_t> cleaned;  // only when the cleaned line is printed
};
Totals totals(const std::string& output);

// The SGR colour code (30-37, 90-97) in force where text first appears after
// position `from` of the transcript; -1 when none was set, -2 when the text is
// not there.
int colour_at(const std::string& transcript, const std::string& text, std::size_t from = 0);
// The transcript with every control sequence removed.
std::string without_sequences(const std::string& transcript);

// A path as the walk shows it.
std::string shown(const std::string& path);

// ---- fixtures ------------------------------------------------------------------------

// The bytes of a mingw-built host ("console", "sections", "gui"); empty when absent.
Bytes host(const std::string& name);
// A copy of clean infected with the shape; empty when the layout does not fit.
Bytes infected(const Bytes& clean, const fixtures::InfectionShape& shape, fixtures::InfectionResult* result = nullptr);
// A small synthetic image with n sections, each with slack.
Bytes synthetic(unsigned sections = 3);

}  // namespace dervane_test
