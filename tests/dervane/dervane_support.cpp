/*
 * Starts the built program with a chosen input, environment, root and user, and turns what it
 * prints back into values that a test can compare. run_dervane fills one set of options and then
 * puts wrappers round the program as asked: a terminal, a private root, a change of user. On the
 * reading side, screen_lines and walk_lines replay the transcript on an emulated screen, while
 * shown_files, file_line and walk_says strip the control sequences and cut out the stretch between
 * the start key and the totals. The functions keep no state between calls, so their order is free.
 */
#include "dervane_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <stdexcept>

#include "support/root_setup.h"
#include "support/screen.h"
#include "support/temp_files.h"

namespace dervane_test {

testsupport::RunResult run_dervane(const Run& run) {
    testsupport::RunOptions options;
    options.args = run.args;
    options.cwd = run.cwd;
    options.input = run.input;
    options.input_devnull = run.input.empty();
    options.env = run.env;
    options.root = run.root;
    const std::string program = run.seam ? testsupport::dervane_seam_exe() : testsupport::dervane_exe();
    std::string exe = program;
    if (run.terminal) {
        exe = CIH_ON_TERMINAL;
        std::vector<std::string> front;
        if (!run.root.empty()) {
            // The program enters the root, not the wrapper, which must open the terminal first.
            const testsupport::RunOptions rooted = rooted_pty_options(run.root, run.cwd.empty() ? "/" : run.cwd);
            // Each variable becomes a pair of wrapper arguments, so that it reaches the program
            // and not the wrapper. The wrapper's arguments end up as -e NAME=VALUE ..., the
            // program, then run.args.
            for (const auto& [name, value] : rooted.env) front.insert(front.end(), {"-e", name + "=" + value});
            options.unset_env = rooted.unset_env;
            // Root and directory now travel in the program's variables. Left set here, they would
            // apply to the wrapper as well.
            options.root.clear();
            options.cwd.clear();
        }
        front.push_back(program);
        options.args.insert(options.args.begin(), front.begin(), front.end());
        options.env.emplace_back("NO_COLOR", "1");
    }
    // Without root rights there is no switching of user, so the run goes ahead as the present user
    // even when as_nobody is set.
    if (!run.as_nobody || ::geteuid() != 0) return testsupport::run_program(exe, options);

    const char* setpriv = "/usr/bin/setpriv";
    const passwd* nobody = ::getpwnam("nobody");
    testsupport::RunResult r;
    if (::access(setpriv, X_OK) != 0 || nobody == nullptr) {
        r.setup_error = "no setpriv or no user nobody";
        return r;
    }
    // Builds the argument list anew, because setpriv is now what gets started: its own switches,
    // "--", then the wrapper or the program. On a terminal exe is the wrapper, which needs the
    // program as its next argument.
    options.args = {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                    "--clear-groups", "--", exe};
    if (run.terminal) options.args.push_back(program);
    options.args.insert(options.args.end(), run.args.begin(), run.args.end());
    r = testsupport::run_program(setpriv, options);
    // A run that printed nothing is taken as one that did not start, and what setpriv wrote to
    // standard error becomes the reason.
    if (r.setup_error.empty() && r.out.empty()) r.setup_error = "setpriv could not run the program as nobody: " + r.err;
    return r;
}

testsupport::RunOptions rooted_pty_options(const std::string& root, const std::string& cwd, const std::string& input) {
    namespace d = testsupport::detail;
    testsupport::RunOptions options;
    options.input = input;
    // A preloaded library comes ahead of the AddressSanitizer runtime, which a sanitized build
    // refuses at its start unless the link order check is off.
    options.env = {{"LD_PRELOAD", CIH_TEST_ROOT_PRELOAD},
                   {d::root_env, root},
                   {d::root_cwd_env, cwd},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    options.unset_env = {d::root_saved_preload_env, d::root_report_fd_env};
    return options;
}

std::vector<std::string> screen_lines(const std::string& output, int width) {
    testsupport::Screen screen(width, 60);
    // A log (no carriage returns) is shown as a terminal shows a file, each
    // line feed also a carriage return.
    if (output.find('\r') != std::string::npos) {
        screen.feed(output);
    } else {
        std::string shown;
        for (char c : output) {
            // "ab\ncd" is fed as "ab\r\ncd"; with the bare line feed, cd would start under the
            // column after b.
            if (c == '\n') shown += '\r';
            shown += c;
        }
        screen.feed(shown);
    }
    return screen.lines();
}

std::vector<std::string> walk_lines(const std::string& output) {
    const std::vector<std::string> all = screen_lines(output);
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& line : all) {
        if (line.rfind("Press any key to continue...", 0) == 0) {
            inside = true;
            // A later start row discards what was gathered, so the rows after the last one count.
            // Without a totals row the result runs to the end of the screen.
            out.clear();
            continue;
        }
        if (line.rfind("Total Files scanned", 0) == 0) break;
        if (inside) out.push_back(line);
    }
    return out;
}

namespace {

// A terminal's rows end in "\r\n", a log's lines in "\n".
std::string line_end_of(const std::string& out) { return out.find("\r\n") != std::string::npos ? "\r\n" : "\n"; }

std::string walk_part(const std::string& output) {
    const std::string out = without_sequences(output);
    const std::string eol = line_end_of(out);
    const std::string start = "Press any key to continue... " + eol;
    // The last start line counts. Its trailing blank and line end are part of the match, and
    // without it the walk is empty.
    std::size_t from = out.rfind(start);
    if (from == std::string::npos) return {};
    from += start.size();
    // Past the start questions, when they were asked.
    const std::size_t questions = out.rfind(" (Y/N) : ");
    // The disinfect prompt is written "( Y/N )?", with blanks inside the brackets, so it does not
    // match here and the walk is not cut at it.
    if (questions != std::string::npos && questions > from) {
        const std::size_t line_end = out.find(eol, questions);
        from = line_end == std::string::npos ? out.size() : line_end + eol.size();
    }
    // The blank line before the totals is left out of the walk. A run that ended without totals
    // gives everything up to the end.
    const std::size_t to = out.find(eol + eol + "Total Files scanned", from);
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

std::vector<std::string> shown_files(const std::string& output) {
    const std::string walk = walk_part(output);
    std::vector<std::string> files;
    std::size_t at = 0;
    while (at <= walk.size()) {
        std::size_t end = walk.find_first_of("\r\n", at);
        if (end == std::string::npos) end = walk.size();
        std::string piece = walk.substr(at, end - at);
        at = end + 1;
        // A message starts with a blank of its own after the blank that follows the name, so two
        // blanks mark the end of the name: "tree/a.exe  Win95..." gives "tree/a.exe". A prompt
        // line starts with three blanks, shrinks to nothing and is dropped.
        const std::size_t message = piece.find("  ");
        if (message != std::string::npos) piece.resize(message);
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        if (!piece.empty()) files.push_back(piece);
    }
    return files;
}

std::string file_line(const std::string& output, const std::string& shown) {
    const std::string walk = walk_part(output);
    const std::string name = shown + " ";
    // The match may start in the middle of a line, so callers pass the whole path as shown:
    // "a.exe" would also be found in "tree/a.exe ".
    std::size_t at = walk.find(name);
    if (at == std::string::npos) return {};
    std::size_t end = at;
    for (;;) {
        end = walk.find_first_of("\r\n", end);
        if (end == std::string::npos) break;
        // A line end followed by three blanks continues the same file's text. Another line end, or
        // a lone carriage return, gives 0 and ends it.
        const std::size_t prompt = walk.compare(end, 5, "\r\n   ") == 0 ? 5 : walk.compare(end, 4, "\n   ") == 0 ? 4 : 0;
        if (prompt == 0) break;
        end += prompt;  // the prompt's own line
    }
    std::string line = walk.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Line ends inside the result become "\n", so one expected text fits both terminal and pipe
    // output.
    for (std::size_t cr = line.find("\r\n"); cr != std::string::npos; cr = line.find("\r\n")) line.erase(cr, 1);
    return line;
}

bool walk_says(const std::string& output, const std::string& text) {
    return walk_part(output).find(text) != std::string::npos;
}

namespace {

// The count printed right after label, when the label is there and digits follow.
std::optional<std::uint64_t> count_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const char* digits = text.c_str() + at + label.size();
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    // strtoull skips blanks and accepts a sign, so the first character is tested too: " 5" and
    // "-5" are refused.
    if (end == digits || *digits < '0' || *digits > '9') return std::nullopt;
    return value;
}

}  // namespace

Totals totals(const std::string& output) {
    const std::string out = without_sequences(output);
    const std::string eol = line_end_of(out);
    Totals t;
    const auto scanned = count_after(out, eol + eol + "Total Files scanned  : ");
    const auto infected = count_after(out, eol + "Total Files Infected : ");
    // Both counts must be there; otherwise found stays false and the counts stay 0.
    if (!scanned || !infected) return t;
    t.found = true;
    t.scanned = *scanned;
    t.infected = *infected;
    t.cleaned = count_after(out, eol + "Total Files Cleaned  : ");
    return t;
}

namespace {

// Calls visit(text_position_in_plain, sgr_code) for each SGR sequence and
// builds the plain text.
template <typename Visit>
std::string strip(const std::string& transcript, Visit visit) {
    std::string plain;
    for (std::size_t i = 0; i < transcript.size();) {
        if (transcript[i] == '\x1b' && i + 1 < transcript.size() && transcript[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < transcript.size() && !(transcript[j] >= 0x40 && transcript[j] <= 0x7E)) ++j;
            if (j < transcript.size() && transcript[j] == 'm') {
                const std::string params = transcript.substr(i + 2, j - i - 2);
                // Just the first number is passed on: "1;31" gives 1, and an empty list gives 0,
                // the reset.
                visit(plain.size(), params.empty() ? 0 : std::atoi(params.c_str()));
            }
            // Steps over the final byte. A sequence cut off by the end of the transcript leaves i
            // past the end, which drops the rest and ends the loop.
            i = j + 1;
            continue;
        }
        plain.push_back(transcript[i++]);
    }
    return plain;
}

}  // namespace

std::string without_sequences(const std::string& transcript) {
    return strip(transcript, [](std::size_t, int) {});
}

int colour_at(const std::string& transcript, const std::string& text, std::size_t from) {
    std::vector<std::pair<std::size_t, int>> changes;
    const std::string plain = strip(transcript, [&](std::size_t at, int code) { changes.emplace_back(at, code); });
    // Both from and the position found count characters of the plain text, not of the transcript
    // with its sequences.
    const std::size_t at = plain.find(text, from);
    if (at == std::string::npos) return -2;
    int colour = -1;
    for (const auto& [where, code] : changes) {
        // The positions never fall, so the last change at or before the text decides. A reset
        // counts as a change: after it the result is 0, not -1.
        if (where > at) break;
        colour = code;
    }
    return colour;
}

std::string shown(const std::string& path) {
    std::string s = path;
    for (char& c : s) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative numbers
        // and turning into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return s;
}

Bytes host(const std::string& name) {
    const std::string path = fixtures::mingw_host(name);
    return path.empty() ? Bytes{} : testsupport::read_bytes(path);
}

Bytes infected(const Bytes& clean, const fixtures::InfectionShape& shape, fixtures::InfectionResult* result) {
    Bytes image = clean;
    // Works on a copy, so clean can serve as the expected result later. An empty clean gives an
    // empty result without touching *result.
    if (clean.empty() || !fixtures::infect(image, shape, result)) return {};
    return image;
}

Bytes synthetic(unsigned sections) {
    fixtures::ImageShape shape;
    if (sections > 8) shape.size_of_headers = 0x1000;  // room for the table and the virus's piece
    shape.sections = fixtures::numbered_sections(sections, 0x100, 0x8, 0xC3);
    return fixtures::build_image(shape);
}

}  // namespace dervane_test
