// The images and files inside that are not cleaned where they lie: an image
// format other than raw, a CD's file system, an image inside an archive, an
// image file that may not be written, one open for writing elsewhere or
// behind a loop device, one cut short, a file whose chain of clusters ends
// early, a file resident in its NTFS record. Each program
// finds the infected file and says it is not cleaned (Quarnel "could not be
// cleaned", Dervane "could not be removed", the reason in the JSON line), and
// no file of the folder changes, not even in its times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cleaning_support.h"
#include "containers_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
using testsupport::image_file;

const reliability::Infected& sample() {
    static const reliability::Infected s = reliability::infected_sample("console", 0, 0);
    return s;
}
// Small enough to live in a 4096-byte MFT record.
const reliability::Infected& small_sample() {
    static const reliability::Infected s = *reliability::infected_synthetic(1, 0, 0);
    return s;
}

constexpr const char* infected_name = "INFECTED.EXE";

// Something a case holds while the programs run: a process with the image
// open, a loop device.
struct Hold {
    virtual ~Hold() = default;
};

// What the holder does with the file once open: nothing, or take a lock
// on it (flock, an OFD lock, a record lock).
enum class LockKind { none, flock, ofd, record };

bool take_lock(int fd, LockKind kind) {
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    switch (kind) {
    case LockKind::none: return true;
    case LockKind::flock: return ::flock(fd, LOCK_SH) == 0;
    case LockKind::ofd: return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    case LockKind::record: return ::fcntl(fd, F_SETLK, &whole) == 0;
    }
    return false;
}

// A child process with the file open (for reading and writing, or for
// reading only), and locked if asked, until the end.
struct OpenElsewhere final : Hold {
    pid_t pid = -1;
    explicit OpenElsewhere(const std::string& path, int flags = O_RDWR, LockKind lock = LockKind::none) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(path.c_str(), flags);
            const char c = fd >= 0 && take_lock(fd, lock) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 'n';
        const bool opened = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        if (!opened) throw std::runtime_error("the holder could not open or lock " + path);
    }
    ~OpenElsewhere() override {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

testsupport::RunResult losetup(const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.args = args;
    options.input_devnull = true;
    return testsupport::run_program("/usr/sbin/losetup", options);
}

// A loop device (read-only) whose backing file is the image.
struct LoopDevice final : Hold {
    std::string device;
    ~LoopDevice() override {
        if (!device.empty()) (void)losetup({"-d", device});
    }
};

struct Made {
    std::string typed;  // what the programs are given, in the folder "here"
    std::unique_ptr<Hold> hold;
    std::string skip;  // why this cannot be made here
};

// A FAT16 image holding the infected program, in dir.
std::string raw_image(const std::string& dir) {
    return testsupport::make_fat_image(dir, 16, {image_file(infected_name, sample().infected)});
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using ctest_support::Fats;
using ctest_support::le16;

// Points the directory entry of the 8.3 name ("NAME    EXT") at cluster.
void set_first_cluster(Bytes& b, const std::string& short_name, std::uint32_t cluster) {
    for (std::size_t at = 0; at + 32 <= b.size(); at += 32) {
        if (std::memcmp(b.data() + at, short_name.data(), 11) != 0) continue;
        b.at(at + 26) = static_cast<std::uint8_t>(cluster);
        b.at(at + 27) = static_cast<std::uint8_t>(cluster >> 8);
        b.at(at + 20) = static_cast<std::uint8_t>(cluster >> 16);
        b.at(at + 21) = static_cast<std::uint8_t>(cluster >> 24);
        return;
    }
    throw std::runtime_error("no directory entry " + short_name);
}

constexpr const char* other_name = "OTHER.BIN";
const Bytes& other_bytes() {
    static const Bytes b(7000, 0x5A);
    return b;
}

// A FAT image of the given kind holding the infected program and another
// file, damaged by edit (given the image's bytes, its FATs and both files'
// clusters).
using FatDamage = std::function<void(Bytes&, Fats&, const std::vector<std::uint32_t>& infected,
                                     const std::vector<std::uint32_t>& other)>;
Made damaged_fat(const std::string& here, int bits, const FatDamage& damage) {
    const std::string image = testsupport::make_fat_image(
        here, bits, {image_file(infected_name, sample().infected), image_file(other_name, other_bytes())});
    const auto infected = ctest_support::clusters_of({image, 0}, infected_name);
    const auto other = ctest_support::clusters_of({image, 0}, other_name);
    Bytes b = testsupport::read_bytes(image);
    Fats fats{b, bits};
    damage(b, fats, infected, other);
    testsupport::write_bytes(image, b, 0644);
    return Made{name_of(image), {}, ""};
}

// The other file's chain runs into the infected one's after its first
// cluster, in every FAT: both claim the infected file's clusters.
void cross_link(Bytes&, Fats& fats, const std::vector<std::uint32_t>& infected, const std::vector<std::uint32_t>& other) {
    fats.set_every_copy(other.at(0), infected.at(0));
}

Made locked_image(const std::string& here, LockKind kind) {
    const std::string image = raw_image(here);
    return Made{name_of(image), std::make_unique<OpenElsewhere>(image, O_RDONLY, kind), ""};
}

// What the file system's own checker says of the image: a damaged one must
// be flagged before the programs run, and flagged the same after.
enum class Checker { none, fsck_vfat, e2fsck };

struct Refusal {
    const char* name;
    std::vector<std::string> tools;
    std::function<Made(const std::string& here)> make;
    const char* reason;  // what the reason in the JSON line says
    Checker checker = Checker::none;
    // The infected files inside, each refused for the same reason.
    std::vector<std::string> infected = {infected_name};
};

constexpr const char* shared_reason = "a cluster or block of the file is claimed by another file too (cross-linked)";

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> all = {
        {"vmdk", {"mkfs.vfat", "mcopy", "qemu-img"},
         [](const std::string& here) { return Made{name_of(testsupport::convert_image(raw_image(here), "vmdk")), {}, ""}; },
         "the image is in the VMDK format, which is only read"},
        {"vhd", {"mkfs.vfat", "mcopy", "qemu-img"},
         [](const std::string& here) { return Made{name_of(testsupport::convert_image(raw_image(here), "vpc")), {}, ""}; },
         "the image is in the VHD format, which is only read"},
        {"e01", {"mkfs.vfat", "mcopy", "ewfacquire"},
         [](const std::string& here) { return Made{name_of(testsupport::make_ewf_image(raw_image(here))), {}, ""}; },
         "the image is in the E01 format, which is only read"},
        {"split_raw", {"mkfs.vfat", "mcopy", "split"},
         [](const std::string& here) {
             return Made{name_of(testsupport::split_image(raw_image(here), 4u << 20, true)), {}, ""};
         },
         "the image is split into several files, which are only read"},
        {"iso9660", {"genisoimage"},
         [](const std::string& here) {
             return Made{name_of(testsupport::make_iso_image(here, {image_file(infected_name, sample().infected)})), {}, ""};
         },
         "the file system of the image (ISO 9660, HFS+ or exFAT) is only read"},
        {"image_in_a_zip", {"mkfs.vfat", "mcopy", "zip"},
         [](const std::string& here) {
             const std::string image = name_of(raw_image(here));
             containers::shell(here, "zip -q -0 outer.zip " + image + " && rm " + image);
             return Made{"outer.zip!/" + image, {}, ""};
         },
         "the image lies inside another image or archive, where nothing is written"},
        {"image_file_read_only", {"mkfs.vfat", "mcopy"},
         [](const std::string& here) {
             const std::string image = raw_image(here);
             ::chmod(image.c_str(), 0444);
             return Made{name_of(image), {}, ""};
         },
         "the image file cannot be written"},
        {"image_open_for_writing_elsewhere", {"mkfs.vfat", "mcopy"},
         [](const std::string& here) {
             const std::string image = raw_image(here);
             return Made{name_of(image), std::make_unique<OpenElsewhere>(image), ""};
         },
         "the image is in use: another process has it open for writing"},
        {"image_behind_a_loop_device", {"mkfs.vfat", "mcopy", "losetup"},
         [](const std::string& here) {
             const std::string image = raw_image(here);
             auto loop = std::make_unique<LoopDevice>();
             const testsupport::RunResult r = losetup({"-f", "--show", "-r", image});
             if (r.status != 0) return Made{name_of(image), {}, "losetup may not attach a loop device here: " + r.err};
             loop->device = r.out.substr(0, r.out.find('\n'));
             return Made{name_of(image), std::move(loop), ""};
         },
         "the image is in use: it is the backing file of a loop device"},
        {"image_cut_short", {"mkfs.vfat", "mcopy"},
         [](const std::string& here) {
             const std::string image = raw_image(here);
             Bytes b = testsupport::read_bytes(image);
             b.resize(b.size() / 2);  // the file lies near the start, its volume runs on
             testsupport::write_bytes(image, b, 0644);
             return Made{name_of(image), {}, ""};
         },
         "the image is shorter than its file system says (cut short or damaged)"},
        {"cluster_chain_ends_early", {"mkfs.vfat", "mcopy", "mshowfat"},
         [](const std::string& here) {
             const std::string image = raw_image(here);
             const std::uint32_t first = ctest_support::clusters_of({image, 0}, infected_name).at(0);
             Bytes b = testsupport::read_bytes(image);
             // The first FAT's entry of the file's first cluster says "last".
             const std::size_t entry = std::size_t{le16(b, 14)} * le16(b, 11) + 2 * first;
             b.at(entry) = 0xFF;
             b.at(entry + 1) = 0xFF;
             testsupport::write_bytes(image, b, 0644);
             return Made{name_of(image), {}, ""};
         },
         "the places of the file's bytes in the image cannot be read"},
        {"ntfs_resident_file", {"mkntfs", "ntfscp", "ntfsinfo"},
         [](const std::string& here) {
             const std::string image =
                 testsupport::make_ntfs_image(here, {image_file(infected_name, small_sample().infected)}, 4096);
             if (!ctest_support::ntfs_resident(image, infected_name))
                 return Made{name_of(image), {}, "the file of " + std::to_string(small_sample().infected.size()) +
                                                     " bytes is not resident"};
             return Made{name_of(image), {}, ""};
         },
         "the file's bytes are not stored plainly in the image (they are resident in a file-system record, "
         "compressed, encrypted or sparse)"},
        {"fat12_cross_linked", {"mkfs.vfat", "mcopy", "mshowfat", "fsck.vfat"},
         [](const std::string& here) { return damaged_fat(here, 12, cross_link); }, shared_reason, Checker::fsck_vfat},
        {"fat16_cross_linked", {"mkfs.vfat", "mcopy", "mshowfat", "fsck.vfat"},
         [](const std::string& here) { return damaged_fat(here, 16, cross_link); }, shared_reason, Checker::fsck_vfat},
        {"fat32_cross_linked", {"mkfs.vfat", "mcopy", "mshowfat", "fsck.vfat"},
         [](const std::string& here) { return damaged_fat(here, 32, cross_link); }, shared_reason, Checker::fsck_vfat},
        {"fat16_first_fat_links_into_another_file", {"mkfs.vfat", "mcopy", "mshowfat", "fsck.vfat"},
         [](const std::string& here) {
             // Only the first FAT: the second keeps the chain's end.
             return damaged_fat(here, 16, [](Bytes&, Fats& fats, const auto& infected, const auto& other) {
                 fats.set(0, infected.back(), other.at(0));
             });
         },
         "the copies of the FAT disagree over the file's clusters", Checker::fsck_vfat},
        {"fat16_chain_longer_than_the_file", {"mkfs.vfat", "mcopy", "mshowfat", "fsck.vfat"},
         [](const std::string& here) {
             return damaged_fat(here, 16, [](Bytes&, Fats& fats, const auto& infected, const auto&) {
                 const std::uint32_t spare = fats.first_free();
                 fats.set_every_copy(infected.back(), spare);
                 fats.set_every_copy(spare, fats.end_mark());
             });
         },
         "the file's chain of clusters runs on past its length", Checker::fsck_vfat},
        {"fat12_two_copies_share_their_first_cluster", {"mkfs.vfat", "mcopy", "mshowfat", "fsck.vfat"},
         [](const std::string& here) {
             const std::string image = testsupport::make_fat_image(
                 here, 12, {image_file(infected_name, sample().infected), image_file("COPY.EXE", sample().infected)});
             const std::uint32_t first = ctest_support::clusters_of({image, 0}, infected_name).at(0);
             Bytes b = testsupport::read_bytes(image);
             set_first_cluster(b, "COPY    EXE", first);
             testsupport::write_bytes(image, b, 0644);
             return Made{name_of(image), {}, ""};
         },
         shared_reason, Checker::fsck_vfat, {"COPY.EXE", infected_name}},
        {"ext2_block_in_two_inodes", {"mke2fs", "debugfs", "e2fsck"},
         [](const std::string& here) {
             const std::string image = testsupport::make_ext4_image(
                 here, {image_file(infected_name, sample().infected), image_file("OTHER.EXE", other_bytes())}, "ext2");
             const std::uint64_t block = ctest_support::ext_places(image, infected_name).at(0).offset /
                                         ctest_support::ext_places(image, infected_name).at(0).length;
             containers::shell(here, "debugfs -w -R 'sif OTHER.EXE block[0] " +
                                         std::to_string(block) + "' " + name_of(image) + " 2>/dev/null");
             return Made{name_of(image), {}, ""};
         },
         // The other file now begins with the infected program's first block.
         shared_reason, Checker::e2fsck, {infected_name, "OTHER.EXE"}},
        {"image_locked_by_flock", {"mkfs.vfat", "mcopy"},
         [](const std::string& here) { return locked_image(here, LockKind::flock); },
         "the image is in use: another program holds a lock on it"},
        {"image_locked_by_an_ofd_lock", {"mkfs.vfat", "mcopy"},
         [](const std::string& here) { return locked_image(here, LockKind::ofd); },
         "the image is in use: another program holds a lock on it"},
        {"image_locked_by_a_record_lock", {"mkfs.vfat", "mcopy"},
         [](const std::string& here) { return locked_image(here, LockKind::record); },
         "the image is in use: another program holds a lock on it"},
    };
    return all;
}

// "PATH OUTCOME REASON" for each cleaning line of the JSON output.
std::vector<std::string> cleaning_lines(const std::string& json, const std::string& dir) {
    return ctest_support::json_fields(json, dir, "cleaning", ".path + \" \" + .outcome + \" \" + .reason");
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, BothProgramsSayTheFileIsNotCleanedAndWhyAndNothingChanges) {
    const Refusal& refusal = GetParam();
    const std::string missing = testsupport::missing_tool(refusal.tools);
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    testsupport::TempDir t;
    const std::string here = t / "here";
    testsupport::make_dirs(here);
    const Made made = refusal.make(here);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    const std::string image = here + "/" + made.typed.substr(0, made.typed.find('!'));
    auto checked = [&] {
        if (refusal.checker == Checker::fsck_vfat) return ctest_support::fsck_problems({image, 0});
        if (refusal.checker == Checker::e2fsck) return ctest_support::ext_problems(image);
        return std::string();
    };
    const std::string problems = checked();
    if (refusal.checker != Checker::none) {
        ASSERT_NE(problems, "") << "the damage made is not one the file system's checker finds";
    }
    // The tools' own folders of staged files lie below "here"; its files are the images.
    for (const auto& [name, state] : ctest_support::states(here)) testsupport::set_old_times(here + "/" + name);
    const auto before = ctest_support::states(here);
    std::vector<std::string> insides, want_lines;
    for (const std::string& name : refusal.infected) {
        insides.push_back(made.typed + "!/" + name);
        want_lines.push_back(insides.back() + " not_cleaned " + refusal.reason);
    }
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    const testsupport::RunResult q = ctest_support::quarnel({"-s", "-a", "-c", made.typed}, here);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(sorted(ctest_support::quarnel_not_cleaned(q.out)), insides) << q.out;
    EXPECT_NE(q.out.find("0 file(s) cleaned.\n"), std::string::npos) << q.out;

    const testsupport::RunResult qj = ctest_support::quarnel({"--json", "-s", "-a", "-c", made.typed}, here);
    EXPECT_EQ(qj.status, 1) << qj.err;
    EXPECT_EQ(sorted(cleaning_lines(qj.out, t.path())), want_lines) << qj.out;

    const testsupport::RunResult d = ctest_support::dervane({made.typed, "/AUTOCLEAN"}, here);
    EXPECT_EQ(sorted(ctest_support::dervane_not_removed(d.out)), insides) << d.out;
    EXPECT_EQ(ctest_support::dervane_removed(d.out), std::vector<std::string>{}) << d.out;

    const testsupport::RunResult dj = ctest_support::dervane_plain({"--json", made.typed, "/AUTOCLEAN"}, here);
    EXPECT_EQ(dj.status, 1) << dj.err;
    EXPECT_EQ(sorted(cleaning_lines(dj.out, t.path())), want_lines) << dj.out;

    // The text forms say why as well: Quarnel on the line after the message,
    // Dervane on the row below it, and Dervane's /PROMPT does not ask for a
    // cleaning that cannot be done.
    const std::string why = std::string("Reason: ") + refusal.reason;
    for (const std::string& inside : insides)
        EXPECT_NE(q.out.find(inside + " could not be cleaned.\n  " + why + ".\n"), std::string::npos) << q.out;
    auto rows_with_reason = [&](const std::string& out) {
        const std::vector<std::string> rows = dervane_test::screen_lines(out);
        return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), "   " + why));
    };
    EXPECT_EQ(rows_with_reason(d.out), insides.size()) << d.out;
    const testsupport::RunResult prompt = ctest_support::dervane({made.typed, "/PROMPT"}, here);
    EXPECT_EQ(prompt.out.find("Disinfect"), std::string::npos) << prompt.out;
    const std::vector<std::string> prompt_rows = dervane_test::screen_lines(prompt.out);
    for (const std::string& inside : insides) {
        const std::string row = inside + "  Win95.CIH virus Found.  Win95.CIH virus could not be removed";
        EXPECT_EQ(std::count(prompt_rows.begin(), prompt_rows.end(), row), 1) << prompt.out;
    }
    EXPECT_EQ(rows_with_reason(prompt.out), insides.size()) << prompt.out;

    // Raw images are read by our own reader, which moves no access time.
    EXPECT_EQ(ctest_support::changes(before, ctest_support::states(here), false), "");
    EXPECT_EQ(checked(), problems) << "the checker finds something else now";
}

INSTANTIATE_TEST_SUITE_P(Images, Refused, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// Another reader of the image is no reason to refuse: only a writer is.
TEST(InUse, AnImageOpenOnlyForReadingElsewhereIsCleaned) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy");
    testsupport::TempDir t;
    const std::string image = raw_image(t.path());
    const OpenElsewhere reader(image, O_RDONLY);
    const testsupport::RunResult q = ctest_support::quarnel({"-s", "-a", "-c", name_of(image)}, t.path());
    EXPECT_NE(q.out.find("Virus removed from " + name_of(image) + "!/" + infected_name + ".\n"), std::string::npos)
        << q.out;
    EXPECT_EQ(ctest_support::copied_out({image, 0}, infected_name), sample().quarnel_cleaned);
}

// Another program changes the infected file's places while a cleaning waits
// in its first write (a slowed call of the seam): mtools deletes it and puts
// a new file into its clusters (mtools takes no lock on an image file), or a
// defragmenter that takes no lock moves its second cluster elsewhere. Either
// is seen when the file's places are read again before the first write: the
// cleaning is refused, said as not done, and nothing is written, so the
// image is as the other program left it.
enum class Change { deleted_and_replaced, cluster_moved };

// What a defragmenter that takes no lock does: the file's second cluster
// moved to the first free one of a FAT12 image, its chain mended in every
// copy of the FAT, the image written in place (the same file).
void move_second_cluster(const std::string& image, const std::vector<std::uint32_t>& clusters) {
    Bytes moved = testsupport::read_bytes(image);
    const Bytes held = moved;
    Fats fats{moved, 12};
    const std::uint32_t spare = fats.first_free();
    std::copy_n(held.begin() + static_cast<std::ptrdiff_t>(fats.cluster_at(clusters[1])), fats.cluster_bytes(),
                moved.begin() + static_cast<std::ptrdiff_t>(fats.cluster_at(spare)));
    fats.set_every_copy(spare, fats.get(0, clusters[1]));
    fats.set_every_copy(clusters[0], spare);
    fats.set_every_copy(clusters[1], 0);
    testsupport::write_bytes(image, moved, 0644);
}

class ChangedMeanwhile : public ::testing::TestWithParam<std::tuple<reliability::Program, Change>> {};

TEST_P(ChangedMeanwhile, IsSeenBeforeTheFirstWriteAndNothingIsWritten) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mshowfat", "mdel");
    const auto [program, change] = GetParam();
    testsupport::TempDir t;
    const std::string image = testsupport::make_fat_image(t.path(), 12, {image_file(infected_name, sample().infected)});
    const auto clusters = ctest_support::clusters_of({image, 0}, infected_name);
    ASSERT_GE(clusters.size(), 2u);

    reliability::Launch launch = reliability::cleaning_run(program, reliability::seam_exe(program), name_of(image));
    launch.cwd = t.path();
    launch.env = {{"FAULT_PLAN", "write:1:delay:1500"}};
    reliability::Watched w(launch);
    ASSERT_TRUE(w.wait_until_delayed()) << w.out() << w.err();

    const Bytes replacement(sample().infected.size(), 0x77);
    if (change == Change::deleted_and_replaced) {
        testsupport::write_bytes(t / "NEW.BIN", replacement, 0644);
        testsupport::RunOptions mtools;
        mtools.args = {"-c", "mdel -i " + name_of(image) + " ::" + infected_name + " && mcopy -i " + name_of(image) +
                                 " NEW.BIN ::NEW.BIN"};
        mtools.cwd = t.path();
        mtools.input_devnull = true;
        mtools.env = {{"MTOOLS_SKIP_CHECK", "1"}};
        const testsupport::RunResult m = testsupport::run_program("/bin/sh", mtools);
        ASSERT_EQ(m.status, 0) << m.out << m.err;
        ASSERT_EQ(ctest_support::clusters_of({image, 0}, "NEW.BIN").at(0), clusters[0]) << "not in the freed clusters";
    } else {
        move_second_cluster(image, clusters);
        ASSERT_EQ(ctest_support::copied_out({image, 0}, infected_name), sample().infected);
    }
    const Bytes left = testsupport::read_bytes(image);

    w.wait();
    const std::string inside = name_of(image) + "!/" + infected_name;
    if (program == reliability::Program::quarnel) {
        EXPECT_EQ(ctest_support::quarnel_not_cleaned(w.out()), std::vector<std::string>{inside}) << w.out();
    } else {
        EXPECT_EQ(ctest_support::dervane_not_removed(w.out()), std::vector<std::string>{inside}) << w.out();
    }
    EXPECT_EQ(w.out().find("may have been corrupted"), std::string::npos) << w.out();
    EXPECT_TRUE(testsupport::read_bytes(image) == left) << "the cleaning wrote into the image";
    if (change == Change::deleted_and_replaced) {
        EXPECT_TRUE(ctest_support::copied_out({image, 0}, "NEW.BIN") == replacement) << "the new file was written";
    }
    EXPECT_EQ(ctest_support::fsck_problems({image, 0}), "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ChangedMeanwhile,
    ::testing::Combine(::testing::Values(reliability::Program::quarnel, reliability::Program::dervane),
                       ::testing::Values(Change::deleted_and_replaced, Change::cluster_moved)),
    [](const auto& p) {
        return std::string(reliability::program_name(std::get<0>(p.param))) +
               (std::get<1>(p.param) == Change::deleted_and_replaced ? "_deleted_and_replaced" : "_cluster_moved");
    });


// The same change between two cleanings of one run: the first file of the
// image is cleaned, and while the cleaning of the second waits in its first
// write, a defragmenter that takes no lock moves the second file's second
// cluster (the image written in place, the same file). What the first
// cleaning read of the image is not taken for what it holds now: the second
// cleaning is refused, said as not done, and nothing more is written.
class ChangedBetweenCleanings : public ::testing::TestWithParam<reliability::Program> {};

TEST_P(ChangedBetweenCleanings, TheSecondCleaningSeesTheImageAsItIsNow) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mshowfat");
    const reliability::Program program = GetParam();
    testsupport::TempDir t;
    testsupport::make_dirs(t / "one");
    const std::string alone =
        testsupport::make_fat_image(t / "one", 12, {image_file("FIRST.EXE", sample().infected)});
    const std::string image = testsupport::make_fat_image(
        t.path(), 12, {image_file("FIRST.EXE", sample().infected), image_file("SECOND.EXE", sample().infected)});
    // The writes of one cleaning: the second cleaning's first write is the next.
    const std::string counts_file = t / "counts";
    {
        reliability::Launch counting = reliability::cleaning_run(program, reliability::seam_exe(program), name_of(alone));
        counting.cwd = t / "one";
        counting.env = {{"FAULT_COUNTS", counts_file}};
        reliability::Watched w(counting);
        w.wait();
    }
    const std::uint64_t writes = reliability::read_counts(counts_file)["write"];
    ASSERT_GT(writes, 0u);
    const auto clusters = ctest_support::clusters_of({image, 0}, "SECOND.EXE");
    ASSERT_GE(clusters.size(), 2u);

    reliability::Launch launch = reliability::cleaning_run(program, reliability::seam_exe(program), name_of(image));
    launch.cwd = t.path();
    launch.env = {{"FAULT_PLAN", "write:" + std::to_string(writes + 1) + ":delay:1500"}};
    reliability::Watched w(launch);
    ASSERT_TRUE(w.wait_until_delayed()) << w.out() << w.err();
    ASSERT_NE(ctest_support::copied_out({image, 0}, "FIRST.EXE"), sample().infected) << "the first file is not cleaned yet";

    move_second_cluster(image, clusters);
    ASSERT_EQ(ctest_support::copied_out({image, 0}, "SECOND.EXE"), sample().infected);
    const Bytes left = testsupport::read_bytes(image);

    w.wait();
    const std::string second = name_of(image) + "!/SECOND.EXE";
    if (program == reliability::Program::quarnel) {
        EXPECT_EQ(ctest_support::quarnel_not_cleaned(w.out()), std::vector<std::string>{second}) << w.out();
    } else {
        EXPECT_EQ(ctest_support::dervane_not_removed(w.out()), std::vector<std::string>{second}) << w.out();
    }
    EXPECT_EQ(w.out().find("may have been corrupted"), std::string::npos) << w.out();
    EXPECT_TRUE(testsupport::read_bytes(image) == left) << "the second cleaning wrote into the image";
    EXPECT_EQ(ctest_support::fsck_problems({image, 0}), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, ChangedBetweenCleanings,
                         ::testing::Values(reliability::Program::quarnel, reliability::Program::dervane),
                         [](const auto& p) { return std::string(reliability::program_name(p.param)); });


// While a cleaning waits between its writes and their read-back through the
// file system (a slowed sync), a program that takes no lock renames the
// file, or a folder on its way (mtools). The read-back finds the file again
// by its path: the rename is seen, the cleaning is not said as done
// (Quarnel: a write error, Dervane: not removed) and the file's old bytes are
// put back under its new name.
struct Renaming {
    const char* name;
    const char* from;
    const char* to;
    const char* now;  // where the file is afterwards
};
void PrintTo(const Renaming& r, std::ostream* os) { *os << r.name; }

class RenamedBeforeTheReadBack
    : public ::testing::TestWithParam<std::tuple<reliability::Program, Renaming>> {};

TEST_P(RenamedBeforeTheReadBack, IsSeenAndTheOldBytesArePutBack) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mren");
    const auto [program, renaming] = GetParam();
    testsupport::TempDir t;
    const std::string image = testsupport::make_fat_image(
        t.path(), 12, {testsupport::image_folder("DIR"), image_file("DIR/SECOND.EXE", sample().infected)});

    reliability::Launch launch = reliability::cleaning_run(program, reliability::seam_exe(program), name_of(image));
    launch.cwd = t.path();
    launch.env = {{"FAULT_PLAN", "sync:1:delay:1500"}};
    reliability::Watched w(launch);
    ASSERT_TRUE(w.wait_until_delayed()) << w.out() << w.err();
    ASSERT_NE(ctest_support::copied_out({image, 0}, "DIR/SECOND.EXE"), sample().infected) << "not written yet";

    testsupport::RunOptions mtools;
    mtools.args = {"-c", "mren -i " + name_of(image) + " ::" + renaming.from + " ::" + renaming.to};
    mtools.cwd = t.path();
    mtools.input_devnull = true;
    mtools.env = {{"MTOOLS_SKIP_CHECK", "1"}};
    const testsupport::RunResult m = testsupport::run_program("/bin/sh", mtools);
    ASSERT_EQ(m.status, 0) << m.out << m.err;

    w.wait();
    const std::string inside = name_of(image) + "!/DIR/SECOND.EXE";
    if (program == reliability::Program::quarnel) {
        // The old bytes put back cannot be read back by the file's path either.
        EXPECT_EQ(w.out().find("Virus removed from"), std::string::npos) << w.out();
        EXPECT_NE(w.out().find("Write error. " + inside + " may have been corrupted.\n"), std::string::npos) << w.out();
    } else {
        EXPECT_EQ(ctest_support::dervane_not_removed(w.out()), std::vector<std::string>{inside}) << w.out();
    }
    EXPECT_EQ(ctest_support::copied_out({image, 0}, renaming.now), sample().infected) << w.out();
    EXPECT_EQ(ctest_support::fsck_problems({image, 0}), "");
}

const Renaming renamings[] = {
    {"TheFile", "DIR/SECOND.EXE", "DIR/OTHER.EXE", "DIR/OTHER.EXE"},
    {"AFolderOnItsWay", "DIR", "DIX", "DIX/SECOND.EXE"},
};

INSTANTIATE_TEST_SUITE_P(Programs, RenamedBeforeTheReadBack,
                         ::testing::Combine(::testing::Values(reliability::Program::quarnel,
                                                              reliability::Program::dervane),
                                            ::testing::ValuesIn(renamings)),
                         [](const auto& p) {
                             return std::string(reliability::program_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
