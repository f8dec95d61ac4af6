// README.md shows sample sessions of the programs on the demo tree. Every
// ```console block there is run here, command by command, in a fresh
// directory, and what a terminal would show of each command's output must be
// the lines that follow the command in the block. A line "[...]" stands for one
// or more lines left out (a screen that the block already showed).
//
// Commands understood: `bin/NAME ARGS...` (NAME one of make_demo_tree,
// quarnel, dervane; arguments split at blanks), optionally after
// `printf 'KEYS' | ` (the keys as standard input; otherwise /dev/null), and
// `rm -rf demo`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/screen.h"
#include "support/temp_files.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

struct Command {
    int line = 0;
    std::string text;
    std::vector<std::string> expected;
};

struct Session {
    int line = 0;
    std::vector<Command> commands;
};

std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

std::vector<Session> read_sessions(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return {};
    }
    std::vector<Session> sessions;
    bool inside = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim_right(line);
        if (!inside) {
            if (line == "```console") {
                inside = true;
                sessions.push_back(Session{number, {}});
            }
            continue;
        }
        if (line == "```") {
            inside = false;
            continue;
        }
        Session& s = sessions.back();
        if (line.rfind("$ ", 0) == 0) {
            s.commands.push_back(Command{number, line.substr(2), {}});
        } else if (s.commands.empty()) {
            error = path + ":" + std::to_string(number) + ": output before the first command";
            return {};
        } else {
            s.commands.back().expected.push_back(line);
        }
    }
    if (inside) error = path + ": a console block is not closed";
    for (Session& s : sessions)
        for (Command& c : s.commands)
            while (!c.expected.empty() && c.expected.back().empty()) c.expected.pop_back();
    return sessions;
}

// Whether the shown lines match the expected ones, "[...]" standing for one or
// more lines.
bool matches(const std::vector<std::string>& expected, std::size_t e, const std::vector<std::string>& shown,
             std::size_t s) {
    if (e == expected.size()) return s == shown.size();
    if (expected[e] == "[...]") {
        for (std::size_t skip = 1; s + skip <= shown.size(); ++skip)
            if (matches(expected, e + 1, shown, s + skip)) return true;
        return false;
    }
    return s < shown.size() && expected[e] == shown[s] && matches(expected, e + 1, shown, s + 1);
}

std::string program_path(const std::string& name) {
    if (name == "quarnel") return testsupport::quarnel_exe();
    if (name == "dervane") return testsupport::dervane_exe();
    if (name == "make_demo_tree") return CIH_MAKE_DEMO_TREE_EXE;
    return {};
}

// Runs one command in `dir`; the lines a terminal of 80 columns shows, or a
// failure text in `error`.
std::vector<std::string> run(const std::string& command, const std::string& dir, std::string& error) {
    if (command == "rm -rf demo") {
        std::filesystem::remove_all(dir + "/demo");
        return {};
    }
    // [printf 'KEYS' | ]bin/NAME ARGS...
    std::string rest = command;
    RunOptions options;
    const std::string keys_start = "printf '";
    if (rest.rfind(keys_start, 0) == 0) {
        const std::size_t close = rest.find('\'', keys_start.size());
        if (close == std::string::npos || rest.compare(close, 4, "' | ") != 0) {
            error = "a printf this test does not run";
            return {};
        }
        options.input = rest.substr(keys_start.size(), close - keys_start.size());
        if (options.input.find_first_of("\\%") != std::string::npos) {
            error = "printf keys with escapes or formats";
            return {};
        }
        rest = rest.substr(close + 4);
    }
    std::istringstream words(rest);
    std::string program;
    words >> program;
    if (program.rfind("bin/", 0) != 0) {
        error = "a command this test does not run";
        return {};
    }
    const std::string exe = program_path(program.substr(4));
    if (exe.empty()) {
        error = "no such program: " + program;
        return {};
    }
    for (std::string word; words >> word;) options.args.push_back(word);
    options.cwd = dir;
    options.input_devnull = options.input.empty();
    options.merge_stderr = true;
    const RunResult result = testsupport::run_program(exe, options);
    if (!result.setup_error.empty()) {
        error = result.setup_error;
        return {};
    }
    // The terminal driver turns each line feed into carriage return and line
    // feed on the way to the screen.
    std::string on_the_way;
    for (char c : result.out) {
        if (c == '\n') on_the_way += '\r';
        on_the_way += c;
    }
    testsupport::Screen screen(80, 10000);
    screen.feed(on_the_way);
    return screen.lines();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

TEST(ReadmeSessions, EverySampleIsWhatTheProgramsShowOnTheDemoTree) {
    std::string error;
    const std::vector<Session> sessions = read_sessions(CIH_README, error);
    ASSERT_EQ(error, "");
    bool shows_quarnel = false, shows_dervane = false;
    for (const Session& session : sessions) {
        testsupport::TempDir dir;
        for (const Command& command : session.commands) {
            std::vector<std::string> shown = run(command.text, dir.path(), error);
            ASSERT_EQ(error, "") << "README.md:" << command.line << ": " << command.text;
            if (command.text.find("bin/make_demo_tree") != std::string::npos &&
                joined(shown).find("(mingw-built programs)") == std::string::npos)
                GTEST_SKIP() << "the demo tree is made of synthetic images here (no mingw cross compiler)";
            shows_quarnel = shows_quarnel || command.text.find("bin/quarnel") != std::string::npos;
            shows_dervane = shows_dervane || command.text.find("bin/dervane") != std::string::npos;
            EXPECT_TRUE(matches(command.expected, 0, shown, 0))
                << "README.md:" << command.line << ": `" << command.text << "` shows:\n"
                << joined(shown) << "README.md has:\n"
                << joined(command.expected);
        }
    }
    EXPECT_TRUE(shows_quarnel) << "README.md has no console session of quarnel";
    EXPECT_TRUE(shows_dervane) << "README.md has no console session of dervane";
}

TEST(ReadmeSessions, AnElisionStandsForOneOrMoreLines) {
    const std::vector<std::string> shown{"a", "b", "c", "d"};
    struct Case {
        std::vector<std::string> expected;
        bool match;
    };
    const Case cases[] = {
        {{"a", "b", "c", "d"}, true},  {{"a", "[...]", "d"}, true}, {{"[...]"}, true},
        {{"a", "[...]", "c", "d"}, true}, {{"a", "b", "[...]", "c", "d"}, false},
        {{"a", "b", "c"}, false},     {{"a", "[...]", "b", "d"}, false}, {{"a", "b", "c", "d", "[...]"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(matches(c.expected, 0, shown, 0), c.match) << joined(c.expected);
}

}  // namespace
