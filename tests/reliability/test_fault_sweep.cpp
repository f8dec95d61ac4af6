// The fault sweep: a cleaning run of each program over a small tree of
// infected copies of the real mingw programs, first counted through the seam,
// then repeated once for every platform call with that one call failing (and
// every read and write moving fewer bytes than asked, and every write failing
// from there on). After each run every file is whole: byte for byte the
// infected input or the correctly cleaned program, never anything between;
// its mode is as it was (and for Dervane both times); the report and the
// counts say what happened to it; and the fault of one file does not keep the
// walk from the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <tuple>

#include "container_trees.h"
#include "harness.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::FileState;
using testsupport::file_state;
using testsupport::same_times;

const std::vector<Infected>& all_fixtures() {
    static const std::vector<Infected> list = sweep_fixtures();
    return list;
}
constexpr int fixture_slots = 8;  // as many as sweep_fixtures asks for

// Two infected files, one below the other, so that the sweep also fails the
// calls of the walk between them. Dervane's first file is read-only.
struct Tree {
    testsupport::TempDir tmp;
    std::string dir = tmp / "tree";
    std::vector<std::string> files;
    std::vector<unsigned> modes;
    const Infected& fixture;

    Tree(Program p, const Infected& f) : fixture(f) {
        testsupport::make_dirs(dir + "/sub");
        files = {dir + "/A.EXE", dir + "/sub/B.EXE"};
        modes = {p == Program::dervane ? 0454u : 0640u, 0640u};
    }
    void plant_all() const {
        for (std::size_t i = 0; i < files.size(); ++i) plant(files[i], fixture.infected, modes[i]);
    }
};

struct Sweep {
    Program program;
    const Tree& tree;
    const Bytes& cleaned;
    FileState planted[2];
    std::string baseline_said[2];  // what the run without a fault says about each file
    unsigned runs = 0;

    Sweep(Program p, const Tree& t)
        : program(p), tree(t), cleaned(p == Program::quarnel ? t.fixture.quarnel_cleaned : t.fixture.clean) {
        t.plant_all();
        for (std::size_t i = 0; i < 2; ++i) planted[i] = file_state(t.files[i]);
    }

    Whole whole(const FileState& s) const {
        if (s.bytes == tree.fixture.infected) return Whole::infected;
        if (s.bytes == cleaned) return Whole::cleaned;
        return Whole::neither;
    }

    // One run with the plan; checks everything and gives the call counts.
    // `single` is true when exactly one call fails, so that putting old bytes
    // back cannot fail too.
    std::map<std::string, std::uint64_t> run(const std::string& plan, const std::string& op, bool single) {
        ++runs;
        tree.plant_all();
        const std::string counts_file = tree.tmp / "counts";
        std::remove(counts_file.c_str());
        Launch launch = cleaning_run(program, seam_exe(program), tree.dir);
        launch.env = {{"FAULT_COUNTS", counts_file}};
        if (!plan.empty()) launch.env.emplace_back("FAULT_PLAN", plan);
        Watched w(launch);
        w.wait();

        std::ostringstream where;
        where << program_name(program) << " on " << tree.fixture.label << " with FAULT_PLAN=\""
              << plan << "\"\n--- stdout ---\n"
              << w.out() << "\n--- stderr ---\n"
              << w.err();
        SCOPED_TRACE(where.str());

        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program)) << w.status_text();

        unsigned left_infected = 0, cleaned_files = 0, reported_infected = 0;  // cleaned: as reported
        bool any_shown = false;
        for (std::size_t i = 0; i < tree.files.size(); ++i) {
            const std::string& path = tree.files[i];
            const FileState after = file_state(path);
            const FileReport report = report_for(program, w.out(), path);
            any_shown = any_shown || report.shown;
            reported_infected += report.infected ? 1 : 0;
            const Whole state = whole(after);
            SCOPED_TRACE(path + ": " + describe(after));
            expect_whole_and_said(program, state, report, single);
            // A read that failed leaves no file unexamined without a word.
            if (op == "read" && single) {
                EXPECT_TRUE(report.infected || said_unreadable(w.out(), path))
                    << "a read failed and the file was neither found nor said unreadable";
            }
            cleaned_files += report.removed ? 1 : 0;
            if (state == Whole::infected) ++left_infected;
            if (plan.empty()) baseline_said[i] = report.said;
            const bool mode_kept = after.mode == planted[i].mode;
            // Quarnel keeps no times. A file whose times could not be read is
            // only read, so only its access time may move.
            const bool times_kept =
                program == Program::quarnel || same_times(after, planted[i]) ||
                (op == "get_time" && after.mtime_sec == planted[i].mtime_sec &&
                 after.mtime_nsec == planted[i].mtime_nsec);
            if (single) {
                EXPECT_TRUE(mode_kept) << "the mode was not put back";
                EXPECT_TRUE(times_kept) << "the times were not put back (planted " << describe(planted[i]) << ")";
            } else if (!mode_kept || !times_kept) {
                // Putting them back failed every time: the report must say more than it does otherwise.
                EXPECT_NE(report.said, baseline_said[i])
                    << "mode or times not put back, and nothing said (planted " << describe(planted[i]) << ")";
            }
        }
        if (program == Program::quarnel) {
            const QuarnelCounts c = quarnel_counts(w.out());
            EXPECT_TRUE(c.found) << "no closing counts";
            EXPECT_EQ(c.cleaned, cleaned_files);
            EXPECT_EQ(c.infected, reported_infected);
            EXPECT_LE(c.processed, tree.files.size());
        } else {
            const DervaneCounts c = dervane_counts(w.out());
            EXPECT_TRUE(c.found) << "no totals";
            EXPECT_TRUE(c.cleaned_line);
            EXPECT_EQ(c.cleaned, cleaned_files);
            EXPECT_EQ(c.infected, reported_infected);
            EXPECT_LE(c.scanned, tree.files.size());
        }
        // A failed call of one file never costs the other one its cleaning;
        // only a failed directory search may end the walk early (or a failure
        // before the walk reached any file).
        if (single && op != "find_first" && op != "find_next" && any_shown) {
            EXPECT_LE(left_infected, 1u) << "the fault of one file kept another from being cleaned";
        }
        return read_counts(counts_file);
    }
};

class FaultSweep : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(FaultSweep, EveryCallFailingLeavesEachFileWholeAndSaid) {
    const auto [program, slot] = GetParam();
    if (static_cast<std::size_t>(slot) >= all_fixtures().size()) GTEST_SKIP() << "the mingw hosts are missing";
    const Infected& fixture = all_fixtures()[static_cast<std::size_t>(slot)];
    Tree tree(program, fixture);
    Sweep sweep(program, tree);

    // Without a fault both files are cleaned.
    const auto counts = sweep.run("", "", true);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the run without a fault already fails";
    ASSERT_FALSE(counts.empty()) << "the seam build wrote no call counts";

    const SweepTally tally = sweep_each_call(counts, [&](const std::string& plan, const std::string& op, bool single) {
        sweep.run(plan, op, single);
        return !HasFailure();
    });
    std::cout << "[ sweep    ] " << program_name(program) << " " << fixture.label << ": " << tally.failed
              << " calls failed, " << tally.shortened << " shortened, " << tally.failing_on
              << " writes failing from there on (" << sweep.runs << " runs)\n";
}

std::string sweep_name(const ::testing::TestParamInfo<std::tuple<Program, int>>& info) {
    const auto [program, slot] = info.param;
    std::string label = static_cast<std::size_t>(slot) < all_fixtures().size()
                            ? all_fixtures()[static_cast<std::size_t>(slot)].label
                            : "slot" + std::to_string(slot);
    return std::string(program_name(program)) + "_" + label;
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultSweep,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Range(0, fixture_slots)),
                         sweep_name);

// A detecting run opens files for reading only: whatever call fails, no file
// changes in any way, not even in its change time.
TEST_P(FaultSweep, DetectingRunsChangeNothingWhateverFails) {
    const auto [program, slot] = GetParam();
    if (static_cast<std::size_t>(slot) >= all_fixtures().size()) GTEST_SKIP() << "the mingw hosts are missing";
    const Tree tree(program, all_fixtures()[static_cast<std::size_t>(slot)]);
    auto run = [&](const std::string& plan) {
        tree.plant_all();
        std::vector<FileState> before;
        for (const std::string& f : tree.files) before.push_back(file_state(f));
        const std::string counts_file = tree.tmp / "counts";
        Launch launch = detecting_run(program, seam_exe(program), tree.dir);
        launch.env = {{"FAULT_COUNTS", counts_file}};
        if (!plan.empty()) launch.env.emplace_back("FAULT_PLAN", plan);
        Watched w(launch);
        w.wait();
        SCOPED_TRACE("FAULT_PLAN=\"" + plan + "\"\n" + w.out() + w.err());
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(program)) << w.status_text();
        for (std::size_t i = 0; i < tree.files.size(); ++i) {
            const FileState after = file_state(tree.files[i]);
            EXPECT_EQ(first_difference(after.bytes, before[i].bytes), "") << tree.files[i];
            EXPECT_EQ(after.mode, before[i].mode) << tree.files[i];
            EXPECT_TRUE(same_times(after, before[i]) && after.ctime_sec == before[i].ctime_sec &&
                        after.ctime_nsec == before[i].ctime_nsec)
                << tree.files[i] << " was touched: " << describe(after) << " against " << describe(before[i]);
        }
        return read_counts(counts_file);
    };
    const auto counts = run("");
    ASSERT_FALSE(HasFailure());
    for (const std::string& op : seam_ops()) {
        const auto it = counts.find(op);
        const std::uint64_t n = it == counts.end() ? 0 : it->second;
        for (std::uint64_t k = 1; k <= n && !HasFailure(); ++k) run(op + ":" + std::to_string(k) + ":fail");
    }
}

// Attributes and times that cannot be set however often Dervane tries leave
// the file as the cleaning made it: its line must say so. (Quarnel changes no
// mode and keeps no times.)
class RestoreSweep : public ::testing::TestWithParam<int> {};

TEST_P(RestoreSweep, FailedRestoreOfModeOrTimesIsSaid) {
    const int slot = GetParam();
    const Program program = Program::dervane;
    if (static_cast<std::size_t>(slot) >= all_fixtures().size()) GTEST_SKIP() << "the mingw hosts are missing";
    Tree tree(program, all_fixtures()[static_cast<std::size_t>(slot)]);
    Sweep sweep(program, tree);
    const auto counts = sweep.run("", "", true);
    ASSERT_FALSE(HasFailure()) << "the run without a fault already fails";
    for (const std::string op : {"set_attributes", "set_time"}) {
        const auto it = counts.find(op);
        const std::uint64_t n = it == counts.end() ? 0 : it->second;
        for (std::uint64_t k = 1; k <= n && !HasFailure(); ++k) {
            sweep.run(op + ":" + std::to_string(k) + ":fail:repeat", op, false);
        }
    }
}

// ---- every read failing, on the host and inside containers -------------------------------------------
//
// A read that fails (or moves fewer bytes than the file holds there) never
// makes a file "not infected": at every read of a detecting run, each of the
// two infected files is either found, or an error is said of it or of the
// folder or container it lies in, in the text and in JSON, and the JSON run
// then ends with 2. At --jobs=1 and with workers, whose unread files the
// walk's thread reads again or says.

// zip_names and lha_names: archives whose names go beyond ASCII, UTF-8
// (flagged so, entry by entry, as 7-Zip and Python write them) and the bytes
// of DOS code pages (CP437 in a ZIP, Latin-1 in an LHA archive as LHA wrote
// it on MS-DOS): each file is found under the name whose bytes the archive
// holds, or said unreadable.
enum class Where { host, fat_image, zip, zip_names, lha_names };

struct ReadCase {
    Program program;
    Where where;
    int jobs;
};

std::string where_name(Where w) {
    switch (w) {
    case Where::host: return "host";
    case Where::fat_image: return "fat_image";
    case Where::zip: return "zip";
    case Where::zip_names: return "zip_names";
    case Where::lha_names: return "lha_names";
    }
    return "";
}

bool has(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool names_it_or_holds_it(const std::string& said, const std::string& file) {
    if (said.empty() || said.size() > file.size() || file.compare(0, said.size(), said) != 0) return false;
    return said.size() == file.size() || file[said.size()] == '/' || file[said.size()] == '!';
}

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << program_name(c.program) << " " << where_name(c.where) << " --jobs=" << c.jobs;
}

class ReadSweep : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSweep, AFailedReadIsNeverANotInfectedFile) {
    const ReadCase c = GetParam();
    if (c.where == Where::fat_image) CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy");
    const Bytes sick = infected_sample("console", 1, 0).infected;
    // Files that end before a PE file's headers would: not infected, and no error.
    const Bytes short_program = {'M', 'Z', 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes empty;
    testsupport::TempDir t;
    std::string typed;
    std::vector<std::string> files;
    switch (c.where) {
    case Where::host:
        testsupport::make_dirs(t / "tree/sub");
        plant(t / "tree/A.EXE", sick, 0644);
        plant(t / "tree/sub/B.EXE", sick, 0644);
        plant(t / "tree/SHORT.EXE", short_program, 0644);
        plant(t / "tree/sub/EMPTY.EXE", empty, 0644);
        typed = "tree";
        files = {"tree/A.EXE", "tree/sub/B.EXE"};
        break;
    case Where::fat_image: {
        const std::string image = testsupport::make_fat_image(
            t.path(), 12,
            {testsupport::image_file("A.EXE", sick), testsupport::image_file("SHORT.EXE", short_program),
             testsupport::image_folder("SUB"), testsupport::image_file("SUB/B.EXE", sick),
             testsupport::image_file("SUB/EMPTY.EXE", empty)});
        typed = image.substr(image.rfind('/') + 1);
        files = {typed + "!/A.EXE", typed + "!/SUB/B.EXE"};
        break;
    }
    case Where::zip:
        testsupport::write_bytes(t / "t.zip", containers::stored_zip(
                                                   {{"A.EXE", sick}, {"SHORT.EXE", short_program}, {"SUB/B.EXE", sick}, {"SUB/EMPTY.EXE", empty}}), 0644);
        typed = "t.zip";
        files = {"t.zip!/A.EXE", "t.zip!/SUB/B.EXE"};
        break;
    case Where::zip_names: {
        const std::string utf8 = "Gr\xC3\xB6\xC3\x9F" "e.exe", utf8_dir = "\xE6\x97\xA5\xE6\x9C\xAC/IN.EXE",
                          cp437 = "Gr\x94\xE1" "e.exe";
        testsupport::write_bytes(t / "t.zip", containers::stored_zip_each({{utf8, sick, 0x800},
                                                                           {cp437, sick, 0},
                                                                           {"SHORT.EXE", short_program, 0},
                                                                           {utf8_dir, sick, 0x800}}), 0644);
        typed = "t.zip";
        files = {"t.zip!/" + utf8, "t.zip!/" + cp437, "t.zip!/" + utf8_dir};
        break;
    }
    case Where::lha_names: {
        const std::string latin1 = "Gr\xF6\xDF" "e.exe";
        testsupport::write_bytes(t / "t.lzh", containers::stored_lha({{"A.EXE", sick}, {latin1, sick},
                                                                      {"SHORT.EXE", short_program}}), 0644);
        typed = "t.lzh";
        files = {"t.lzh!/A.EXE", "t.lzh!/" + latin1};
        break;
    }
    }
    const std::string jobs = "--jobs=" + std::to_string(c.jobs);
    const auto launch = [&](bool json, const std::string& plan, const std::string& counts) {
        Launch l;
        l.exe = seam_exe(c.program);
        l.cwd = t.path();
        if (c.program == Program::quarnel) l.args = {jobs, "-s", "-a", typed};
        else l.args = {jobs, typed}, l.input = std::string("x");
        if (json) l.args.insert(l.args.begin(), "--json");
        if (!counts.empty()) l.env.emplace_back("FAULT_COUNTS", counts);
        if (!plan.empty()) l.env.emplace_back("FAULT_PLAN", plan);
        return l;
    };
    const std::string counts_file = t / "counts";
    {
        Watched w(launch(true, "", counts_file));
        w.wait();
        for (const std::string& f : files) ASSERT_TRUE(has(testsupport::exact_paths(w.out(), "infected"), f)) << w.out();
        ASSERT_NE(w.out().find("\"errors\":0,\"status\":1}"), std::string::npos) << "a short file is no error\n" << w.out();
    }
    const auto counts = read_counts(counts_file);
    const std::uint64_t reads = counts.count("read") != 0 ? counts.at("read") : 0;
    ASSERT_GT(reads, 0u);
    unsigned said_unread = 0;
    for (std::uint64_t k = 1; k <= reads && !HasFailure(); ++k) {
        // Once, shortened once, and failing from there on (a disk gone bad).
        for (const char* mode : {"fail", "short", "fail:repeat"}) {
            const std::string plan = "read:" + std::to_string(k) + ":" + mode;
            Watched j(launch(true, plan, ""));
            j.wait();
            Watched x(launch(false, plan, ""));
            x.wait();
            SCOPED_TRACE(plan + "\n--- json ---\n" + j.out() + "--- text ---\n" + x.out() + x.err());
            ASSERT_TRUE(j.exited_normally() && x.exited_normally());
            const std::vector<std::string> errors = testsupport::exact_paths(j.out(), "error");
            const std::vector<std::string> infected = testsupport::exact_paths(j.out(), "infected");
            for (const std::string& f : files) {
                const bool found = has(infected, f);
                const bool said = std::any_of(errors.begin(), errors.end(),
                                              [&](const std::string& e) { return names_it_or_holds_it(e, f); });
                EXPECT_TRUE(found || said) << f << " is neither found nor said unreadable (JSON)";
                // The text says the same: found, or "Cannot read ..." of it or of what holds it.
                const bool text_found = report_for(c.program, x.out(), f).infected;
                bool text_said = false;
                for (std::size_t b = 0, e; b < x.out().size() && !text_said; b = e + 1) {
                    e = x.out().find('\n', b);
                    if (e == std::string::npos) e = x.out().size();
                    const std::string line = x.out().substr(b, e - b);
                    if (line.find("Cannot ") == std::string::npos) continue;
                    for (std::size_t cut = 1; cut <= f.size() && !text_said; ++cut)
                        text_said = names_it_or_holds_it(f.substr(0, cut), f) && line.find(f.substr(0, cut)) != std::string::npos;
                }
                EXPECT_TRUE(text_found || text_said) << f << " is neither found nor said unreadable (text)";
                said_unread += said ? 1 : 0;
            }
            EXPECT_NE(j.out().find(errors.empty() ? "\"status\":1}" : "\"status\":2}"), std::string::npos)
                << "the status does not say what happened";
            EXPECT_EQ(j.exit_code(), errors.empty() ? 1 : 2);
        }
    }
    std::cout << "[ reads    ] " << program_name(c.program) << " " << where_name(c.where) << " --jobs=" << c.jobs << ": "
              << reads << " reads, each failed, shortened and failing on; " << said_unread << " times a file was said unread\n";
}

std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> out;
    for (const Program p : {Program::quarnel, Program::dervane})
        for (const Where w : {Where::host, Where::fat_image, Where::zip, Where::zip_names, Where::lha_names})
            for (const int jobs : {1, 4}) out.push_back({p, w, jobs});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, ReadSweep, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& p) {
                             return std::string(program_name(p.param.program)) + "_" + where_name(p.param.where) +
                                    "_jobs" + std::to_string(p.param.jobs);
                         });

INSTANTIATE_TEST_SUITE_P(Dervane, RestoreSweep, ::testing::Range(0, fixture_slots),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return static_cast<std::size_t>(p.param) < all_fixtures().size()
                                        ? all_fixtures()[static_cast<std::size_t>(p.param)].label
                                        : "slot" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace reliability
