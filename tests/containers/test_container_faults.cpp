// Bad containers: images and archives cut short or with bytes flipped where
// their structures lie, and a ZIP whose names try to lead out of it. The
// programs never crash or hang, say what they cannot read, name no file that
// is not there, exit as a completed run does, and write nothing anywhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "containers_support.h"
#include "reliability/harness.h"
#include "support/temp_files.h"

namespace {

using containers::Bytes;
using containers::Format;

// Every path below dir, with its kind and size: what a run may not change.
std::set<std::string> tree_listing(const std::string& dir, const std::string& rel = "") {
    // Paths are built relative to dir and start with a slash, so a file of 40 bytes in here gives
    // a row such as "/here/programs.zip 33188 40": the mode is in decimal and carries the file
    // type bits. A folder that cannot be opened adds no rows of its own.
    std::set<std::string> out;
    DIR* d = ::opendir((dir + rel).c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = rel + "/" + name;
        // lstat describes a symbolic link itself, so a link is listed but never followed, and the
        // recursion cannot leave dir or loop through one.
        if (::lstat((dir + path).c_str(), &st) != 0) continue;
        out.insert(path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size));
        if (S_ISDIR(st.st_mode)) out.merge(tree_listing(dir, path));
    }
    ::closedir(d);
    return out;
}

// One row of the parameter table. The name becomes the end of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Damage {
    const char* name;
    const char* format;  // the format damaged
    std::function<void(Bytes&)> change;
};

// Only ever shortens: a size past the end leaves the bytes alone instead of padding them with
// zeros.
void cut_at(Bytes& b, std::size_t size) { b.resize(std::min(b.size(), size)); }

// XOR with a value that is not zero changes each byte it touches, whatever the byte held. The
// range is clipped at the end of the data.
void flip(Bytes& b, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count && i < b.size(); ++i) b[i] ^= 0xA5;
}

// Where the first FAT of a FAT image begins: after the reserved sectors.
std::size_t first_fat(const Bytes& b) { return std::size_t(b[14] | (b[15] << 8)) * std::size_t(b[11] | (b[12] << 8)); }

// The offsets follow the on-disk layouts. In a FAT boot sector 11 to 50 cover the geometry fields.
// At 446 lie the four 16-byte partition entries, and the signature at 510 stays whole. 0x8000 is
// ISO sector 16, the first volume descriptor, where 80 to 199 take in the volume size and the root
// directory record. In the ZIP end record, size - 12 for 10 bytes hits the entry count, directory
// size and directory offset, but neither the signature nor the comment length.
const std::vector<Damage>& damages() {
    static const std::vector<Damage> all = {
        {"fat_cut_in_boot_sector", "fat16", [](Bytes& b) { cut_at(b, 300); }},
        {"fat_cut_after_boot_sector", "fat16", [](Bytes& b) { cut_at(b, 4096); }},
        {"fat_cut_in_half", "fat16", [](Bytes& b) { cut_at(b, b.size() / 2); }},
        {"fat_cut_in_the_data", "fat16", [](Bytes& b) { cut_at(b, first_fat(b) + 64 * 1024); }},
        {"fat_boot_sector_flipped", "fat16", [](Bytes& b) { flip(b, 11, 40); }},
        {"fat_table_flipped", "fat16", [](Bytes& b) { flip(b, first_fat(b), 4096); }},
        {"fat32_table_flipped", "fat32", [](Bytes& b) { flip(b, first_fat(b), 4096); }},
        {"partition_table_flipped", "partitioned", [](Bytes& b) { flip(b, 446, 64); }},
        {"iso_descriptor_flipped", "iso", [](Bytes& b) { flip(b, 0x8000 + 80, 120); }},
        {"zip_cut_at_the_start", "zip", [](Bytes& b) { cut_at(b, 40); }},
        {"zip_cut_in_half", "zip", [](Bytes& b) { cut_at(b, b.size() / 2); }},
        {"zip_cut_before_its_end", "zip", [](Bytes& b) { cut_at(b, b.size() - 10); }},
        {"zip_central_directory_flipped", "zip", [](Bytes& b) {
             // The end record is 22 bytes long only when the archive has no comment; its bytes 16
             // to 19 hold the central directory's offset, low byte first.
             const std::size_t end = b.size() - 22;
             const std::size_t central = b[end + 16] | (b[end + 17] << 8) | (b[end + 18] << 16) | (b[end + 19] << 24);
             // Starting 10 bytes in keeps the first entry's signature, versions and flags, so it
             // is still recognised as an entry while its method, sizes, offset and name are wrong.
             flip(b, central + 10, 60);
         }},
        {"zip_end_record_flipped", "zip", [](Bytes& b) { flip(b, b.size() - 12, 10); }},
        {"seven_z_cut_in_half", "7z", [](Bytes& b) { cut_at(b, b.size() / 2); }},
        {"tar_gz_cut_in_half", "tar_gz", [](Bytes& b) { cut_at(b, b.size() / 2); }},
        {"cab_cut_in_half", "cab", [](Bytes& b) { cut_at(b, b.size() / 2); }},
    };
    return all;
}

// The names a run may say are infected: those the intact tree holds.
std::set<std::string> planted_names(const Format& f) {
    // Each root is paired with each infected program, with no regard to hidden files or to what a
    // run's options select. The set is therefore an upper bound, fit for a membership test but not
    // for equality.
    std::set<std::string> out;
    for (const std::string& root : f.roots)
        for (const containers::Planted& p : containers::planted())
            if (p.infected) out.insert(f.file + root + "/" + p.path);
    return out;
}

class Damaged : public ::testing::TestWithParam<Damage> {};

// Damage may leave some programs readable, so a missing finding is no failure here; only a name
// outside the planted set is.
TEST_P(Damaged, TheProgramsSayWhatTheyCannotReadAndNeverCrashHangOrLie) {
    const Damage& damage = GetParam();
    const Format& f = containers::format_named(damage.format);
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here/DIR");
    // A non-empty string is the reason the container could not be made, and the test is then
    // skipped, not failed.
    if (const std::string why = containers::make_container(f, t / "tree", t / "here"); !why.empty())
        GTEST_SKIP() << why;
    Bytes bytes = testsupport::read_bytes(t / ("here/" + f.file));
    damage.change(bytes);
    testsupport::write_bytes(t / ("here/" + f.file), bytes);
    // Must follow the write, which would move the times again, and come before the states are
    // taken below.
    testsupport::set_old_times(t / ("here/" + f.file));
    // The same, met in a walk.
    testsupport::write_bytes(t / ("here/DIR/" + f.file), bytes);
    testsupport::set_old_times(t / ("here/DIR/" + f.file));

    // Both snapshots wait until the last setup write, or the setup itself would count as a change.
    // The listing spans the whole temporary directory, the states only here.
    const std::set<std::string> listing = tree_listing(t.path());
    const auto before = ctest_support::states(t / "here");
    const std::set<std::string> may = planted_names(f);
    std::set<std::string> in_dir;
    for (const std::string& name : may) in_dir.insert("DIR/" + name);
    struct Runs {
        bool dervane;
        std::vector<std::string> args;
        const std::set<std::string>* may;
    };
    // The second run meets the copy in DIR while walking, so its names carry "DIR/" in front and
    // are checked against in_dir. The last run asks for cleaning and is still held to the same
    // unchanged states.
    for (const Runs& run : {Runs{false, {"-s", "-a", f.file}, &may}, Runs{false, {"-s", "-i", "-a", "DIR"}, &in_dir},
                            Runs{true, {f.file}, &may}, Runs{false, {"-s", "-a", "-c", f.file}, &may}}) {
        SCOPED_TRACE((run.dervane ? "dervane " : "quarnel ") + run.args.front() + " " + run.args.back());
        const testsupport::RunResult r =
            run.dervane ? ctest_support::dervane(run.args, t / "here") : ctest_support::quarnel(run.args, t / "here");
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.setup_error << r.err;
        // The status is fixed for each program and does not depend on whether the damage left
        // anything to find.
        EXPECT_EQ(r.status, run.dervane ? 1 : 0) << r.out;
        const std::vector<std::string> said =
            run.dervane ? ctest_support::dervane_infected(r.out) : ctest_support::quarnel_infected(r.out);
        for (const std::string& name : said) EXPECT_EQ(run.may->count(name), 1u) << name << " is no planted file";
        EXPECT_EQ(ctest_support::changes(before, ctest_support::states(t / "here"), true), "");
    }
    EXPECT_EQ(tree_listing(t.path()), listing);
}

// Cut or flipped so that the container cannot be opened at all, a typed one
// is said as unreadable by name: Quarnel "Cannot read NAME.", Dervane its
// " Cannot read directory " line.
TEST(Damaged, AContainerThatCannotBeOpenedIsSaidByName) {
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here");
    if (const std::string why = containers::make_container(containers::format_named("zip"), t / "tree", t / "here"); !why.empty())
        GTEST_SKIP() << why;
    Bytes bytes = testsupport::read_bytes(t / "here/programs.zip");
    // A local header has 30 fixed bytes, so 40 bytes reach no further than the first entry's
    // start, and the central directory at the archive's end is gone.
    cut_at(bytes, 40);
    testsupport::write_bytes(t / "here/programs.zip", bytes);

    const testsupport::RunResult q = ctest_support::quarnel({"-s", "-a", "programs.zip"}, t / "here");
    EXPECT_NE(q.out.find("Cannot read programs.zip.\n"), std::string::npos) << q.out;
    const testsupport::RunResult d = ctest_support::dervane({"programs.zip"}, t / "here");
    bool said = false;
    // rfind with position 0 is a starts-with test, so the message must open the row right after
    // the name.
    for (const std::string& row : dervane_test::screen_lines(d.out))
        said = said || row.rfind("programs.zip  Cannot read directory", 0) == 0;
    EXPECT_TRUE(said) << d.out;
}

// The prefix makes these tests Containers/Damaged, apart from the plain Damaged test above.
INSTANTIATE_TEST_SUITE_P(Containers, Damaged, ::testing::ValuesIn(damages()),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// Names that lead out of the archive, or hold control characters: shown
// safely or passed over, and nothing is written outside (or inside) it.
TEST(Hostile, NamesInsideAZipAreShownSafelyAndNothingIsWritten) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "here/in");
    // Every entry gets the same infected bytes, so a name absent from a report was passed over,
    // not found clean.
    const Bytes sick = reliability::infected_sample("console", 1, 1).infected;
    std::vector<std::pair<std::string, Bytes>> entries;
    for (const char* name : {"../evil.exe", "/abs.exe", "in\\side.exe", "sub/../../up.exe", "ctl\x01\x1b[31m.exe",
                             "ok.exe", "../../../tmp/x.exe"})
        entries.emplace_back(name, sick);
    testsupport::write_bytes(t / "here/in/h.zip", containers::stored_zip(entries));
    testsupport::set_old_times(t / "here/in/h.zip");
    const std::set<std::string> listing = tree_listing(t.path());
    const auto before = ctest_support::states(t / "here/in");

    const std::string prefix = "h.zip!/";
    const auto check_names = [&](const std::vector<std::string>& said, const std::string& out) {
        // The one harmless name has to be reported; without this, a run that said nothing would
        // pass the loop below.
        EXPECT_NE(std::find(said.begin(), said.end(), "h.zip!/ok.exe"), said.end()) << out;
        for (const std::string& name : said) {
            EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
            // Only the part after the container is examined: "h.zip!/ok.exe" leaves "ok.exe".
            const std::string inside = name.substr(prefix.size());
            EXPECT_EQ(inside.find(".."), std::string::npos) << name;
            EXPECT_EQ(inside.find('\\'), std::string::npos) << name;
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // taken for control characters.
            EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
                << name;
        }
        // Searches the raw output, not the parsed names, and only for this sequence, so other
        // escape sequences in the output do not fail it.
        EXPECT_EQ(out.find("\x1b[31m"), std::string::npos) << "the name's control sequence reached the output";
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-s", "-a", "-c", "h.zip"}, std::vector<std::string>{"-s", "h.zip"}}) {
        const testsupport::RunResult q = ctest_support::quarnel(args, t / "here/in");
        ASSERT_TRUE(ctest_support::ended_normally(q)) << q.err;
        check_names(ctest_support::quarnel_infected(q.out), q.out);
    }
    // A removal would replace the finding on the file's row, so seeing ok.exe among the findings
    // also shows that it was not cleaned inside the ZIP.
    const testsupport::RunResult d = ctest_support::dervane({"h.zip", "/AUTOCLEAN"}, t / "here/in");
    ASSERT_TRUE(ctest_support::ended_normally(d)) << d.err;
    check_names(ctest_support::dervane_infected(d.out), d.out);
    EXPECT_EQ(ctest_support::changes(before, ctest_support::states(t / "here/in"), true), "");
    // The runs start two levels down, so "../evil.exe" or "sub/../../up.exe" written out from
    // there would land in here and show up as a new row.
    EXPECT_EQ(tree_listing(t.path()), listing);
}

}  // namespace
