// A program started with standard input, output or error closed (as
// "quarnel -s -c DIR >&-" does). Without care the next file the program opens
// takes the closed number, and the report goes into a program being cleaned
// once the output buffer is written out. Each run cleans a folder of a few
// hundred small infected files below the folder named, so that the listing
// of the one is closed while the files of the other are cleaned, and their
// report fills Quarnel's 64 KiB buffer: every file ends cleaned exactly or
// untouched, and the exit status is that of the same run with the descriptor
// open on /dev/null.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;

constexpr int file_count = 300;
constexpr std::size_t buffer_size = 64 * 1024;

const Infected& sample() {
    static const Infected f = *infected_synthetic(3, 1, 0);
    return f;
}

const Bytes& cleaned_for(Program p) { return p == Program::quarnel ? sample().quarnel_cleaned : sample().clean; }

// Quarnel reports a file it cleans in three lines: the progress line and "is
// infected." while the file is open, "Virus removed" once it is closed. The
// buffer is first written out by the line that does not fit in it; the names
// are given the length that makes that one of the first two, so that the
// report would go into the file open at the time if that file had taken the
// descriptor of standard output.
std::size_t name_padding(const std::string& folder) {
    for (std::size_t pad = 0;; ++pad) {
        const std::size_t length = (folder + "/P1000" + std::string(pad, 'x') + ".EXE").size();
        const std::size_t progress = 10 + std::max<std::size_t>(length, 70);
        const std::size_t infected = 81 + length + 14, removed = 81 + 19 + length + 2;
        const std::size_t at = buffer_size % (progress + infected + removed);
        if (at >= 10 && at + 10 < progress + infected) return pad;
    }
}

std::vector<std::string> plant_tree(const std::string& tree) {
    const std::string folder = tree + "/D";
    testsupport::make_dirs(folder);
    const std::string pad(name_padding(folder), 'x');
    std::vector<std::string> files;
    for (int f = 0; f < file_count; ++f) {
        files.push_back(folder + "/P" + std::to_string(1000 + f) + pad + ".EXE");
        plant(files.back(), sample().infected, 0644);
    }
    return files;
}

struct Case {
    Program program;
    int closed;  // the descriptor closed before the program starts
    int status;  // how the run ends
    bool all_cleaned;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << program_name(c.program) << " with descriptor " << c.closed << " closed";
}

class ClosedDescriptor : public ::testing::TestWithParam<Case> {};

TEST_P(ClosedDescriptor, NoFileTakesItsPlace) {
    const Case& c = GetParam();
    testsupport::TempDir tmp;
    const std::vector<std::string> files = plant_tree(tmp / "tree");
    Launch launch = cleaning_run(c.program, plain_exe(c.program), tmp / "tree");
    const int closed = c.closed;
    launch.in_child = [closed] { return ::close(closed) == 0; };
    Watched w(launch);
    w.wait();
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == c.status) << w.status_text() << w.out() << w.err();
    std::size_t cleaned = 0;
    for (const std::string& path : files) {
        const Bytes now = file_state(path).bytes;
        if (now == cleaned_for(c.program)) {
            ++cleaned;
            continue;
        }
        EXPECT_EQ(first_difference(now, sample().infected), "") << path << " is neither cleaned nor untouched";
    }
    if (c.all_cleaned) {
        EXPECT_EQ(cleaned, files.size());
    }
}

// Output that cannot be written (descriptor 1 is /dev/null opened for reading)
// ends either run with 2 once the report of the first cleaning is written out.
INSTANTIATE_TEST_SUITE_P(Programs, ClosedDescriptor,
                         ::testing::Values(Case{.program = Program::quarnel, .closed = 0, .status = 0,
                                                .all_cleaned = true},
                                           Case{.program = Program::quarnel, .closed = 1, .status = 2,
                                                .all_cleaned = false},
                                           Case{.program = Program::quarnel, .closed = 2, .status = 0,
                                                .all_cleaned = true},
                                           Case{.program = Program::dervane, .closed = 0, .status = 1,
                                                .all_cleaned = true},
                                           Case{.program = Program::dervane, .closed = 1, .status = 2,
                                                .all_cleaned = false},
                                           Case{.program = Program::dervane, .closed = 2, .status = 1,
                                                .all_cleaned = true}));

// When /dev/null cannot be opened in its place the program does not start its
// work: it ends at once with status 2 and touches nothing.
class NoDevNull : public ::testing::TestWithParam<Program> {};

TEST_P(NoDevNull, EndsWithStatus2) {
    testsupport::TempDir tmp;
    testsupport::make_dirs(tmp / "tree");
    plant(tmp / "tree/X.EXE", sample().infected, 0644);
    const FileState before = file_state(tmp / "tree/X.EXE");
    Launch launch = cleaning_run(GetParam(), seam_exe(GetParam()), tmp / "tree");
    launch.env = {{"FAULT_PLAN", "open:1:fail"}};
    launch.in_child = [] { return ::close(0) == 0; };
    Watched w(launch);
    w.wait();
    EXPECT_TRUE(w.exited_normally() && w.exit_code() == 2) << w.status_text();
    EXPECT_EQ(w.out(), "");
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(file_state(tmp / "tree/X.EXE"), before);
}

INSTANTIATE_TEST_SUITE_P(Programs, NoDevNull, ::testing::Values(Program::quarnel, Program::dervane));

}  // namespace
}  // namespace reliability
