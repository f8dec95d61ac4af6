// Crashes and failing calls in a cleaning into copies (--output-dir) and in
// one that keeps backups first (--backup-dir), through the seam build of the
// program over two infected real programs in a small tree: on the host, in a
// ZIP (into copies) and in a FAT image (backups, then the cleaning inside). A kill before any
// write, sync or rename leaves at each copy's name either nothing or the
// whole copy (the cleaned program; a backup: the file as it was), the
// sources of the copies as they were (bytes, mode, times), and a file cleaned
// in place only where its backup is whole; a rerun then finishes the job. A
// failing call anywhere leaves the same, removes its temporary file, and the
// report says whether each copy was written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "container_trees.h"
#include "harness.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace reliability {
namespace {

using testsupport::file_state;
using testsupport::FileState;

enum class Kind { output, backup };

// Where the two programs lie.
enum class Where { host, zip, fat };

struct CopyCase {
    Program program;
    Kind kind;
    Where where = Where::host;
};

std::string case_text(const CopyCase& c) {
    const char* where[] = {"", "_zip", "_fat"};
    return std::string(program_name(c.program)) + (c.kind == Kind::output ? "_output_dir" : "_backup_dir") +
           where[static_cast<int>(c.where)];
}

void PrintTo(const CopyCase& c, std::ostream* os) { *os << case_text(c); }

std::string case_name(const ::testing::TestParamInfo<CopyCase>& info) { return case_text(info.param); }

const Infected& fixture() {
    static const Infected f = infected_sample("sections", 1, 1);
    return f;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct CopyRun {
    CopyCase c;
    testsupport::TempDir tmp;
    std::string dir = tmp / "tree";
    std::string copies = tmp / "copies";
    std::string container;  // the ZIP or the image; "" on the host
    Bytes made;             // the container as it was made
    std::vector<std::string> files;
    FileState planted[2];
    FileState planted_container;

    explicit CopyRun(CopyCase cc) : c(cc) {
        testsupport::make_dirs(dir + "/sub");
        files = {dir + "/A.EXE", dir + "/sub/B.EXE"};
        if (c.where == Where::zip) {
            for (const std::string& f : files) plant(f, fixture().infected, 0640);
            container = tmp / "tree.zip";
            containers::shell(dir, "zip -q -r " + container + " .");
        } else if (c.where == Where::fat) {
            container = testsupport::make_fat_image(
                tmp.path(), 16,
                {testsupport::image_folder("sub"), testsupport::image_file("A.EXE", fixture().infected),
                 testsupport::image_file("sub/B.EXE", fixture().infected)});
        }
        if (container.empty()) return;
        made = testsupport::read_bytes(container);
        files = {container + "!/A.EXE", container + "!/sub/B.EXE"};
    }

    // The copy of the file under the folder of copies: its path, the "!" a folder.
    std::string copy_of(const std::string& file) const {
        std::string relative = file.substr(1);
        if (const std::size_t bang = relative.find("!/"); bang != std::string::npos) relative.erase(bang, 1);
        return copies + "/" + relative;
    }
    const Bytes& copy_bytes() const { return c.kind == Kind::output ? fixture().quarnel_cleaned : fixture().infected; }

    // The file's bytes now: from the host, or copied out of the image by mtools.
    Bytes bytes_of(std::size_t i) const {
        if (container.empty()) return file_state(files[i]).bytes;
        // An image as it was made holds both files as they were planted.
        if (testsupport::read_bytes(container) == made) return fixture().infected;
        const std::string out = tmp / "out.bin";
        std::remove(out.c_str());
        containers::shell(tmp.path(), "mcopy -n -i " + container + " ::/" + files[i].substr(container.size() + 2) +
                                          " " + out);
        return testsupport::read_bytes(out);
    }

    void plant_all() {
        testsupport::make_dirs(copies);
        std::system(("rm -rf '" + copies + "'").c_str());
        if (!container.empty()) {
            plant(container, made, 0640);
            planted_container = file_state(container);
            return;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            plant(files[i], fixture().infected, 0640);
            planted[i] = file_state(files[i]);
        }
    }

    Launch launch(const std::string& exe) const {
        Launch l = cleaning_run(c.program, exe, container.empty() ? dir : container);
        l.args.push_back((c.kind == Kind::output ? "--output-dir=" : "--backup-dir=") + copies);
        return l;
    }

    // The run without a fault, its calls counted: every copy written.
    std::map<std::string, std::uint64_t> count_calls() {
        plant_all();
        const std::string counts_file = tmp / "counts";
        Launch counted = launch(seam_exe(c.program));
        counted.env = {{"FAULT_COUNTS", counts_file}};
        Watched w(counted);
        w.wait();
        EXPECT_TRUE(w.exited_normally() && w.exit_code() == completed_status(c.program)) << w.status_text() << w.out();
        check_left(w.out(), false, true);
        for (const std::string& f : files) EXPECT_TRUE(exists(copy_of(f))) << w.out();
        return read_counts(counts_file);
    }

    // What each run must leave, whatever stopped or failed in it. killed (or
    // run after a kill): no temporary file need have been cleared away, and
    // what is said is not compared with what is there.
    void check_left(const std::string& out, bool killed, bool single) {
        for (const std::string& name : testsupport::names_below(copies)) {
            struct stat st {};
            ::lstat((copies + "/" + name).c_str(), &st);
            if (S_ISDIR(st.st_mode)) continue;
            const bool temporary = name.find(".partial-") != std::string::npos;
            EXPECT_TRUE((killed && temporary) || copies + "/" + name == copy_of(files[0]) ||
                        copies + "/" + name == copy_of(files[1]))
                << name << " left under the folder of copies";
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            const std::string copy = copy_of(files[i]);
            const bool there = exists(copy);
            if (there) {
                EXPECT_EQ(first_difference(file_state(copy).bytes, copy_bytes()), "") << "a copy not whole";
            }
            if (c.kind == Kind::output) {
                if (container.empty()) {
                    const FileState now = file_state(files[i]);
                    EXPECT_EQ(now, planted[i]) << "the source changed: " << describe(now);
                } else {
                    EXPECT_EQ(file_state(container), planted_container) << "the container changed";
                }
                if (!killed) {
                    const bool said = out.find("Virus removed from " + files[i] + "; cleaned copy written to " + copy +
                                               ".\n") != std::string::npos;
                    EXPECT_EQ(said, there) << "the copy is " << (there ? "" : "not ") << "there, and the report says "
                                           << (said ? "" : "not ") << "so";
                    // A file found infected whose copy is not there is said as not cleaned.
                    if (!there && out.find(files[i] + " is infected.\n") != std::string::npos) {
                        EXPECT_NE(out.find(files[i] + " could not be cleaned.\n"), std::string::npos);
                    }
                }
                continue;
            }
            const Bytes now = bytes_of(i);
            const bool cleaned = now == fixture().quarnel_cleaned;
            if (!cleaned && now != fixture().infected) {
                EXPECT_TRUE(!single && !killed && out.find("Write error. " + files[i]) != std::string::npos)
                    << "the file is neither infected nor cleaned, unsaid";
            }
            if (cleaned) {
                EXPECT_TRUE(there) << "cleaned in place without its backup";
            }
            if (!killed && cleaned) {
                EXPECT_NE(out.find("Virus removed from " + files[i] + ".\n"), std::string::npos);
            }
        }
    }
};

class CopySweeps : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopySweeps, AKillAtEachWriteSyncOrRenameLeavesNothingOrTheWholeCopy) {
    CopyRun run(GetParam());
    const auto counts = run.count_calls();
    ASSERT_FALSE(HasFailure()) << "the run without a fault already fails";
    unsigned points = 0;
    for (const char* op : {"write", "sync", "rename"}) {
        const auto found = counts.find(op);
        const std::uint64_t n = found == counts.end() ? 0 : found->second;
        EXPECT_GT(n, 0u) << op;
        for (std::uint64_t k = 1; k <= n; ++k) {
            ++points;
            run.plant_all();
            const std::string plan = std::string(op) + ":" + std::to_string(k) + ":kill";
            SCOPED_TRACE(plan);
            Launch l = run.launch(seam_exe(run.c.program));
            l.env = {{"FAULT_PLAN", plan}};
            Watched w(l);
            w.wait();
            EXPECT_EQ(w.term_signal(), SIGKILL) << w.status_text() << w.out();
            run.check_left(w.out(), true, true);
            // A rerun of the same command finishes what the kill left: every
            // copy whole (a backup left whole keeps its file from a cleaning
            // in place that would overwrite it, and says so).
            Watched again(run.launch(plain_exe(run.c.program)));
            again.wait();
            EXPECT_TRUE(again.exited_normally()) << again.status_text();
            run.check_left(again.out(), true, true);
            for (std::size_t i = 0; i < run.files.size(); ++i) {
                EXPECT_TRUE(exists(run.copy_of(run.files[i]))) << again.out();
                if (run.c.kind == Kind::backup && run.bytes_of(i) != fixture().quarnel_cleaned) {
                    EXPECT_NE(again.out().find("a file is already at " + run.copy_of(run.files[i])), std::string::npos)
                        << again.out();
                }
            }
            if (HasFailure()) return;
        }
    }
    std::cout << "[ crash    ] " << case_text(GetParam()) << ": " << points << " kill points\n";
}

TEST_P(CopySweeps, AFailingCallAnywhereLeavesNothingOrTheWholeCopyAndIsSaid) {
    CopyRun run(GetParam());
    auto counts = run.count_calls();
    ASSERT_FALSE(HasFailure()) << "the run without a fault already fails";
    ASSERT_GT(counts.count("rename"), 0u);
    // The image's own reads (hundreds, through its file system) are swept by
    // the read sweep over images; the copy's reads, by the host and ZIP cases.
    if (run.c.where == Where::fat) counts.erase("read");
    unsigned runs = 0;
    const SweepTally tally = sweep_each_call(counts, [&](const std::string& plan, const std::string&, bool single) {
        ++runs;
        run.plant_all();
        Launch l = run.launch(seam_exe(run.c.program));
        l.env = {{"FAULT_PLAN", plan}};
        Watched w(l);
        w.wait();
        SCOPED_TRACE("FAULT_PLAN=" + plan + "\n--- stdout ---\n" + w.out() + "\n--- stderr ---\n" + w.err());
        EXPECT_TRUE(w.exited_normally()) << w.status_text();
        // The folder of copies that cannot be had is a usage error: nothing is cleaned.
        if (w.exit_code() != completed_status(run.c.program)) {
            EXPECT_NE(w.err().find(run.c.kind == Kind::output ? "--output-dir: " : "--backup-dir: "), std::string::npos);
            if (run.container.empty()) {
                for (std::size_t i = 0; i < run.files.size(); ++i) EXPECT_EQ(file_state(run.files[i]), run.planted[i]);
            } else {
                EXPECT_EQ(file_state(run.container), run.planted_container);
            }
        }
        run.check_left(w.out(), false, single);
        return !HasFailure();
    });
    std::cout << "[ sweep    ] " << case_text(GetParam()) << ": " << tally.failed << " calls failed, "
              << tally.shortened << " shortened, " << tally.failing_on << " writes failing from there on (" << runs
              << " runs)\n";
}

INSTANTIATE_TEST_SUITE_P(Programs, CopySweeps,
                         ::testing::Values(CopyCase{Program::quarnel, Kind::output},
                                           CopyCase{Program::quarnel, Kind::backup},
                                           CopyCase{Program::quarnel, Kind::output, Where::zip},
                                           CopyCase{Program::quarnel, Kind::backup, Where::fat}),
                         case_name);

}  // namespace
}  // namespace reliability
