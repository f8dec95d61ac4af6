// Cleanings under a file size limit (RLIMIT_FSIZE, as `prlimit --fsize` or a
// shell's `ulimit -f` sets it), of a host file and of a file inside a FAT
// image. A write that reaches past the limit fails instead of killing the
// program (SIGXFSZ), and only the part of it below the limit goes out, so the
// limits are taken inside the ranges a cleaning writes (the header area, the
// first fragment; in the image, where the file's bytes lie): a write wholly
// below a limit goes out. Every run must end with its report, the file must be
// the infected input or the cleaned program (never the entry point restored
// with the entry code left), the report must say which, and a rerun without
// the limit must clean it. The host file also on a file system that cannot
// map files (the writes then go by plain writes, which the limit stops too).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include "cleaning_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
using reliability::Program;
using reliability::Whole;

const reliability::Infected& sample() {
    static const reliability::Infected s = reliability::infected_sample("sections", 2, 0);
    return s;
}

enum class Where { host, host_unmapped, fat_image };

const char* where_name(Where w) {
    switch (w) {
    case Where::host: return "_host_";
    case Where::host_unmapped: return "_host_unmapped_";
    case Where::fat_image: return "_image_";
    }
    return "";
}

// Where the limit falls, counted in the file.
enum class Point { at_header_area, inside_header_area, at_first_fragment, inside_first_fragment };

const char* point_name(Point p) {
    switch (p) {
    case Point::at_header_area: return "at_header_area";
    case Point::inside_header_area: return "inside_header_area";
    case Point::at_first_fragment: return "at_first_fragment";
    case Point::inside_first_fragment: return "inside_first_fragment";
    }
    return "";
}

std::uint64_t offset_in_file(Point p) {
    const fixtures::InfectionResult& layout = sample().layout;
    switch (p) {
    case Point::at_header_area: return layout.pe_offset;  // where Quarnel's header write begins
    case Point::inside_header_area: return layout.pe_offset + 64;
    case Point::at_first_fragment: return layout.fragment_begin.at(0);
    case Point::inside_first_fragment: return layout.fragment_begin.at(0) + 8;
    }
    return 0;
}

const Bytes& cleaned(Program p) { return p == Program::quarnel ? sample().quarnel_cleaned : sample().clean; }

Whole whole(Program p, const Bytes& b) {
    if (b == sample().infected) return Whole::infected;
    if (b == cleaned(p)) return Whole::cleaned;
    return Whole::neither;
}

// The file to clean, where the programs are given it, and how to read it back.
struct Target {
    Program program;
    Where where;
    testsupport::TempDir tmp;
    ctest_support::FatVolume volume;
    std::string typed;      // the path the programs are given
    std::string shown;      // the file as the report names it
    std::uint64_t base = 0; // where the file's first byte lies in the file written

    Target(Program p, Where w) : program(p), where(w) {
        if (w != Where::fat_image) {
            typed = tmp / "tree";
            testsupport::make_dirs(typed);
            shown = typed + "/PROGRAM.EXE";
            reliability::plant(shown, sample().infected, 0644);
            return;
        }
        volume.image = testsupport::make_fat_image(tmp.path(), 12, {testsupport::image_file("FILL.BIN", Bytes(3000, 0x11))});
        ctest_support::copy_into(volume, {testsupport::image_file("PROGRAM.EXE", sample().infected)});
        typed = volume.image.substr(volume.image.rfind('/') + 1);
        shown = typed + "!/PROGRAM.EXE";
        // On a fresh floppy the file lies in one run of clusters.
        const Bytes image = testsupport::read_bytes(volume.image);
        const auto at = std::search(image.begin(), image.end(), sample().infected.begin(), sample().infected.end());
        if (at == image.end()) throw std::runtime_error("the program does not lie in one piece in the image");
        base = static_cast<std::uint64_t>(at - image.begin());
    }

    Bytes now() const {
        return where != Where::fat_image ? testsupport::file_state(shown).bytes
                                         : ctest_support::copied_out(volume, "PROGRAM.EXE");
    }

    struct Ran {
        bool exited_normally = false;
        std::string status, out;
        bool mappings_refused = false;  // host_unmapped: the writes took the plain path
    };

    Ran run(rlim_t limit) const {
        reliability::Launch l = reliability::cleaning_run(program, reliability::plain_exe(program), typed);
        l.cwd = tmp.path();
        const std::string refusals = tmp / "refused_maps";
        if (where == Where::host_unmapped) {
            l.env = {{"LD_PRELOAD", NO_SHARED_MAPS}, {"NO_SHARED_MAPS_LOG", refusals}};
            // The sanitizers' runtime would otherwise insist on coming first.
            const char* asan = std::getenv("ASAN_OPTIONS");
            l.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
        }
        if (limit != RLIM_INFINITY) {
            l.in_child = [limit] {
                const rlimit r{limit, limit};
                return ::setrlimit(RLIMIT_FSIZE, &r) == 0;
            };
        }
        reliability::Watched w(l);
        w.wait();
        return {w.exited_normally(), w.status_text(), w.out() + w.err(), ::access(refusals.c_str(), F_OK) == 0};
    }
};

class FileSizeLimit : public ::testing::TestWithParam<std::tuple<Program, Where, Point>> {};

TEST_P(FileSizeLimit, EndsWithTheTruthAndLeavesAFileARerunCleans) {
    const auto [program, where, point] = GetParam();
    const Target target(program, where);
    const rlim_t limit = static_cast<rlim_t>(target.base + offset_in_file(point));
    const Target::Ran ran = target.run(limit);
    SCOPED_TRACE(std::string(reliability::program_name(program)) + " at --fsize=" + std::to_string(limit) + "\n" +
                 ran.out);

    EXPECT_TRUE(ran.exited_normally) << ran.status;
    if (where == Where::host_unmapped) {
        EXPECT_TRUE(ran.mappings_refused) << "the writes were not kept from the mapping";
    }
    const reliability::FileReport report = reliability::report_for(program, ran.out, target.shown);
    EXPECT_TRUE(report.removed || report.not_removed || report.corrupted) << "nothing said about the cleaning";
    const Whole state = whole(program, target.now());
    EXPECT_NE(state, Whole::neither) << "torn by the limit";
    if (state == Whole::infected) {
        EXPECT_FALSE(report.removed) << "said as cleaned, but the file is as it was";
        EXPECT_FALSE(report.corrupted) << "said as corrupted, but the file is as it was";
        EXPECT_TRUE(report.not_removed) << "the failed cleaning is not said";
    } else if (state == Whole::cleaned) {
        EXPECT_TRUE(report.removed) << "cleaned, but not said";
    }

    const Target::Ran again = target.run(RLIM_INFINITY);
    EXPECT_TRUE(again.exited_normally) << again.status;
    EXPECT_EQ(whole(program, target.now()), Whole::cleaned) << "a rerun without the limit did not clean it\n" << again.out;
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit,
                         ::testing::Combine(::testing::Values(Program::quarnel, Program::dervane),
                                            ::testing::Values(Where::host, Where::host_unmapped, Where::fat_image),
                                            ::testing::Values(Point::at_header_area, Point::inside_header_area,
                                                              Point::at_first_fragment, Point::inside_first_fragment)),
                         [](const auto& param_info) {
                             return std::string(reliability::program_name(std::get<0>(param_info.param))) +
                                    where_name(std::get<1>(param_info.param)) +
                                    point_name(std::get<2>(param_info.param));
                         });

}  // namespace
