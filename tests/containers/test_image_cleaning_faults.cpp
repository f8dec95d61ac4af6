// Faults and crashes during a cleaning inside a raw FAT image, as the host's
// sweep and crash tests do them over host files: each program cleans two
// infected programs inside a floppy image (one of them in pieces, one in a
// folder), first counted through the seam, then once for every call with
// that one call failing (reads and writes also moving fewer bytes than asked,
// writes also failing from there on), and once killed before each write and
// each sync. Each file inside, as mcopy copies it out, is then the infected
// input or the cleaned program (after a kill, or still infected so that a
// rerun cleans it), the report says what happened to it, and not one byte of
// the image outside the two files has changed. A third image is damaged as
// old disks were: an infected program cross-linked with a clean file, one
// whose chain loops, one whose chain points past the last cluster and one
// whose chain ends early, beside an intact infected program. The damaged
// files are refused or said unreadable at every point, and never written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cleaning_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
using reliability::Program;
using testsupport::image_file;

const reliability::Infected& sample() {
    static const reliability::Infected s = reliability::infected_sample("sections", 2, 0);
    return s;
}
// Its PE headers low enough (at 0x40) that the entry point and what a
// cleaning run again reads of the entry code lie in the first 512 bytes.
const reliability::Infected& low_sample() {
    static const reliability::Infected s = *reliability::infected_synthetic(1, 0, 0, 0x40);
    return s;
}

constexpr unsigned image_mode = 0640;

using reliability::Whole;

// Where the header areas of the files lie: each in one run of clusters, or
// split over clusters that do not adjoin (copied onto a FAT that deletions
// left with holes of one cluster); or files whose chains are damaged.
enum class Layout { whole_areas, split_areas, damaged_chains };

struct Inside {
    std::string path;
    const reliability::Infected* fixture = nullptr;
    // Cleaned in place by this program; else refused (the split header
    // area), left infected.
    bool cleaned_here = true;
    std::vector<std::uint32_t> clusters;  // as the file had them before any damage
    // Its chain damaged (or shared with another file): never written, its
    // bytes are judged as a part of the image, not copied out.
    bool damaged = false;
};

// A FAT12 floppy image. Whole areas: A.EXE in pieces (in the hole a deleted
// file left, and on past the next file) and SUB/B.EXE; Dervane's A.EXE is
// read-only. Split areas: every cluster of LOW.EXE and the first two of
// A.EXE apart, C.EXE after them in one run. LOW.EXE's area is split after
// what a rerun needs, so that Quarnel writes its tail first and then the
// rest; A.EXE's (and for Dervane, whose area runs from the entry point to
// the end, both) are split inside that stretch and refused. Damaged chains:
// A.EXE intact; X.EXE's first cluster is also the second of the clean Y.BIN
// (Y.BIN's chain leads into X.EXE's, in both FATs); LOOP.EXE's second
// cluster leads back to its first, PAST.EXE's first to a cluster past the
// last one, and SHORT.EXE's first cluster is its last.
struct ImageRun {
    Program program;
    Layout layout;
    testsupport::TempDir tmp;
    ctest_support::FatVolume volume;
    std::string typed;  // the image's name, as the programs are given it
    std::vector<Inside> files;
    Bytes pristine;
    Bytes want;  // the image once both files are cleaned

    ImageRun(Program p, Layout l = Layout::whole_areas) : program(p), layout(l) {
        if (layout == Layout::whole_areas) {
            volume.image = testsupport::make_fat_image(
                tmp.path(), 12,
                {testsupport::image_folder("SUB"), image_file("FILL1.BIN", Bytes(3000, 0x11)),
                 image_file("FILL2.BIN", Bytes(2048, 0x22)), image_file("FILL3.BIN", Bytes(5000, 0x33)),
                 testsupport::image_remove("FILL2.BIN")});
            ctest_support::copy_into(volume, {image_file("A.EXE", sample().infected, p == Program::dervane ? "+r" : ""),
                                              image_file("SUB/B.EXE", sample().infected)});
            files = {{"A.EXE", &sample(), true, {}}, {"SUB/B.EXE", &sample(), true, {}}};
        } else if (layout == Layout::damaged_chains) {
            volume.image = testsupport::make_fat_image(
                tmp.path(), 12,
                {image_file("A.EXE", sample().infected), image_file("X.EXE", sample().infected),
                 image_file("Y.BIN", Bytes(3000, 0x59)), image_file("LOOP.EXE", sample().infected),
                 image_file("PAST.EXE", sample().infected), image_file("SHORT.EXE", sample().infected)});
            files = {{"A.EXE", &sample(), true, {}},
                     {"X.EXE", &sample(), false, {}, true},
                     {"LOOP.EXE", &sample(), false, {}, true},
                     {"PAST.EXE", &sample(), false, {}, true},
                     {"SHORT.EXE", &sample(), false, {}, true}};
        } else {
            testsupport::ImageTree fill;
            for (int i = 0; i < 16; ++i) fill.push_back(image_file("F" + std::to_string(i) + ".BIN", Bytes(512, 0x40)));
            for (int i = 1; i < 16; i += 2) fill.push_back(testsupport::image_remove("F" + std::to_string(i) + ".BIN"));
            volume.image = testsupport::make_fat_image(tmp.path(), 12, fill);
            ctest_support::copy_into(volume, {image_file("LOW.EXE", low_sample().infected),
                                              image_file("A.EXE", sample().infected),
                                              image_file("C.EXE", sample().infected)});
            files = {{"LOW.EXE", &low_sample(), p == Program::quarnel, {}},
                     {"A.EXE", &sample(), false, {}},
                     {"C.EXE", &sample(), true, {}}};
        }
        typed = volume.image.substr(volume.image.rfind('/') + 1);
        for (Inside& f : files) f.clusters = ctest_support::clusters_of(volume, f.path);
        if (layout == Layout::damaged_chains) damage();
        if (layout == Layout::split_areas) {
            for (const Inside& f : files)
                if (f.path != "C.EXE" && (f.clusters.size() < 2 || f.clusters[1] == f.clusters[0] + 1))
                    throw std::runtime_error(f.path + ": its first clusters adjoin");
        }
        pristine = testsupport::read_bytes(volume.image);
        want = pristine;
        for (const Inside& f : files)
            if (f.cleaned_here) ctest_support::write_over_clusters(want, volume, f.clusters, cleaned(f));
    }

    void damage() const {
        const auto of = [&](const std::string& path) {
            for (const Inside& f : files)
                if (f.path == path) return f.clusters;
            return ctest_support::clusters_of(volume, path);
        };
        Bytes b = testsupport::read_bytes(volume.image);
        ctest_support::Fats fats{b, 12};
        fats.set_every_copy(of("Y.BIN").at(0), of("X.EXE").at(0));
        fats.set_every_copy(of("LOOP.EXE").at(1), of("LOOP.EXE").at(0));
        fats.set_every_copy(of("PAST.EXE").at(0), fats.data_clusters() + 2 + 40);
        fats.set_every_copy(of("SHORT.EXE").at(0), fats.end_mark());
        testsupport::write_bytes(volume.image, b, image_mode);
    }

    const Bytes& cleaned(const Inside& f) const {
        return program == Program::quarnel ? f.fixture->quarnel_cleaned : f.fixture->clean;
    }
    std::string shown(const Inside& f) const { return typed + "!/" + f.path; }
    void put_back() const { testsupport::write_bytes(volume.image, pristine, image_mode); }

    reliability::Launch launch(bool cleaning, const std::string& exe) const {
        reliability::Launch l = cleaning ? reliability::cleaning_run(program, exe, typed)
                                         : reliability::detecting_run(program, exe, typed);
        l.cwd = tmp.path();
        return l;
    }

    Whole whole(const Inside& f, const Bytes& b) const {
        if (b == f.fixture->infected) return Whole::infected;
        if (b == cleaned(f)) return Whole::cleaned;
        return Whole::neither;
    }

    // Each file's bytes as mcopy copies them out; outside says where the rest
    // of the image differs from what it was ("" where it does not).
    std::vector<Bytes> now(std::string& outside) const {
        std::vector<Bytes> out;
        Bytes expect = pristine;
        outside.clear();
        for (const Inside& f : files) {
            if (f.damaged) {
                // Compared whole with the rest of the image below.
                out.push_back(f.fixture->infected);
                continue;
            }
            out.push_back(ctest_support::copied_out(volume, f.path));
            if (out.back().size() != f.fixture->infected.size()) outside += f.path + " changed its length; ";
            else ctest_support::write_over_clusters(expect, volume, f.clusters, out.back());
        }
        if (outside.empty()) outside = reliability::first_difference(testsupport::read_bytes(volume.image), expect);
        struct stat st {};
        if (::stat(volume.image.c_str(), &st) != 0 || (st.st_mode & 07777) != image_mode)
            outside += " the image file's mode changed";
        return out;
    }
};

std::string plan_trace(const ImageRun& r, const std::string& plan, const reliability::Watched& w) {
    std::ostringstream where;
    where << reliability::program_name(r.program) << " on " << r.typed << " with FAULT_PLAN=\"" << plan
          << "\"\n--- stdout ---\n"
          << w.out() << "\n--- stderr ---\n"
          << w.err();
    return where.str();
}

// ---- the fault sweep ----------------------------------------------------------------------

struct Sweep {
    ImageRun& image;
    unsigned runs = 0;

    // One run with the plan; `single` when exactly one call fails, so that
    // putting the old bytes back cannot fail too. Gives the seam's counts.
    std::map<std::string, std::uint64_t> run(const std::string& plan, const std::string& op, bool single) {
        ++runs;
        image.put_back();
        const std::string counts_file = image.tmp / "counts";
        std::remove(counts_file.c_str());
        reliability::Launch launch = image.launch(true, reliability::seam_exe(image.program));
        launch.env = {{"FAULT_COUNTS", counts_file}};
        if (!plan.empty()) launch.env.emplace_back("FAULT_PLAN", plan);
        reliability::Watched w(launch);
        w.wait();
        SCOPED_TRACE(plan_trace(image, plan, w));
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == reliability::completed_status(image.program))
            << w.status_text();

        std::string outside;
        const std::vector<Bytes> after = image.now(outside);
        EXPECT_EQ(outside, "") << "the image changed outside the files cleaned";
        unsigned removed = 0, reported_infected = 0, left_infected = 0;
        bool any_shown = false;
        for (std::size_t i = 0; i < image.files.size(); ++i) {
            const reliability::FileReport report =
                reliability::report_for(image.program, w.out(), image.shown(image.files[i]));
            SCOPED_TRACE(image.files[i].path);
            any_shown = any_shown || report.shown;
            removed += report.removed ? 1 : 0;
            reported_infected += report.infected ? 1 : 0;
            const Whole state = image.whole(image.files[i], after[i]);
            reliability::expect_whole_and_said(image.program, state, report, single);
            // A read that failed leaves no file unexamined without a word.
            if (op == "read" && single) {
                EXPECT_TRUE(report.infected || reliability::said_unreadable(w.out(), image.shown(image.files[i])))
                    << "a read failed and the file was neither found nor said unreadable";
            }
            if (state == Whole::infected && image.files[i].cleaned_here) ++left_infected;
            // A damaged file is refused (found, not cleaned) or said
            // unreadable, whatever failed; only a search that ends early (a
            // failed one reads as "no more files") may keep the walk from it.
            if (image.files[i].damaged) {
                const bool search = op == "find_first" || op == "find_next";
                EXPECT_FALSE(report.removed || report.corrupted) << "a damaged file said as cleaned or corrupted";
                EXPECT_TRUE(report.infected || reliability::said_unreadable(w.out(), image.shown(image.files[i])) ||
                            (search && !report.shown))
                    << "a damaged file neither found nor said unreadable";
            }
        }
        if (image.program == Program::quarnel) {
            const reliability::QuarnelCounts c = reliability::quarnel_counts(w.out());
            EXPECT_TRUE(c.found) << "no closing counts";
            EXPECT_EQ(c.cleaned, removed);
            EXPECT_EQ(c.infected, reported_infected);
        } else {
            const reliability::DervaneCounts c = reliability::dervane_counts(w.out());
            EXPECT_TRUE(c.found) << "no totals";
            EXPECT_EQ(c.cleaned, removed);
            EXPECT_EQ(c.infected, reported_infected);
        }
        // A failed call of one file never costs the other its cleaning; a
        // failed search, or a failed reading of the image's own structures
        // (its folders), may keep the walk from a file.
        if (single && op != "find_first" && op != "find_next" && op != "read" && op != "open" && any_shown) {
            EXPECT_LE(left_infected, 1u) << "the fault of one file kept the other from being cleaned";
        }
        return reliability::read_counts(counts_file);
    }
};

class ImageFaultSweep : public ::testing::TestWithParam<std::tuple<Program, Layout>> {};

TEST_P(ImageFaultSweep, EveryCallFailingLeavesEachFileInsideWholeAndSaidAndTheRestOfTheImageAsItWas) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mattrib", "mshowfat");
    ImageRun image(std::get<0>(GetParam()), std::get<1>(GetParam()));
    Sweep sweep{image};
    const auto counts = sweep.run("", "", true);
    ASSERT_FALSE(HasFailure()) << "the run without a fault already fails";
    ASSERT_EQ(testsupport::read_bytes(image.volume.image), image.want) << "the run without a fault does not clean";
    ASSERT_GT(counts.count("write"), 0u) << "the seam counted no write";

    const reliability::SweepTally tally =
        reliability::sweep_each_call(counts, [&](const std::string& plan, const std::string& op, bool single) {
            sweep.run(plan, op, single);
            return !HasFailure();
        });
    std::cout << "[ sweep    ] " << reliability::program_name(image.program) << " in " << image.typed << ": "
              << tally.failed << " calls failed, " << tally.shortened << " shortened, " << tally.failing_on
              << " writes failing from there on (" << sweep.runs << " runs)\n";
}

// ---- the image no longer opens ------------------------------------------------------------

// Every open failing from one on, as when memory or descriptors run out for
// good: the fresh openings of the image that check a file's places before
// its first write and read it back after each sync then fail too, while the
// writes and the put-back, through the descriptor already open, still go
// through. A file whose check could not run is a cleaning put back (or never
// begun), said as not done: never "may have been corrupted" for a file that
// is as it was, and never a file changed without a word.
class ImageOpensFailing : public ::testing::TestWithParam<Program> {};

TEST_P(ImageOpensFailing, FromEachOpenOnSayNoCorruptionWhereThePutBackWorked) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mattrib", "mshowfat");
    ImageRun image(GetParam());
    image.put_back();
    const std::string counts_file = image.tmp / "counts";
    reliability::Launch counting = image.launch(true, reliability::seam_exe(image.program));
    counting.env = {{"FAULT_COUNTS", counts_file}};
    {
        reliability::Watched w(counting);
        w.wait();
    }
    const std::uint64_t opens = reliability::read_counts(counts_file)["open"];
    ASSERT_GT(opens, 0u);
    unsigned not_done = 0;
    for (std::uint64_t k = 1; k <= opens; ++k) {
        image.put_back();
        const std::string plan = "open:" + std::to_string(k) + ":fail:repeat";
        reliability::Launch launch = image.launch(true, reliability::seam_exe(image.program));
        launch.env = {{"FAULT_PLAN", plan}};
        reliability::Watched w(launch);
        w.wait();
        SCOPED_TRACE(plan_trace(image, plan, w));
        std::string outside;
        const std::vector<Bytes> after = image.now(outside);
        EXPECT_EQ(outside, "") << "the image changed outside the files cleaned";
        for (std::size_t i = 0; i < image.files.size(); ++i) {
            const Inside& f = image.files[i];
            SCOPED_TRACE(f.path);
            const reliability::FileReport report = reliability::report_for(image.program, w.out(), image.shown(f));
            const Whole state = image.whole(f, after[i]);
            EXPECT_NE(state, Whole::neither);
            EXPECT_FALSE(report.corrupted) << "\"may have been corrupted\", yet the image is whole";
            if (state == Whole::infected) {
                EXPECT_FALSE(report.removed) << "reported as cleaned, but the file is unchanged";
                if (report.infected) ++not_done;
            }
            if (state == Whole::cleaned) {
                EXPECT_TRUE(report.removed) << "cleaned without a word";
            }
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(not_done, 0u) << "no open failed inside a cleaning";
}

INSTANTIATE_TEST_SUITE_P(Programs, ImageOpensFailing, ::testing::Values(Program::quarnel, Program::dervane),
                         [](const auto& p) { return std::string(reliability::program_name(p.param)); });

// ---- crashes --------------------------------------------------------------------------------

using State = reliability::CrashState;

class ImageCrash : public ::testing::TestWithParam<std::tuple<Program, Layout>> {};

TEST_P(ImageCrash, EveryKillPointLeavesAnImageThatARerunCleans) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mattrib", "mshowfat");
    ImageRun image(std::get<0>(GetParam()), std::get<1>(GetParam()));
    const Program program = image.program;

    image.put_back();
    const std::string counts_file = image.tmp / "counts";
    reliability::Launch counting = image.launch(true, reliability::seam_exe(program));
    counting.env = {{"FAULT_COUNTS", counts_file}};
    {
        reliability::Watched w(counting);
        w.wait();
        ASSERT_TRUE(w.exited_normally() && w.exit_code() == reliability::completed_status(program)) << w.status_text();
    }
    ASSERT_EQ(testsupport::read_bytes(image.volume.image), image.want) << "the run without a kill does not clean";
    const auto counts = reliability::read_counts(counts_file);

    std::map<State, unsigned> tally;
    const unsigned points = reliability::kill_at_each_write_and_sync(counts, [&](const char* op, std::uint64_t k) {
        image.put_back();
        const std::string plan = std::string(op) + ":" + std::to_string(k) + ":kill";
        reliability::Launch launch = image.launch(true, reliability::seam_exe(program));
        launch.env = {{"FAULT_PLAN", plan}};
        reliability::Watched w(launch);
        w.wait();
        SCOPED_TRACE(plan_trace(image, plan, w));
        EXPECT_EQ(w.term_signal(), SIGKILL) << w.status_text();

        std::string outside;
        const std::vector<Bytes> after = image.now(outside);
        EXPECT_EQ(outside, "") << "the image changed outside the files cleaned";
        std::string detected;
        for (std::size_t i = 0; i < after.size(); ++i) {
            const Inside& f = image.files[i];
            State state = State::untouched;
            if (after[i] == image.cleaned(f)) state = State::cleaned;
            else if (after[i] != f.fixture->infected) {
                // A file the kill left in between must still be found, so
                // that the rerun cleans it.
                if (detected.empty()) {
                    reliability::Watched d(image.launch(false, reliability::plain_exe(program)));
                    d.wait();
                    detected = d.out();
                }
                state = reliability::report_for(program, detected, image.shown(image.files[i])).infected
                            ? State::still_infected
                            : State::broken;
            }
            EXPECT_NE(state, State::broken) << image.files[i].path << " is neither infected nor cleaned: "
                                            << reliability::first_difference(after[i], image.cleaned(f));
            if (!f.cleaned_here) {
                EXPECT_EQ(state, State::untouched) << f.path << ": refused, yet written";
            }
            // A split area leaves the entry code whole until its last
            // write: found again, and cleaned by the rerun.
            if (program == Program::quarnel && image.layout != Layout::split_areas) {
                EXPECT_NE(state, State::still_infected) << image.files[i].path << ": one write, all or nothing";
            }
            ++tally[state];
        }
        reliability::Watched again(image.launch(true, reliability::plain_exe(program)));
        again.wait();
        EXPECT_TRUE(again.exited_normally() && again.exit_code() == reliability::completed_status(program))
            << again.status_text();
        EXPECT_EQ(reliability::first_difference(testsupport::read_bytes(image.volume.image), image.want), "")
            << "the rerun does not give the cleaned image\n"
            << again.out();
        return !HasFailure();
    });
    std::ostringstream line;
    line << "[ crash    ] " << reliability::program_name(program) << " in " << image.typed << ": " << points
         << " kill points, files left:";
    for (const auto& [state, n] : tally) line << " " << n << " " << reliability::crash_state_name(state) << ";";
    std::cout << line.str() << "\n";
}

std::string program_case(const ::testing::TestParamInfo<std::tuple<Program, Layout>>& info) {
    const Layout layout = std::get<1>(info.param);
    return std::string(reliability::program_name(std::get<0>(info.param))) +
           (layout == Layout::split_areas ? "_split_header_areas"
            : layout == Layout::damaged_chains ? "_damaged_chains"
                                               : "");
}

const auto cases = ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                      ::testing::Values(Layout::whole_areas, Layout::split_areas,
                                                        Layout::damaged_chains));
INSTANTIATE_TEST_SUITE_P(Programs, ImageFaultSweep, cases, program_case);
INSTANTIATE_TEST_SUITE_P(Programs, ImageCrash, cases, program_case);

}  // namespace
