// The images and files inside that are not cleaned where they lie: an image
// format other than raw, a CD's file system, an image inside an archive, an
// image file that may not be written, one open for writing elsewhere or
// behind a loop device, one cut short, a file whose chain of clusters ends
// early, a file resident in its NTFS record, a sparse ext4 file. Each program
// finds the infected file and says it is not cleaned (Quarnel "could not be
// cleaned", Dervane "could not be removed", the reason in the JSON line), and
// no file of the folder changes, not even in its times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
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

// A child process with the file open (for reading and writing, or for
// reading only) until the end.
struct OpenElsewhere final : Hold {
    pid_t pid = -1;
    explicit OpenElsewhere(const std::string& path, int flags = O_RDWR) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(path.c_str(), flags);
            const char c = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 'n';
        const bool opened = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        if (!opened) throw std::runtime_error("the holder could not open " + path);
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

std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }

struct Refusal {
    const char* name;
    std::vector<std::string> tools;
    std::function<Made(const std::string& here)> make;
    const char* reason;  // what the reason in the JSON line says
};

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
        {"ext4_sparse_file", {"mke2fs", "debugfs"},
         [](const std::string& here) {
             const std::string image = testsupport::make_ext4_image(here, {image_file(infected_name, sample().infected)});
             // A hole in the middle, past the headers that the test reads.
             ctest_support::ext_punch(image, infected_name, sample().infected.size() / 1024 / 2);
             return Made{name_of(image), {}, ""};
         },
         "the file's bytes are not stored plainly in the image (they are resident in a file-system record, "
         "compressed, encrypted or sparse)"},
    };
    return all;
}

// "PATH OUTCOME REASON" for each cleaning line of the JSON output.
std::vector<std::string> cleaning_lines(const std::string& json, const std::string& dir) {
    testsupport::write_bytes(dir + "/out.json", Bytes(json.begin(), json.end()), 0644);
    testsupport::RunOptions options;
    options.args = {"-c", "jq -r 'select(.type == \"cleaning\") | .path + \" \" + .outcome + \" \" + .reason' out.json"};
    options.cwd = dir;
    options.input_devnull = true;
    const testsupport::RunResult r = testsupport::run_program("/bin/sh", options);
    std::remove((dir + "/out.json").c_str());
    std::vector<std::string> lines;
    for (std::size_t begin = 0, end; begin < r.out.size(); begin = end + 1) {
        end = r.out.find('\n', begin);
        if (end == std::string::npos) end = r.out.size();
        lines.push_back(r.out.substr(begin, end - begin));
    }
    return lines;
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
    // The tools' own folders of staged files lie below "here"; its files are the images.
    for (const auto& [name, state] : ctest_support::states(here)) testsupport::set_old_times(here + "/" + name);
    const auto before = ctest_support::states(here);
    const std::string inside = made.typed + "!/" + infected_name;
    const std::string want_line = inside + " not_cleaned " + refusal.reason;

    const testsupport::RunResult q = ctest_support::quarnel({"-s", "-a", "-c", made.typed}, here);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(ctest_support::quarnel_not_cleaned(q.out), std::vector<std::string>{inside}) << q.out;
    EXPECT_NE(q.out.find("0 file(s) cleaned.\n"), std::string::npos) << q.out;

    const testsupport::RunResult qj = ctest_support::quarnel({"--json", "-s", "-a", "-c", made.typed}, here);
    EXPECT_EQ(qj.status, 1) << qj.err;
    EXPECT_EQ(cleaning_lines(qj.out, t.path()), std::vector<std::string>{want_line}) << qj.out;

    const testsupport::RunResult d = ctest_support::dervane({made.typed, "/AUTOCLEAN"}, here);
    EXPECT_EQ(ctest_support::dervane_not_removed(d.out), std::vector<std::string>{inside}) << d.out;
    EXPECT_EQ(ctest_support::dervane_removed(d.out), std::vector<std::string>{}) << d.out;

    testsupport::RunOptions options;
    options.args = {"--json", made.typed, "/AUTOCLEAN"};
    options.cwd = here;
    options.input_devnull = true;
    const testsupport::RunResult dj = testsupport::run_program(testsupport::dervane_exe(), options);
    EXPECT_EQ(dj.status, 1) << dj.err;
    EXPECT_EQ(cleaning_lines(dj.out, t.path()), std::vector<std::string>{want_line}) << dj.out;

    // Raw images are read by our own reader, which moves no access time.
    EXPECT_EQ(ctest_support::changes(before, ctest_support::states(here), false), "");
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

}  // namespace
