// Quarnel's cleaning into copies (--output-dir) and its backups before a
// cleaning in place (--backup-dir), through the real program over real
// containers made at test time: every kind it reads (a host tree, one that
// cannot be written, FAT32 and ext4 images, a file with holes, ISO, ZIP, 7z,
// tar.gz, VMDK, VHD, E01, an archive inside an ISO). Each copy read back
// equals the cleaning in place of the same bytes; the source keeps its
// bytes and times. A backup equals the file as it was, and the cleaning in
// place beside it equals today's. A file at the copy's name, a link planted
// on the way, names that are no UTF-8, two files for one name, a folder of
// copies inside the tree walked, and the misuses of the options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/copy_names.h"
#include "cleaning_support.h"
#include "containers_support.h"
#include "reliability/container_trees.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
using testsupport::file_state;
using testsupport::read_bytes;
using testsupport::TempDir;

// The samples container_trees.h's write_tree plants, in its order.
const reliability::Infected& tree_sample(std::size_t index) {
    // Built on first use and kept until the program ends, so the references returned here and the
    // pointers sample_at hands out stay valid for every test.
    static const std::vector<reliability::Infected> samples = {
        reliability::infected_sample("console", 1, 0),
        reliability::infected_sample("sections", 2, 1),
        reliability::infected_sample("gui", 0, 0),
    };
    // The three samples repeat in turn: index 4 gives 4 % 3 = 1, the "sections" sample. The order
    // has to match the one write_tree plants in, or the byte comparisons below would be made
    // against the wrong sample.
    return samples[index % samples.size()];
}

// The sample planted at the tree's path.
const reliability::Infected* sample_at(const std::string& inside) {
    // The index passed to tree_sample is the entry's place in the whole list, with uninfected
    // entries counted too. Filtering the list before counting would shift every later sample.
    const std::vector<containers::Planted>& all = containers::planted();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].path == inside && all[i].infected) return &tree_sample(i);
    // A path that is not in the list and one that is planted without an infection both end here,
    // so a caller that may meet either has to check for null.
    return nullptr;
}

// The mode a plainly created file gets: with a umask of 022, 0666 & ~022 = 0644.
unsigned new_file_mode() {
    // umask can only be read by setting it, so it is set to 0 and put back at once. The mask
    // belongs to the whole process: a file made by another thread between the two calls would be
    // created without it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

// One "cleaning" record of the JSON report. A field the report leaves out or gives as null becomes
// an empty string. cleanings() fills the members by position, so their order must stay that of its
// query.
struct Cleaning {
    std::string path, outcome, written_to, backup, reason;
};

// Has the query join five fields with tabs, one text for each record, and splits them again here.
// The tests that index the result rely on the records staying in the report's order. A tab inside
// a path would shift the fields after it.
std::vector<Cleaning> cleanings(const testsupport::RunResult& r, const std::string& dir) {
    const std::vector<std::string> texts = ctest_support::json_fields(
        r.out, dir, "cleaning", ".path + \"\\t\" + .outcome + \"\\t\" + (.written_to // \"\") + \"\\t\" + (.backup // \"\") + \"\\t\" + (.reason // \"\")");
    std::vector<Cleaning> out;
    for (const std::string& t : texts) {
        if (t.empty()) continue;
        std::vector<std::string> f;
        std::istringstream in(t);
        for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
        // getline yields no part for an empty field at the very end: "a", "cleaned", "out/a", ""
        // and "" joined by tabs come back as four parts. Padding to five keeps f[4] in range and
        // makes the lacking reason empty.
        f.resize(5);
        out.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
}

// Every test passes its temporary folder as cwd, so short names such as "out" or "T/A.EXE" in the
// arguments mean files in there, and the expected messages can be spelled out without the folder's
// changing name.
testsupport::RunResult quarnel(const std::vector<std::string>& args, const std::string& cwd) {
    return ctest_support::quarnel(args, cwd);
}

// A file with its folders.
void plant(const std::string& path, const Bytes& bytes) {
    // The path needs a slash: "x/T/A.EXE" makes "x/T". Without one, rfind gives npos and the whole
    // path would be made as a folder.
    testsupport::make_dirs(path.substr(0, path.rfind('/')));
    reliability::plant(path, bytes, 0644);
}

// ---- every container kind x --output-dir ----------------------------------------------

class IntoCopies : public ::testing::TestWithParam<std::string> {};

// Builds one container from the planted tree, cleans it into "out", and checks the result from
// three sides: the set of paths reported, the bytes and mode of each copy, and the container
// itself, which a second run must still find infected.
TEST_P(IntoCopies, EachCopyEqualsTheCleaningAndTheContainerStaysAsItWas) {
    const containers::Format& format = containers::format_named(GetParam());
    TempDir t;
    containers::write_tree(t / "tree");
    // An empty string means the container was made; otherwise the text says why it could not be,
    // and the test is skipped instead of failed.
    const std::string cannot = containers::make_container(format, t / "tree", t.path());
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    const std::string container = t / format.file;
    // Taken after the container is complete and before the first run, so any later difference
    // comes from the run.
    const testsupport::FileState before = file_state(container);

    std::vector<std::string> args = {"--json", "-s", "-a", "-c", "--output-dir=out", format.file};
    if (format.nested) args.insert(args.begin(), "-i");
    const testsupport::RunResult r = quarnel(args, t.path());
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // The expected paths are built from the planted list, once for each root of the format. Hidden
    // files, and files in hidden folders, are left out only where the format carries hidden bits;
    // elsewhere nothing marks them as hidden and they are expected like the rest.
    std::set<std::string> want, got;
    for (const std::string& root : format.roots)
        for (const containers::Planted& p : containers::planted())
            if (p.infected && !(format.hidden_bits && (p.hidden || p.in_hidden_dir)))
                want.insert(format.file + root + "/" + p.path);
    for (const Cleaning& c : cleanings(r, t.path())) {
        SCOPED_TRACE(c.path);
        got.insert(c.path);
        EXPECT_EQ(c.outcome, "cleaned") << c.reason;
        // The expected name comes from dos::copy_relative_path, so this checks that the report
        // agrees with that function. Names spelled out in full are checked in the CopyTargets
        // tests.
        EXPECT_EQ(c.written_to, "out/" + dos::copy_relative_path(c.path));
        // The last "!/" is the one that counts when an archive lies inside another container:
        // "a.iso!/b.zip!/SUB/X.EXE" gives "SUB/X.EXE", the path as it was planted.
        const std::string inside = c.path.substr(c.path.rfind("!/") + 2);
        const reliability::Infected* sample = sample_at(inside);
        // Ends the test here for a path that was never planted infected, before the pointer is
        // used below.
        ASSERT_NE(sample, nullptr);
        // first_difference returns a text that is empty when both are equal, so a failure prints
        // where they part instead of dumping two whole files.
        EXPECT_EQ(reliability::first_difference(read_bytes(t / c.written_to), sample->quarnel_cleaned), "");
        // A copy out of a container gets the mode of any new file under the current umask.
        // HostCopies below expects the source's own mode instead.
        EXPECT_EQ(file_state(t / c.written_to).mode, new_file_mode());
    }
    // Comparing whole sets catches an infected file that was missed as well as a report for one
    // that should not be there.
    EXPECT_EQ(got, want) << r.out;
    // The source: bytes, mode and times as they were (the access time where
    // our own reader reads it); nothing but the copies beside it.
    const testsupport::FileState after = file_state(container);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.mtime_sec, before.mtime_sec);
    EXPECT_EQ(after.mtime_nsec, before.mtime_nsec);
    if (format.own_reader) {
        EXPECT_TRUE(testsupport::same_times(after, before));
    }
    // A second run finds the source as infected as it was.
    const testsupport::RunResult again = quarnel({"-s", "-a", "-i", format.file}, t.path());
    // This run has no -c, so it only reports. It finds as many infected files as were expected at
    // first, because the cleaned bytes went to "out" and not into the container.
    EXPECT_EQ(ctest_support::quarnel_infected(again.out).size(), want.size()) << again.out;
}

// Each value is looked up with containers::format_named, so a kind added here must have its entry
// there.
INSTANTIATE_TEST_SUITE_P(Kinds, IntoCopies,
                         ::testing::Values("fat32", "iso", "zip", "7z", "tar_gz", "vmdk", "vhd", "e01", "iso_zip"));

// A host tree, writable or not: each copy equals the cleaning in place of a
// duplicate tree byte for byte and has its source's mode and times.
class HostCopies : public ::testing::TestWithParam<bool> {};

// Two equal trees are written: "dup" is cleaned in place as the reference and "tree" is cleaned
// into "out". Only "tree" is made read-only, since cleaning "dup" in place has to write to it.
TEST_P(HostCopies, EachCopyEqualsTheCleaningInPlaceWithTheSourcesModeAndTimes) {
    const bool read_only = GetParam();
    TempDir t;
    containers::write_tree(t / "tree");
    containers::write_tree(t / "dup");
    std::map<std::string, testsupport::FileState> before;
    for (const containers::Planted& p : containers::planted()) {
        if (read_only) ::chmod((t / "tree/" + p.path).c_str(), 0444);
        // With old times on the source, a copy that merely kept the time of its own writing would
        // fail the comparisons of mtime below. The state is recorded last, so that it includes
        // both the new mode and these times.
        testsupport::set_old_times(t / "tree/" + p.path);
        before[p.path] = file_state(t / "tree/" + p.path);
    }
    // Done once all the files are prepared. Mode 0555 still lets the folders be listed and
    // entered, but an ordinary user can no longer create anything in them.
    if (read_only)
        for (const char* d : {"tree/SUB/Deeper Folder", "tree/SUB", "tree/HIDDEN", "tree"}) ::chmod((t / d).c_str(), 0555);
    const testsupport::RunResult in_place = quarnel({"-s", "-a", "-c", "dup"}, t.path());
    const testsupport::RunResult r = quarnel({"-s", "-a", "-c", "--output-dir", "out", "tree"}, t.path());
    // Write permission comes back before the first ASSERT, which may leave the test early: an
    // ordinary user cannot delete entries from a 0555 folder. The files keep 0444, because their
    // mode is still compared with the recorded state.
    if (read_only)
        for (const char* d : {"tree", "tree/HIDDEN", "tree/SUB", "tree/SUB/Deeper Folder"}) ::chmod((t / d).c_str(), 0755);
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.err;
    std::size_t copies = 0;
    for (const containers::Planted& p : containers::planted()) {
        SCOPED_TRACE(p.path);
        const testsupport::FileState source = file_state(t / "tree/" + p.path);
        EXPECT_EQ(source, before[p.path]) << "the source changed";
        const std::string copy = t / "out/tree/" + p.path;
        // The text report decides what to expect: a copy must exist exactly where this sentence
        // was printed, so both an unreported copy and a reported but absent one fail.
        const bool cleaned = r.out.find("Virus removed from tree/" + p.path + "; cleaned copy written to out/tree/" +
                                        p.path + ".\n") != std::string::npos;
        EXPECT_EQ(::access(copy.c_str(), F_OK) == 0, cleaned) << r.out;
        if (!cleaned) continue;
        ++copies;
        const testsupport::FileState written = file_state(copy);
        // The copy is held against two references, the file cleaned in place in "dup" and the
        // sample's stored cleaned bytes, so the two ways of cleaning cannot drift together
        // unnoticed.
        EXPECT_EQ(reliability::first_difference(written.bytes, read_bytes(t / "dup/" + p.path)), "");
        EXPECT_EQ(written.bytes, sample_at(p.path)->quarnel_cleaned);
        EXPECT_EQ(written.mode, source.mode);
        EXPECT_EQ(written.mtime_sec, source.mtime_sec);
        EXPECT_EQ(written.mtime_nsec, source.mtime_nsec);
    }
    // What the cleaning in place cleans (no hidden file), the copies hold.
    EXPECT_EQ(copies, ctest_support::quarnel_infected(in_place.out).size()) << in_place.out << r.out;
}

// The names given here replace the bare index in the test's name, so a failure shows whether the
// writable or the read_only tree was in use.
INSTANTIATE_TEST_SUITE_P(Host, HostCopies, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "read_only" : "writable"; });

// An ext4 image with a plain file and one with holes: each copy equals what
// the cleaning in place of the same image leaves (read back with debugfs).
TEST(ExtCopies, ACopyOfAFileWithHolesEqualsItsCleaningInPlace) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs", "debugfs", "e2fsck");
    TempDir t;
    const reliability::Infected& sample = reliability::infected_sample("console", 0, 0);
    Bytes holey = sample.infected;
    // The 16 KiB of zeros added at the end also guarantee that the range filled next lies inside
    // the buffer, however short the sample is.
    holey.resize(holey.size() + 16 * 1024, 0);
    // Bytes 5120 to 7167 become zero, which is exactly blocks 5 and 6 of the file, counted from 0,
    // at the image's block size of 1024. This gives a gap in the middle as well as one at the end.
    std::fill(holey.begin() + 5 * 1024, holey.begin() + 7 * 1024, 0);
    testsupport::write_bytes(t / "holey.exe", holey);
    testsupport::write_bytes(t / "plain.exe", sample.infected);
    testsupport::make_dirs(t / "src/W");
    // ref.img is copied before any run, so both images start out identical and the in-place result
    // in one is a fair reference for the copies from the other.
    containers::shell(t.path(), "cp --sparse=always holey.exe src/W/HOLEY.EXE && cp plain.exe src/W/PLAIN.EXE && "
                                "mke2fs -q -F -t ext4 -b 1024 -d src ext.img 8M && cp ext.img ref.img");
    testsupport::set_old_times(t / "ext.img");
    const testsupport::FileState before = file_state(t / "ext.img");
    const testsupport::RunResult ref = quarnel({"-s", "-c", "ref.img"}, t.path());
    // If the reference run had left a file uncleaned, the comparisons below would have nothing
    // sound to compare with, so the test stops here.
    ASSERT_EQ(ctest_support::quarnel_not_cleaned(ref.out), std::vector<std::string>{}) << ref.out;
    const testsupport::RunResult r = quarnel({"--json", "-s", "-c", "--output-dir=out", "ext.img"}, t.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"W/HOLEY.EXE", "W/PLAIN.EXE"}) {
        SCOPED_TRACE(name);
        // The stored cleaned bytes of the sample cannot serve for HOLEY.EXE, whose contents were
        // changed above; the reference is therefore read out of the image that was cleaned in
        // place.
        const Bytes reference = ctest_support::ext_copied_out(t / "ref.img", name);
        // Shows that the reference really was changed by cleaning. Otherwise a copy and a
        // reference both left infected would count as equal.
        EXPECT_NE(reference, read_bytes(t / (name == std::string("W/HOLEY.EXE") ? "holey.exe" : "plain.exe")));
        EXPECT_EQ(reliability::first_difference(read_bytes(t / "out/ext.img/" + name), reference), "");
    }
    EXPECT_EQ(file_state(t / "ext.img"), before);
    EXPECT_EQ(ctest_support::ext_problems(t / "ext.img"), "");
}

// ---- --backup-dir -------------------------------------------------------------------------

// In a FAT32 image and on the host: the backups hold the files as they were,
// and the cleaning in place leaves exactly what a run without backups leaves.
TEST(Backups, EachBackupIsTheFileAsItWasAndTheCleaningInPlaceIsTodays) {
    const containers::Format& format = containers::format_named("fat32");
    TempDir t;
    containers::write_tree(t / "tree");
    const std::string cannot = containers::make_container(format, t / "tree", t.path());
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    // The control copies are made before any run, and cp -a keeps modes and times, so the runs
    // with and without --backup-dir start from the same state.
    containers::shell(t.path(), "cp -a big.img plain.img && cp -a tree plain_tree");
    const testsupport::RunResult today_img = quarnel({"-s", "-a", "-c", "plain.img"}, t.path());
    const testsupport::RunResult today_tree = quarnel({"-s", "-a", "-c", "plain_tree"}, t.path());
    // Both backup runs share "bk". Their names do not meet there, because each starts with what
    // was cleaned: "big.img" or "tree".
    const testsupport::RunResult img = quarnel({"--json", "-s", "-a", "-c", "--backup-dir=bk", "big.img"}, t.path());
    const testsupport::RunResult tree = quarnel({"--json", "-s", "-a", "-c", "--backup-dir=bk", "tree"}, t.path());
    EXPECT_EQ(img.status, 0) << img.out << img.err;
    EXPECT_EQ(tree.status, 0) << tree.out << tree.err;
    // The whole image is compared, not just the files in it, so a stray change anywhere in the
    // file system's own structures would show too.
    EXPECT_EQ(read_bytes(t / "big.img"), read_bytes(t / "plain.img"));
    std::size_t kept = 0;
    for (const testsupport::RunResult* run : {&img, &tree}) {
        for (const Cleaning& c : cleanings(*run, t.path())) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(c.outcome, "cleaned") << c.reason;
            EXPECT_EQ(c.written_to, "");
            EXPECT_EQ(c.backup, "bk/" + dos::copy_relative_path(c.path));
            const std::size_t bang = c.path.rfind("!/");
            // A path in the image is cut after its last "!/". A host path has none, and substr(5)
            // drops "tree/": "tree/SUB/X.EXE" gives "SUB/X.EXE".
            const std::string inside = bang == std::string::npos ? c.path.substr(5) : c.path.substr(bang + 2);
            EXPECT_EQ(read_bytes(t / c.backup), sample_at(inside)->infected);
            if (bang == std::string::npos) {
                // The prefix leads to the control tree: "plain_" + "tree/SUB/X.EXE" is
                // "plain_tree/SUB/X.EXE", cleaned without backups.
                EXPECT_EQ(read_bytes(t / c.path), read_bytes(t / "plain_" + c.path));
                EXPECT_EQ(file_state(t / c.backup).mode, file_state(t / "plain_" + c.path).mode);
            }
            ++kept;
        }
    }
    // The loop checks only files that were reported, so the total is held against what the two
    // control runs found. A file passed over in silence would make it too small.
    EXPECT_EQ(kept, ctest_support::quarnel_infected(today_img.out).size() + ctest_support::quarnel_infected(today_tree.out).size());
    // Keeps the test from passing on empty reports, where 0 would equal 0.
    EXPECT_GT(kept, 4u);
}

TEST(Backups, AFileWhoseBackupCannotBeKeptIsNotCleaned) {
    TempDir t;
    const reliability::Infected& sample = reliability::infected_sample("console", 0, 0);
    plant(t / "T/A.EXE", sample.infected);
    const testsupport::FileState before = file_state(t / "T/A.EXE");
    testsupport::make_dirs(t / "bk/T");
    // Takes the very name the backup of T/A.EXE would get. The backup has to be kept before the
    // file is touched, so this one obstacle must stop the cleaning as well.
    testsupport::write_bytes(t / "bk/T/A.EXE", {'o', 'l', 'd'});
    const testsupport::RunResult r = quarnel({"-c", "--backup-dir=bk", "T/A.EXE"}, t.path());
    EXPECT_EQ(r.out.find("Virus removed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("T/A.EXE could not be cleaned.\n  Reason: its backup could not be kept: a file is already at "
                         "bk/T/A.EXE; nothing was written.\n"),
              std::string::npos)
        << r.out;
    // The full state is compared, so the refusal must leave the times alone as well as the bytes.
    EXPECT_EQ(file_state(t / "T/A.EXE"), before);
    EXPECT_EQ(read_bytes(t / "bk/T/A.EXE"), (Bytes{'o', 'l', 'd'}));
}

// ---- what is never written ----------------------------------------------------------------

TEST(CopyTargets, AFileAtTheNameALinkOnTheWayAndTwoFilesForOneNameAreSaidAndNothingIsOverwritten) {
    TempDir t;
    const reliability::Infected& sample = reliability::infected_sample("console", 0, 0);
    plant(t / "T/A.EXE", sample.infected);
    plant(t / "T/B.EXE", sample.infected);
    plant(t / "T/C.EXE", sample.infected);
    // Zipped from inside T so that the entry is called plain "A.EXE", which makes its reported
    // path "disk.zip!/A.EXE".
    containers::shell(t.path(), "cd T && zip -q -0 ../disk.zip A.EXE");
    testsupport::make_dirs(t / "out/T");
    testsupport::make_dirs(t / "elsewhere");
    testsupport::write_bytes(t / "out/T/A.EXE", {'m', 'i', 'n', 'e'});
    // The copy of disk.zip!/A.EXE belongs in the folder out/disk.zip, and that name is now a link.
    // If it were followed, the copy would land in "elsewhere", which is checked near the end.
    ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "out/disk.zip").c_str()), 0);
    // T/B.EXE twice: the second finds the first's copy at its name.
    const std::string list = "T/A.EXE\ndisk.zip\nT/B.EXE\n./T/B.EXE\n/" + (t / "T/C.EXE").substr(1) + "\n";
    testsupport::write_bytes(t / "list", Bytes(list.begin(), list.end()));
    const testsupport::RunResult r =
        quarnel({"--json", "-c", "--output-dir=out", "--files-from=list"}, t.path());
    // One file that could not be cleaned is enough for status 1, even though others in the same
    // run were cleaned.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<Cleaning> said = cleanings(r, t.path());
    // One record for each line of the list, in the list's order. The assertion also keeps the
    // indexing below within bounds.
    ASSERT_EQ(said.size(), 5u) << r.out;
    EXPECT_EQ(said[0].outcome, "not_cleaned");
    EXPECT_EQ(said[0].reason, "a file is already at out/T/A.EXE; nothing was written");
    EXPECT_EQ(said[1].path, "disk.zip!/A.EXE");
    EXPECT_EQ(said[1].reason, "out/disk.zip is a symbolic link; nothing was written");
    EXPECT_EQ(said[2].outcome, "cleaned");
    EXPECT_EQ(said[2].written_to, "out/T/B.EXE");
    // "./T/B.EXE" and "T/B.EXE" lead to the same copy name, out/T/B.EXE, so the second meets the
    // copy the first has just made and is refused like any other file already there.
    EXPECT_EQ(said[3].outcome, "not_cleaned");
    EXPECT_EQ(said[3].reason, "a file is already at out/T/B.EXE; nothing was written");
    // An absolute path is kept below the output folder without its leading slash: "/x/T/C.EXE"
    // goes to "out/x/T/C.EXE".
    EXPECT_EQ(said[4].written_to, "out/" + (t / "T/C.EXE").substr(1));
    EXPECT_EQ(read_bytes(t / "out/T/A.EXE"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(read_bytes(t / "out/T/B.EXE"), sample.quarnel_cleaned);
    EXPECT_EQ(read_bytes(t / "out/" + (t / "T/C.EXE").substr(1)), sample.quarnel_cleaned);
    EXPECT_EQ(::access((t / "elsewhere/A.EXE").c_str(), F_OK), -1);
    EXPECT_EQ(read_bytes(t / "T/B.EXE"), sample.infected);
    // The text form says why each was not written.
    testsupport::write_bytes(t / "out/T/C.EXE", {'x'});
    // Given by its relative name this time, the file's copy belongs at out/T/C.EXE, where a file
    // was just put; the copy made earlier from the absolute path lies elsewhere and is not in the
    // way.
    const testsupport::RunResult text = quarnel({"-c", "--output-dir=out", "T/C.EXE"}, t.path());
    EXPECT_NE(text.out.find("T/C.EXE could not be cleaned.\n  Reason: a file is already at out/T/C.EXE; nothing was "
                            "written.\n"),
              std::string::npos)
        << text.out;
}

TEST(CopyTargets, NamesThatAreNoUtf8AreKeptByteForByte) {
    TempDir t;
    const reliability::Infected& sample = reliability::infected_sample("console", 0, 0);
    // Both the folder and the file name hold bytes that do not form UTF-8: 0xe9 is followed by no
    // continuation byte, and 0xff never occurs in UTF-8. The 0x01 adds a control character.
    const std::string name = "D\xe9j\xe0/\xff\x01.EXE";
    plant(t / "T/" + name, sample.infected);
    const testsupport::RunResult r = quarnel({"--json", "-s", "-c", "--output-dir=out", "T"}, t.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(t / "out/T/" + name), sample.quarnel_cleaned);
    // JSON text cannot carry such bytes as they are, so the exact name is read from the base64
    // field and decoded before it is compared.
    const std::vector<std::string> b64 =
        ctest_support::json_fields(r.out, t.path(), "cleaning", ".written_to_b64 // \"\"");
    ASSERT_EQ(b64.size(), 1u) << r.out;
    EXPECT_EQ(testsupport::from_base64(b64[0]), "out/T/" + name);
}

TEST(CopyTargets, TheFolderOfCopiesInsideTheTreeIsNeverWalked) {
    TempDir t;
    const reliability::Infected& sample = reliability::infected_sample("console", 0, 0);
    plant(t / "T/A.EXE", sample.infected);
    plant(t / "T/SUB/B.EXE", sample.infected);
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        // Each round starts without the copies of the one before, which would otherwise be in the
        // way of the first run.
        containers::shell(t.path(), "rm -rf T/copies");
        const testsupport::RunResult r = quarnel({"--json", jobs, "-s", "-c", "--output-dir=T/copies", "T"}, t.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> paths = testsupport::exact_paths(r.out, "infected");
        // The order is compared too, so four jobs must report the files just as one job does.
        EXPECT_EQ(paths, (std::vector<std::string>{"T/A.EXE", "T/SUB/B.EXE"})) << r.out;
        EXPECT_EQ(read_bytes(t / "T/copies/T/SUB/B.EXE"), sample.quarnel_cleaned);
        // Run again, the copies already there: still not walked, and not overwritten.
        const testsupport::RunResult again = quarnel({"--json", jobs, "-s", "-a", "-c", "--output-dir=T/copies", "T"}, t.path());
        // The sources were never cleaned, so the same two files are found again, and nothing from
        // T/copies joins them.
        EXPECT_EQ(testsupport::exact_paths(again.out, "infected"), paths) << again.out;
    }
}

// ---- the options --------------------------------------------------------------------------

struct Misuse {
    // Labels a failure, and marks out the "no_value" case, which is treated differently below.
    const char* name;
    std::vector<std::string> args;
    // The whole of stderr in a JSON run, but only its beginning in a text run.
    const char* said;
};

TEST(CopyOptions, MisusesAreUsageErrorsThatWriteNothing) {
    TempDir t;
    plant(t / "T/A.EXE", reliability::infected_sample("console", 0, 0).infected);
    testsupport::write_bytes(t / "afile", {'x'});
    const std::vector<Misuse> misuses = {
        {"both", {"-c", "--output-dir=o", "--backup-dir=b", "T"}, "quarnel: give --output-dir or --backup-dir, not both\n"},
        {"no_cleaning", {"--output-dir=o", "T"}, "quarnel: --output-dir and --backup-dir are for a run that cleans (-c)\n"},
        {"backup_no_cleaning", {"-s", "--backup-dir", "b", "T"},
         "quarnel: --output-dir and --backup-dir are for a run that cleans (-c)\n"},
        {"not_a_folder", {"-c", "--output-dir=afile", "T"}, "quarnel: --output-dir: afile: not a folder\n"},
        {"no_parent", {"-c", "--backup-dir=none/b", "T"}, "quarnel: --backup-dir: none/b: No such file or directory\n"},
        {"no_value", {"-c", "T", "--output-dir"}, "quarnel: option '--output-dir' given twice or without its value\n"},
    };
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.name);
        std::vector<std::string> json = m.args;
        // Put in front, not at the end: "no_value" depends on --output-dir being the last
        // argument, with nothing after it to be taken as its value.
        json.insert(json.begin(), "--json");
        const testsupport::RunResult r = quarnel(json, t.path());
        // The same mistake ends with status 2 and an empty stdout under --json, but with status 1
        // and the usage on stdout in a text run.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, m.said);
        const testsupport::RunResult text = quarnel(m.args, t.path());
        EXPECT_EQ(text.status, 1);
        EXPECT_NE(text.out.find("usage: Quarnel"), std::string::npos) << text.out;
        // The reason first, then the banner and the usage, as for an unknown option.
        if (std::string(m.name) != "no_value") {
            EXPECT_EQ(text.err.substr(0, std::string(m.said).size()), m.said);
        }
        // Checked for each misuse: the folders "o" and "b" named in the arguments must not have
        // been made, and the infected file must still hold its original bytes.
        EXPECT_EQ(::access((t / "o").c_str(), F_OK), -1);
        EXPECT_EQ(::access((t / "b").c_str(), F_OK), -1);
        EXPECT_EQ(read_bytes(t / "T/A.EXE"), reliability::infected_sample("console", 0, 0).infected);
    }
    // A missing folder is made; its parent must be there.
    const testsupport::RunResult made = quarnel({"-c", "--output-dir=made", "T/A.EXE"}, t.path());
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(read_bytes(t / "made/T/A.EXE"), reliability::infected_sample("console", 0, 0).quarnel_cleaned);
}

}  // namespace
