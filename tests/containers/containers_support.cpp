/*
 * Starts the two scanners, Quarnel and Dervane, and turns what they print into lists of file names
 * that a test can compare. Quarnel's output is read as plain lines with a fixed ending, while
 * Dervane's is first turned into screen rows, where the name stands before the finding. JSON
 * output goes through jq instead. states and changes work as a pair around a run: a snapshot of a
 * folder before, one after, and a text naming what differs.
 */
#include "containers_support.h"

#include <dirent.h>

#include <sstream>

#include "dervane_support.h"

namespace ctest_support {
namespace {

// The lines of text that end with suffix, less the suffix.
std::vector<std::string> lines_ending(const std::string& out, const std::string& suffix) {
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // A line that is nothing but the suffix is passed over, so no empty name comes out.
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(line.substr(0, line.size() - suffix.size()));
    }
    return names;
}

// The names on the screen rows that hold text, Dervane's "NAME  TEXT" rows.
std::vector<std::string> rows_saying(const std::string& out, const std::string& text) {
    std::vector<std::string> names;
    for (const std::string& row : dervane_test::screen_lines(out)) {
        const std::size_t at = row.find(text);
        // text starts with the second of the two blanks behind the name, and at - 1 drops the
        // first: in "A.EXE  Win95.CIH virus " the match is at 6 and the name is the first 5
        // characters.
        if (at != std::string::npos && at > 0) names.push_back(row.substr(0, at - 1));
    }
    return names;
}

// The name on a row of the walk: what stands before its finding, after the
// blanks that pad an overwritten name.
std::string name_on_row(std::string row) {
    const std::size_t finding = row.find("  Win95.CIH virus");
    if (finding != std::string::npos) row.resize(finding);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    // The blanks at the end have to be gone by now, or this search would find them instead of the
    // padding before the name. "OLD     A.EXE" gives "A.EXE", and a row without a double blank is
    // the name as it stands.
    const std::size_t padding = row.rfind("  ");
    return padding == std::string::npos ? row : row.substr(padding + 2);
}

}  // namespace

testsupport::RunResult quarnel(const std::vector<std::string>& args, const std::string& cwd) {
    testsupport::RunOptions options;
    options.args = args;
    options.cwd = cwd;
    options.input_devnull = true;
    return testsupport::run_program(testsupport::quarnel_exe(), options);
}

// Goes through dervane_test's runner, whereas dervane_plain starts the executable directly with
// /dev/null as its input.
testsupport::RunResult dervane(const std::vector<std::string>& args, const std::string& cwd) {
    dervane_test::Run run;
    run.args = args;
    run.cwd = cwd;
    return dervane_test::run_dervane(run);
}

testsupport::RunResult dervane_plain(const std::vector<std::string>& args, const std::string& cwd) {
    testsupport::RunOptions options;
    options.args = args;
    options.cwd = cwd;
    options.input_devnull = true;
    return testsupport::run_program(testsupport::dervane_exe(), options);
}

// Returns one text for each record of the given type. type and expression are pasted into a jq
// program inside single quotes, so neither may contain a single quote, and expression must yield a
// string for the NUL to be appended. An out.json already in dir is overwritten and then removed.
std::vector<std::string> json_fields(const std::string& json, const std::string& dir, const std::string& type,
                                     const std::string& expression) {
    const std::string file = dir + "/out.json";
    testsupport::write_bytes(file, std::vector<std::uint8_t>(json.begin(), json.end()), 0644);
    testsupport::RunOptions options;
    // Each text ends with a NUL: a path may hold a line break.
    options.args = {"-c", "jq -j 'select(.type == \"" + type + "\") | (" + expression + ") + \"\\u0000\"' out.json"};
    options.cwd = dir;
    options.input_devnull = true;
    const testsupport::RunResult r = testsupport::run_program("/bin/sh", options);
    std::remove(file.c_str());
    std::vector<std::string> texts;
    // Splits at the NULs and keeps empty texts: "a", NUL, NUL, "b", NUL gives "a", "" and "b". A
    // last text without its NUL runs to the end of the output.
    for (std::size_t begin = 0, end; begin < r.out.size(); begin = end + 1) {
        end = r.out.find('\0', begin);
        if (end == std::string::npos) end = r.out.size();
        texts.push_back(r.out.substr(begin, end - begin));
    }
    return texts;
}

std::vector<std::string> quarnel_infected(const std::string& out) { return lines_ending(out, " is infected."); }

std::vector<std::string> quarnel_not_cleaned(const std::string& out) {
    return lines_ending(out, " could not be cleaned.");
}

// Rows saying that the virus could not be removed match as well, so the names from
// dervane_not_removed are also in this list.
std::vector<std::string> dervane_infected(const std::string& out) { return rows_saying(out, " Win95.CIH virus "); }

std::vector<std::string> dervane_not_removed(const std::string& out) {
    return rows_saying(out, " Win95.CIH virus could not be removed");
}

std::vector<std::string> dervane_removed(const std::string& out) {
    // "NAME  Win95... Removed successfully", or after /PROMPT's question on
    // the row below the name: "   Disinfect ( Y/N )?Y Win95... Removed successfully".
    std::vector<std::string> names;
    const std::vector<std::string> rows = dervane_test::screen_lines(out);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        const std::size_t at = row.find(" Win95.");
        // The success text is searched from the virus name on, so the same words inside a file
        // name do not count.
        if (at == std::string::npos || at == 0 || row.find(" Virus Removed successfully", at) == std::string::npos)
            continue;
        // A row that starts with the question holds no name, so it is taken from the row above,
        // where name_on_row also cuts off the finding.
        if (row.rfind("   Disinfect ( Y/N )?", 0) != 0) names.push_back(name_on_row(row.substr(0, at)));
        else if (i > 0) names.push_back(name_on_row(rows[i - 1]));
    }
    return names;
}

// Takes the regular files directly in dir and does not go into subfolders. A folder that cannot be
// opened gives an empty map.
std::map<std::string, testsupport::FileState> states(const std::string& dir) {
    std::map<std::string, testsupport::FileState> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_type == DT_REG) out[e->d_name] = testsupport::file_state(dir + "/" + e->d_name);
    }
    ::closedir(d);
    return out;
}

// Returns "" when nothing differs, else one phrase per difference, such as "A.EXE: bytes changed;
// B.EXE was made; ". The access time is compared on request, since merely reading a file can move
// it.
std::string changes(const std::map<std::string, testsupport::FileState>& before,
                    const std::map<std::string, testsupport::FileState>& after, bool check_atime) {
    std::string said;
    for (const auto& [name, was] : before) {
        const auto now = after.find(name);
        if (now == after.end()) {
            said += name + " is gone; ";
            continue;
        }
        const testsupport::FileState& is = now->second;
        if (is.bytes != was.bytes) said += name + ": bytes changed; ";
        if (is.mode != was.mode) said += name + ": mode changed; ";
        if (is.mtime_sec != was.mtime_sec || is.mtime_nsec != was.mtime_nsec) said += name + ": mtime moved; ";
        if (check_atime && (is.atime_sec != was.atime_sec || is.atime_nsec != was.atime_nsec))
            said += name + ": atime moved; ";
    }
    // The first loop walks the names in before, so files that appeared since then need this second
    // pass.
    for (const auto& [name, is] : after)
        if (before.count(name) == 0) said += name + " was made; ";
    return said;
}

// An exit status from 1 to 127 still counts as a normal end, because this asks whether the program
// crashed, not what it found. The sanitizers name themselves in their reports on stderr, which
// gives them away whatever the status.
bool ended_normally(const testsupport::RunResult& r) {
    return r.setup_error.empty() && r.status >= 0 && r.status < 128 && r.err.find("Sanitizer") == std::string::npos;
}

}  // namespace ctest_support
