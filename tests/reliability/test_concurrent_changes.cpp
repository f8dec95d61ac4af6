// A file cut short by another program while it is being cleaned: the program
// is caught in a slowed call of the seam (the first write of the cleaning,
// which the seam asks after the write's own length check, right before the
// bytes move; or the length check just before the sync), the test truncates
// the file, and the cleaning must then be said as failed, the file must not
// grow back (nor the program die of the SIGBUS a store into a page the file no
// longer has raises), and the old bytes must be back wherever the file still
// has them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <tuple>

#include "harness.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::file_state;

constexpr unsigned delay_ms = 600;

const Infected& fixture() {
    static const Infected f = infected_sample("sections", 2, 0);
    return f;
}

// first_write and length_check cut the file past the header area, before the
// fragments; the others cut it inside the range the first write covers (the
// header area, Quarnel's only write; Dervane's first fragment) or at the
// start of the page that range begins in (the store then faults).
enum class Moment { first_write, length_check, inside_first_write, at_page_of_first_write };

const char* moment_name(Moment m) {
    switch (m) {
    case Moment::first_write: return "_first_write";
    case Moment::length_check: return "_length_check";
    case Moment::inside_first_write: return "_inside_first_write";
    case Moment::at_page_of_first_write: return "_at_page_of_first_write";
    }
    return "";
}

// Where the file is cut: within the range of the first write of the cleaning,
// or (for the first two moments) past the header area, before the fragments.
off_t cut_for(Program p, Moment moment) {
    const Infected& f = fixture();
    const std::uint32_t fragment = f.layout.fragment_begin.at(0);
    if (moment == Moment::first_write || moment == Moment::length_check) return 2000;
    if (p == Program::quarnel) return moment == Moment::inside_first_write ? static_cast<off_t>(f.layout.pe_offset) + 64 : 0;
    if (moment == Moment::inside_first_write) return static_cast<off_t>(fragment) + 8;
    return static_cast<off_t>(fragment / 4096 * 4096);
}

// The seam call to slow: the first write, or the last call of the length
// check, counted in a run without a fault.
std::string slowed_call(Program p, Moment moment, const std::string& dir, const std::string& file) {
    if (moment != Moment::length_check) return "write:1";
    plant(file, fixture().infected, 0644);
    testsupport::TempDir tmp;
    const std::string counts = tmp / "counts";
    Launch launch = cleaning_run(p, seam_exe(p), dir);
    launch.env = {{"FAULT_COUNTS", counts}};
    Watched w(launch);
    w.wait();
    // Dervane tells the length of its open file; Quarnel seeks to the end of its stream.
    const std::string op = p == Program::dervane ? "tell" : "seek";
    return op + ":" + std::to_string(read_counts(counts)[op]);
}

class CutShort : public ::testing::TestWithParam<std::tuple<Program, Moment>> {};

TEST_P(CutShort, IsSaidAsFailedAndTheFileDoesNotGrowBack) {
    const auto [program, moment] = GetParam();
    const Infected& f = fixture();
    testsupport::TempDir tmp;
    const std::string dir = tmp / "tree";
    testsupport::make_dirs(dir);
    const std::string file = dir + "/PROGRAM.EXE";
    const std::string call = slowed_call(program, moment, dir, file);

    const off_t cut = cut_for(program, moment);
    ASSERT_LT(static_cast<std::size_t>(cut), f.infected.size());
    if (moment == Moment::first_write || moment == Moment::length_check) {
        // Past the header area (the first section's raw data begins at 0x400),
        // before the fragments.
        ASSERT_LT(static_cast<std::size_t>(cut), f.layout.fragment_begin.at(0));
    }
    if (moment == Moment::at_page_of_first_write && program == Program::dervane) {
        ASSERT_GE(cut, 4096) << "the first fragment lies in the file's first page";
    }
    plant(file, f.infected, 0644);
    Launch launch = cleaning_run(program, seam_exe(program), dir);
    launch.env = {{"FAULT_PLAN", call + ":delay:" + std::to_string(delay_ms)}};
    Watched w(launch);
    ASSERT_TRUE(w.wait_until_delayed()) << call << "\n" << w.out();
    ASSERT_EQ(::truncate(file.c_str(), cut), 0);
    w.wait();
    SCOPED_TRACE(std::string(program_name(program)) + " slowed at " + call + "\n" + w.out());

    EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program)) << w.status_text();
    const FileReport report = report_for(program, w.out(), file);
    EXPECT_TRUE(report.infected);
    EXPECT_FALSE(report.removed) << "reported as cleaned";
    EXPECT_TRUE(report.not_removed) << "the failure is not said";
    const Bytes after = file_state(file).bytes;
    EXPECT_EQ(after.size(), static_cast<std::size_t>(cut)) << "the file grew back";
    const Bytes kept(f.infected.begin(), f.infected.begin() + cut);
    EXPECT_EQ(first_difference(after, kept), "") << "the old bytes are not back where the file still has them";
}

INSTANTIATE_TEST_SUITE_P(Programs, CutShort,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(Moment::first_write, Moment::length_check,
                                                              Moment::inside_first_write,
                                                              Moment::at_page_of_first_write)),
                         [](const auto& param_info) {
                             return std::string(program_name(std::get<0>(param_info.param))) +
                                    moment_name(std::get<1>(param_info.param));
                         });

}  // namespace
}  // namespace reliability
