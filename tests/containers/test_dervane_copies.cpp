// Dervane cleaning into copies (--output-dir) and keeping backups before a
// cleaning in place (--backup-dir), through the real program on a terminal:
// every container kind it reads (the tree of programs in raw FAT images,
// ISO, ZIP, 7z, tar.gz, VMDK, VHD, E01 and the rest, on the host, on a
// read-only tree, a sparse file in ext4) with /AUTOCLEAN and with /PROMPT
// answered Y. Each copy read back is the original program (the fragments
// restored, as in place), has its source's mode and modification time where
// the source is a host file, and nothing but the copies is left under DIR;
// the sources keep their bytes and times. A backup is the file as it was; the
// cleaning in place beside it is today's. An existing copy is never
// overwritten, a link planted on the way never followed, names that are not
// UTF-8 kept, two sources with one copy name said, the folder of copies
// never walked, and the misuses of the options refused before anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cleaning_support.h"
#include "containers_support.h"
#include "reliability/container_trees.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

using containers::Format;
using containers::Planted;
using fixtures::Bytes;
using testsupport::FileState;

// The samples write_tree plants, by their infected bytes: what Dervane
// restores of each.
const Bytes& original_of(const Bytes& infected) {
    static const std::vector<reliability::Infected> samples = {
        reliability::infected_sample("console", 1, 0),
        reliability::infected_sample("sections", 2, 1),
        reliability::infected_sample("gui", 0, 0),
    };
    for (const reliability::Infected& s : samples)
        if (s.infected == infected) return s.clean;
    static const Bytes none;
    return none;
}

// Every file below dir that is no folder (with "@" after a link), by its path
// below it ("a/b/C.EXE"), and its path.
std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const std::string& name : testsupport::names_below(dir)) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out[name + (S_ISLNK(st.st_mode) ? "@" : "")] = path;
    }
    return out;
}

// The path below DIR of a file reported as `reported`: each container's "!"
// a folder (a volume's "!p2" the folder "p2").
std::string below_dir(std::string reported) {
    for (std::size_t at; (at = reported.find('!')) != std::string::npos;)
        reported.replace(at, 1, reported.compare(at, 2, "!/") == 0 ? "" : "/");
    return reported;
}

// The path that names the format's tree: the container, or the container
// inside it.
std::string typed_tree(const Format& f) {
    return f.nested ? f.file + f.roots.front().substr(0, f.roots.front().size() - 1) : f.file;
}

// The infected programs the walk of the format reaches, as the screen names
// them, and their paths in the tree: hidden folders are not entered where the
// format keeps the bit.
struct Reached {
    std::vector<std::string> reported;
    std::vector<std::string> inside;
};
Reached reached(const Format& f) {
    Reached out;
    for (const std::string& root : f.roots)
        for (const Planted& p : containers::planted())
            if (p.infected && containers::exe_name(p.path) && !(f.hidden_bits && p.in_hidden_dir)) {
                out.reported.push_back(f.file + root + "/" + p.path);
                out.inside.push_back(p.path);
            }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The screen's row for each cleaned file names its copy.
void expect_copies_named(const std::string& out, const std::vector<std::string>& reported, const std::string& dir) {
    for (const std::string& r : reported)
        EXPECT_TRUE(dervane_test::walk_says(out, "Removed successfully; cleaned copy written to " + dir + "/" + below_dir(r) + " "))
            << r << "\n" << out;
}

// Host trees beside the container kinds: the tree itself, and the same tree
// read-only to the user the program runs as.
std::vector<Format> table() {
    std::vector<Format> all = {
        {"host", "tree", {""}, false, false, true},
        {"host_read_only", "tree", {""}, false, false, true},
    };
    for (const Format& f : containers::formats()) all.push_back(f);
    return all;
}

class DervaneIntoCopies : public ::testing::TestWithParam<Format> {};

// /AUTOCLEAN, then /PROMPT answered Y for each file, each into a folder of
// its own: the same copies, and the source as it was.
TEST_P(DervaneIntoCopies, EachCopyIsTheOriginalProgramAndTheSourceIsAsItWas) {
    const Format& f = GetParam();
    const bool host = f.name.rfind("host", 0) == 0;
    const bool read_only = f.name == "host_read_only";
    testsupport::TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    const std::string here = t / "here";
    testsupport::make_dirs(here);
    ASSERT_EQ(::chmod(here.c_str(), 0777), 0);  // the copies' folders are made there, also by nobody
    containers::write_tree(host ? here + "/tree" : t / "tree");
    if (!host) {
        const std::string why = containers::make_container(f, t / "tree", here);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    if (read_only) containers::shell(here, "chmod -R a-w tree");
    const std::string source = here + "/" + f.file;
    const std::map<std::string, std::string> sources = host ? files_below(source) : std::map<std::string, std::string>{};
    std::map<std::string, FileState> before;
    if (host)
        for (const auto& [name, path] : sources) before[name] = testsupport::file_state(path);
    else before[f.file] = testsupport::file_state(source);

    const Reached found = reached(f);
    const std::vector<std::string>& infected = found.reported;
    for (const bool prompt : {false, true}) {
        SCOPED_TRACE(prompt ? "/PROMPT" : "/AUTOCLEAN");
        const std::string dir = prompt ? "asked" : "copies";
        dervane_test::Run run;
        run.args = {typed_tree(f), prompt ? "/PROMPT" : "/AUTOCLEAN", "--output-dir=" + dir};
        run.cwd = here;
        run.input = prompt ? "x" + std::string(infected.size(), 'Y') : "x";
        run.as_nobody = read_only;
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        if (!r.setup_error.empty()) GTEST_SKIP() << r.setup_error;
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(sorted(ctest_support::dervane_removed(r.out)), sorted(infected)) << r.out;
        EXPECT_EQ(ctest_support::dervane_not_removed(r.out), std::vector<std::string>{}) << r.out;
        EXPECT_EQ(dervane_test::totals(r.out).cleaned.value_or(999), infected.size());
        expect_copies_named(r.out, infected, dir);
        if (prompt) {
            EXPECT_EQ(reliability::occurrences(r.out, "Disinfect ( Y/N )?"), infected.size()) << r.out;
        }

        // Under DIR exactly the copies, each the original program.
        std::vector<std::string> want;
        for (const std::string& i : infected) want.push_back(below_dir(i));
        std::vector<std::string> got;
        const std::map<std::string, std::string> copies = files_below(here + "/" + dir);
        for (const auto& [name, path] : copies) got.push_back(name);
        ASSERT_EQ(got, sorted(want));
        for (std::size_t k = 0; k < infected.size(); ++k) {
            const std::string& i = infected[k];
            SCOPED_TRACE(i);
            // (Read as it was planted: a read of the source here would move its access time.)
            const Bytes planted =
                host ? before.at(found.inside[k]).bytes : testsupport::read_bytes(t / "tree/" + found.inside[k]);
            const FileState copy = testsupport::file_state(here + "/" + dir + "/" + below_dir(i));
            EXPECT_EQ(reliability::first_difference(copy.bytes, original_of(planted)), "");
            if (host) {
                // The source's mode and modification time.
                const FileState& was = before.at(found.inside[k]);
                EXPECT_EQ(copy.mode, was.mode);
                EXPECT_EQ(copy.mtime_sec, was.mtime_sec);
                EXPECT_EQ(copy.mtime_nsec, was.mtime_nsec);
            }
        }
        // The sources: bytes, mode, times (the access time where the program
        // reads them itself), and no change of their inode either.
        for (const auto& [name, was] : before) {
            SCOPED_TRACE(name);
            const FileState now = testsupport::file_state(host ? sources.at(name) : source);
            EXPECT_TRUE(now.bytes == was.bytes) << "the source's bytes changed";
            EXPECT_EQ(now.mode, was.mode);
            EXPECT_EQ(now.mtime_sec, was.mtime_sec);
            EXPECT_EQ(now.mtime_nsec, was.mtime_nsec);
            EXPECT_TRUE(testsupport::same_ctime(now, was)) << "the source was written or its mode set";
            // (A user who does not own the file moves its access time by a read.)
            if (f.own_reader && !read_only) {
                EXPECT_TRUE(testsupport::same_times(now, was)) << "the source's access time moved";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DervaneIntoCopies, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Format>& p) { return p.param.name; });

// An ext4 image: a plain file, and a file with holes copied whole, its holes
// as the zeros they read as, and cleaned in the copy: the copy equals the
// file read out by debugfs and cleaned in place on the host.
TEST(DervaneIntoCopiesSparse, AFileWithHolesInExt4IsCleanedInItsCopy) {
    const std::string missing = testsupport::missing_tool({"mke2fs", "debugfs"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    testsupport::TempDir t;
    const reliability::Infected sample = reliability::infected_sample("sections", 2, 1);
    Bytes holed = sample.infected;
    holed.resize((holed.size() / 4096 + 8) * 4096, 0);  // a tail that becomes holes
    const reliability::Infected plain = reliability::infected_sample("console", 1, 0);
    const std::string image = testsupport::make_ext4_image(
        t.path(), {testsupport::image_file("HOLES.EXE", holed), testsupport::image_file("PLAIN.EXE", plain.infected)});
    testsupport::RunOptions size;
    size.args = {"-c", "dumpe2fs -h '" + image + "' 2>/dev/null | sed -n 's/^Block size: *//p'"};
    size.input_devnull = true;
    const std::uint64_t block_size = std::stoull(testsupport::run_program("/bin/sh", size).out);
    ASSERT_GE(block_size, 1024u);
    const std::uint64_t first = (sample.infected.size() + 4096) / block_size + 1;
    for (std::uint64_t block = first; block < holed.size() / block_size; ++block)
        ctest_support::ext_punch(image, "HOLES.EXE", block);
    ASSERT_EQ(ctest_support::ext_copied_out(image, "HOLES.EXE"), holed);
    testsupport::RunOptions blocks;
    blocks.args = {"-c", "debugfs -R 'blocks /HOLES.EXE' '" + image + "' 2>/dev/null | wc -w"};
    blocks.input_devnull = true;
    ASSERT_LT(std::stoull(testsupport::run_program("/bin/sh", blocks).out) * block_size, holed.size())
        << "the file has no holes";
    testsupport::set_old_times(image);
    const std::string typed = image.substr(image.rfind('/') + 1);
    const FileState before = testsupport::file_state(image);

    const testsupport::RunResult r = ctest_support::dervane({typed, "/AUTOCLEAN", "--output-dir=out"}, t.path());
    ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
    EXPECT_EQ(ctest_support::dervane_removed(r.out), (std::vector<std::string>{typed + "!/HOLES.EXE", typed + "!/PLAIN.EXE"}))
        << r.out;
    EXPECT_TRUE(testsupport::read_bytes(t / ("out/" + typed + "/PLAIN.EXE")) == plain.clean);

    // The reference: the same bytes cleaned in place on the host.
    testsupport::make_dirs(t / "ref");
    testsupport::write_bytes(t / "ref/HOLES.EXE", holed, 0644);
    ASSERT_TRUE(ctest_support::ended_normally(ctest_support::dervane({"ref", "/AUTOCLEAN"}, t.path())));
    const Bytes reference = testsupport::read_bytes(t / "ref/HOLES.EXE");
    Bytes want = sample.clean;
    want.resize(holed.size(), 0);
    EXPECT_EQ(reliability::first_difference(reference, want), "");
    EXPECT_EQ(reliability::first_difference(testsupport::read_bytes(t / ("out/" + typed + "/HOLES.EXE")), reference), "");
    EXPECT_TRUE(testsupport::file_state(image) == before) << "the image changed";
}

// ---- --backup-dir ------------------------------------------------------------------------

// A host tree and a FAT image cleaned in place with --backup-dir: each
// backup is the file as it was (bytes, and on the host its mode and times,
// also of a read-only file), and the cleaning is today's: the tree and the
// image as a run without the option leaves them. JSON names each backup.
TEST(DervaneBackups, EachBackupIsTheFileAsItWasAndTheCleaningIsTodays) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mattrib");
    for (const std::string kind : {"host", "fat16"}) {
        SCOPED_TRACE(kind);
        testsupport::TempDir t;
        containers::write_tree(t / "tree");
        ASSERT_EQ(::chmod((t / "tree/INFECTED.EXE").c_str(), 0444), 0);
        testsupport::make_dirs(t / "a");
        testsupport::make_dirs(t / "b");
        std::string typed = "tree";
        if (kind == "host") {
            containers::shell(t.path(), "cp -a tree a/ && cp -a tree b/");
        } else {
            const Format& f = containers::format_named(kind);
            ASSERT_EQ(containers::make_container(f, t / "tree", t / "a"), "");
            containers::shell(t.path(), "cp -p a/" + f.file + " b/");
            typed = f.file;
        }
        const std::map<std::string, std::string> sources =
            kind == "host" ? files_below(t / "a/" + typed) : std::map<std::string, std::string>{};
        std::map<std::string, FileState> planted;
        for (const auto& [name, path] : sources) planted[name] = testsupport::file_state(path);
        const Bytes image_before = kind == "host" ? Bytes{} : testsupport::read_bytes(t / "a/" + typed);

        const testsupport::RunResult today = ctest_support::dervane({typed, "/AUTOCLEAN"}, t / "b");
        const testsupport::RunResult r = ctest_support::dervane({typed, "/AUTOCLEAN", "--backup-dir=kept"}, t / "a");
        ASSERT_TRUE(ctest_support::ended_normally(today) && ctest_support::ended_normally(r)) << r.status << r.err;
        EXPECT_EQ(ctest_support::dervane_removed(r.out), ctest_support::dervane_removed(today.out)) << r.out;
        EXPECT_EQ(dervane_test::walk_lines(r.out), dervane_test::walk_lines(today.out));

        // The cleaning in place equals today's.
        if (kind == "host") {
            for (const auto& [name, path] : sources) {
                SCOPED_TRACE(name);
                const FileState with = testsupport::file_state(path);
                const FileState without = testsupport::file_state(t / "b/tree/" + name);
                EXPECT_TRUE(with.bytes == without.bytes);
                EXPECT_EQ(with.mode, without.mode);
                EXPECT_EQ(with.mtime_sec, planted[name].mtime_sec);
            }
        } else {
            EXPECT_EQ(reliability::first_difference(testsupport::read_bytes(t / "a/" + typed),
                                                    testsupport::read_bytes(t / "b/" + typed)),
                      "");
        }
        // Each cleaned file's backup: the file as it was.
        const std::vector<std::string> removed = ctest_support::dervane_removed(r.out);
        ASSERT_FALSE(removed.empty()) << r.out;
        std::vector<std::string> want;
        for (const std::string& name : removed) want.push_back(below_dir(name));
        std::vector<std::string> got;
        for (const auto& [name, path] : files_below(t / "a/kept")) got.push_back(name);
        EXPECT_EQ(got, sorted(want));
        for (const std::string& name : removed) {
            SCOPED_TRACE(name);
            const FileState backup = testsupport::file_state(t / "a/kept/" + below_dir(name));
            const std::string inside = kind == "host" ? name.substr(5) : name.substr(typed.size() + 2);
            const Bytes as_planted = testsupport::read_bytes(t / "tree/" + inside);
            EXPECT_TRUE(backup.bytes == as_planted) << "the backup is not the file as it was";
            if (kind == "host") {
                const FileState& was = planted.at(inside);
                EXPECT_EQ(backup.mode, was.mode);
                EXPECT_EQ(backup.mtime_sec, was.mtime_sec);
                EXPECT_EQ(backup.mtime_nsec, was.mtime_nsec);
            }
        }
        if (kind != "host") {
            EXPECT_NE(testsupport::read_bytes(t / "a/" + typed), image_before) << "nothing cleaned";
        }
    }
}

// JSON names the backup; a backup that cannot be kept (its name is taken)
// leaves the file as it was, said with the reason on the screen and in JSON.
TEST(DervaneBackups, ABackupThatCannotBeKeptLeavesTheFileAsItWas) {
    testsupport::TempDir t;
    const reliability::Infected sample = reliability::infected_sample("console", 1, 0);
    testsupport::make_dirs(t / "tree");
    reliability::plant(t / "tree/A.EXE", sample.infected, 0644);
    reliability::plant(t / "tree/B.EXE", sample.infected, 0644);
    testsupport::make_dirs(t / "kept/tree");
    testsupport::write_bytes(t / "kept/tree/B.EXE", Bytes{'o', 'l', 'd'}, 0644);
    const FileState b_before = testsupport::file_state(t / "tree/B.EXE");

    const testsupport::RunResult r =
        ctest_support::dervane_plain({"--json", "tree", "/AUTOCLEAN", "--backup-dir=kept"}, t.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(ctest_support::json_fields(r.out, t.path(), "cleaning", ".path + \" \" + .outcome + \" \" + (.backup // \"-\")"),
              (std::vector<std::string>{"tree/A.EXE cleaned kept/tree/A.EXE", "tree/B.EXE not_cleaned -"}));
    EXPECT_EQ(ctest_support::json_fields(r.out, t.path(), "cleaning", ".reason // \"\""),
              (std::vector<std::string>{"", "its backup could not be kept: a file is already at kept/tree/B.EXE; "
                                            "nothing was written"}));
    EXPECT_TRUE(testsupport::read_bytes(t / "tree/A.EXE") == sample.clean);
    EXPECT_TRUE(testsupport::read_bytes(t / "kept/tree/A.EXE") == sample.infected);
    EXPECT_TRUE(testsupport::file_state(t / "tree/B.EXE") == b_before) << "B.EXE was changed";
    EXPECT_EQ(testsupport::read_bytes(t / "kept/tree/B.EXE"), (Bytes{'o', 'l', 'd'}));

    reliability::plant(t / "tree/A.EXE", sample.infected, 0644);
    const testsupport::RunResult screen = ctest_support::dervane({"tree", "/AUTOCLEAN", "--backup-dir=kept"}, t.path());
    EXPECT_EQ(ctest_support::dervane_not_removed(screen.out), (std::vector<std::string>{"tree/A.EXE", "tree/B.EXE"}))
        << screen.out;
    EXPECT_TRUE(dervane_test::walk_says(
        screen.out, "Reason: its backup could not be kept: a file is already at kept/tree/A.EXE; nothing was written"))
        << screen.out;
    EXPECT_TRUE(testsupport::read_bytes(t / "tree/A.EXE") == sample.infected);
}

// A file the user declines at /PROMPT gets neither a copy nor a backup, and
// stays as it was; the next file, answered Y, gets its own.
TEST(DervaneBackups, ADeclinedFileGetsNoCopyAndNoBackup) {
    for (const char* option : {"--output-dir=kept", "--backup-dir=kept"}) {
        SCOPED_TRACE(option);
        testsupport::TempDir t;
        const reliability::Infected sample = reliability::infected_sample("console", 1, 0);
        testsupport::make_dirs(t / "tree");
        reliability::plant(t / "tree/A.EXE", sample.infected, 0644);
        reliability::plant(t / "tree/B.EXE", sample.infected, 0644);
        const FileState a_before = testsupport::file_state(t / "tree/A.EXE");
        dervane_test::Run run;
        run.args = {"tree", "/PROMPT", option};
        run.cwd = t.path();
        run.input = "xNY";
        const testsupport::RunResult r = dervane_test::run_dervane(run);
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.err;
        EXPECT_EQ(ctest_support::dervane_removed(r.out), std::vector<std::string>{"tree/B.EXE"}) << r.out;
        std::vector<std::string> kept;
        for (const auto& [name, path] : files_below(t / "kept")) kept.push_back(name);
        EXPECT_EQ(kept, std::vector<std::string>{"tree/B.EXE"});
        EXPECT_TRUE(testsupport::file_state(t / "tree/A.EXE") == a_before) << "the declined file changed";
    }
}

// ---- what is never written -----------------------------------------------------------------

struct Hostile {
    testsupport::TempDir t;
    reliability::Infected sample = reliability::infected_sample("sections", 2, 1);
    Hostile() {
        testsupport::make_dirs(t / "tree/sub");
        reliability::plant(t / "tree/A.EXE", sample.infected, 0644);
        reliability::plant(t / "tree/sub/B.EXE", sample.infected, 0644);
    }
};

// A file already at a copy's name stays as it is; the copy is said as not
// written, with the reason, and the other files are cleaned into theirs.
TEST(DervaneNeverWritten, AFileAtTheCopysNameIsNeverOverwritten) {
    Hostile h;
    testsupport::make_dirs(h.t / "out/tree");
    testsupport::write_bytes(h.t / "out/tree/A.EXE", Bytes{'m', 'i', 'n', 'e'}, 0600);
    const testsupport::RunResult r = ctest_support::dervane({"tree", "/AUTOCLEAN", "--output-dir=out"}, h.t.path());
    EXPECT_EQ(ctest_support::dervane_not_removed(r.out), std::vector<std::string>{"tree/A.EXE"}) << r.out;
    EXPECT_TRUE(dervane_test::walk_says(r.out, "Reason: a file is already at out/tree/A.EXE; nothing was written"))
        << r.out;
    EXPECT_EQ(ctest_support::dervane_removed(r.out), std::vector<std::string>{"tree/sub/B.EXE"}) << r.out;
    EXPECT_EQ(dervane_test::totals(r.out).cleaned.value_or(9), 1u);
    EXPECT_EQ(testsupport::read_bytes(h.t / "out/tree/A.EXE"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_TRUE(testsupport::read_bytes(h.t / "out/tree/sub/B.EXE") == h.sample.clean);
    EXPECT_EQ(files_below(h.t / "out").size(), 2u) << "a temporary file was left";

    const testsupport::RunResult j =
        ctest_support::dervane_plain({"--json", "tree", "/AUTOCLEAN", "--output-dir=out"}, h.t.path());
    EXPECT_EQ(j.status, 1) << "infected files are left: " << j.out;
    EXPECT_EQ(ctest_support::json_fields(j.out, h.t.path(), "cleaning", ".outcome + \" \" + (.written_to // \"-\")"),
              (std::vector<std::string>{"not_cleaned -", "not_cleaned -"}));
}

// A link planted where a folder of the copy's way should be (DIR/tree made
// a link to another folder before the run) is never followed: nothing is
// written through it, and the file is said as not cleaned.
TEST(DervaneNeverWritten, ALinkOnTheWayIsNeverFollowed) {
    Hostile h;
    testsupport::make_dirs(h.t / "out");
    testsupport::make_dirs(h.t / "elsewhere/sub");
    ASSERT_EQ(::symlink((h.t / "elsewhere").c_str(), (h.t / "out/tree").c_str()), 0);
    // A link in place of the file's own name is not followed either.
    testsupport::make_dirs(h.t / "out2/tree/sub");
    ASSERT_EQ(::symlink((h.t / "elsewhere/B.EXE").c_str(), (h.t / "out2/tree/sub/B.EXE").c_str()), 0);
    for (const char* dir : {"out", "out2"}) {
        SCOPED_TRACE(dir);
        const testsupport::RunResult r =
            ctest_support::dervane_plain({"--json", "tree", "/AUTOCLEAN", std::string("--output-dir=") + dir}, h.t.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::vector<std::string> outcomes =
            ctest_support::json_fields(r.out, h.t.path(), "cleaning", ".path + \" \" + .outcome");
        if (std::string(dir) == "out") {
            EXPECT_EQ(outcomes, (std::vector<std::string>{"tree/A.EXE not_cleaned", "tree/sub/B.EXE not_cleaned"}));
        } else {
            EXPECT_EQ(outcomes, (std::vector<std::string>{"tree/A.EXE cleaned", "tree/sub/B.EXE not_cleaned"}));
        }
        EXPECT_EQ(files_below(h.t / "elsewhere"), (std::map<std::string, std::string>{})) << "written through the link";
    }
    EXPECT_TRUE(testsupport::read_bytes(h.t / "tree/A.EXE") == h.sample.infected);
}

// Names that are not UTF-8 keep their bytes in the copy's name; JSON gives
// them in written_to_b64. Two listed paths that name one copy ("deep/A.EXE"
// and "./deep/A.EXE"): the second is said, not written. An archive's names
// that climb ("../../ESCAPE.EXE") stay below DIR.
TEST(DervaneNeverWritten, RawNamesCollidingNamesAndClimbingNames) {
    testsupport::TempDir t;
    const reliability::Infected sample = reliability::infected_sample("console", 0, 1);
    testsupport::make_dirs(t / "in/deep");
    const std::string raw = "caf\xe9.exe";
    reliability::plant(t / "in/deep/" + raw, sample.infected, 0644);
    reliability::plant(t / "in/deep/A.EXE", sample.infected, 0644);
    testsupport::write_bytes(t / "in/deep/z.zip",
                             containers::stored_zip({{"../../ESCAPE.EXE", sample.infected}}), 0644);
    testsupport::RunOptions options;
    options.args = {"--json", "--files-from=-", "/AUTOCLEAN", "--output-dir=../o"};
    options.cwd = t / "in";
    options.input = "deep/" + raw + "\ndeep/A.EXE\n./deep/A.EXE\ndeep/z.zip\n";
    const testsupport::RunResult j = testsupport::run_program(testsupport::dervane_exe(), options);
    EXPECT_EQ(j.status, 1) << j.out << j.err;
    EXPECT_EQ(ctest_support::json_fields(j.out, t.path(), "cleaning", ".outcome + \" \" + (.written_to // \"-\")"),
              (std::vector<std::string>{"cleaned ../o/deep/caf\uFFFD.exe", "cleaned ../o/deep/A.EXE", "not_cleaned -",
                                        "cleaned ../o/deep/z.zip/ESCAPE.EXE"}))
        << j.out;
    const std::vector<std::string> b64 = ctest_support::json_fields(j.out, t.path(), "cleaning", ".written_to_b64 // \"\"");
    ASSERT_EQ(b64.size(), 4u);
    EXPECT_EQ(testsupport::from_base64(b64[0]), "../o/deep/" + raw);
    EXPECT_EQ(ctest_support::json_fields(j.out, t.path(), "cleaning", ".reason // \"\"")[2],
              "a file is already at ../o/deep/A.EXE; nothing was written");
    std::vector<std::string> got;
    for (const auto& [name, path] : files_below(t / "o")) got.push_back(name);
    EXPECT_EQ(got, (std::vector<std::string>{"deep/A.EXE", "deep/" + raw, "deep/z.zip/ESCAPE.EXE"}));
    EXPECT_EQ(files_below(t / "in").size(), 3u) << "something was written beside the sources";
    EXPECT_EQ(files_below(t.path()).size(), 6u) << "something was written outside the folder of copies";
    EXPECT_TRUE(testsupport::read_bytes(t / "o/deep/" + raw) == sample.clean);
    EXPECT_TRUE(testsupport::read_bytes(t / "in/deep/A.EXE") == sample.infected);
}

// DIR inside the tree walked: the walk never enters it, so an infected file
// kept there is not examined, and the copies are not walked either.
TEST(DervaneNeverWritten, TheFolderOfCopiesIsNeverWalked) {
    Hostile h;
    testsupport::make_dirs(h.t / "tree/zz_copies/tree");
    reliability::plant(h.t / "tree/zz_copies/OLD.EXE", h.sample.infected, 0644);
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        const testsupport::RunResult r =
            ctest_support::dervane({jobs, "tree", "/AUTOCLEAN", "--output-dir=tree/zz_copies"}, h.t.path());
        for (const std::string& shown : dervane_test::shown_files(r.out))
            EXPECT_EQ(shown.find("zz_copies"), std::string::npos) << shown << "\n" << r.out;
        EXPECT_EQ(dervane_test::totals(r.out).infected, 2u) << r.out;
        EXPECT_TRUE(testsupport::read_bytes(h.t / "tree/zz_copies/OLD.EXE") == h.sample.infected);
        containers::shell(h.t.path(), "rm -rf tree/zz_copies/tree");
    }
}

// ---- the options -------------------------------------------------------------------------------

// Both options, either without a cleaning, a DIR that is a file or whose
// parent is missing: refused before anything is shown or walked, status 2,
// the reason on standard error, nothing on standard output with --json; no
// folder made.
TEST(DervaneCopyOptions, MisusesAreRefusedBeforeAnything) {
    Hostile h;
    testsupport::write_bytes(h.t / "a_file", Bytes{'x'}, 0644);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"tree", "/AUTOCLEAN", "--output-dir=o", "--backup-dir=b"}, "give --output-dir or --backup-dir, not both"},
        {{"tree", "--output-dir=o"}, "--output-dir and --backup-dir are for a run that cleans (/AUTOCLEAN or /PROMPT)"},
        {{"tree", "--backup-dir", "b"}, "--output-dir and --backup-dir are for a run that cleans (/AUTOCLEAN or /PROMPT)"},
        {{"tree", "/AUTOCLEAN", "--output-dir=a_file"}, "--output-dir: a_file: not a folder"},
        {{"tree", "/AUTOCLEAN", "--backup-dir=no/such"}, "--backup-dir: no/such: No such file or directory"},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            SCOPED_TRACE(testing::PrintToString(args));
            const testsupport::RunResult r = ctest_support::dervane_plain(args, h.t.path());
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.err, "dervane: " + c.said + "\n");
            if (json) {
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_EQ(r.out.find("Total Files"), std::string::npos) << r.out;
            }
        }
    }
    EXPECT_FALSE(testsupport::file_state(h.t / "o").exists);
    EXPECT_FALSE(testsupport::file_state(h.t / "b").exists);
    EXPECT_TRUE(testsupport::read_bytes(h.t / "tree/A.EXE") == h.sample.infected);
}

}  // namespace
