// Inside a raw disk image the workers read the files of a folder in the order
// they lie in the image, not in the order of their names, and the report is
// the one job's, name by name. The images are filled in the reverse order of
// the names (mcopy, debugfs), so that the two orders are opposite; strace
// shows the order in which the image file is read at each file's first byte.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "containers_support.h"
#include "dos/dos_files.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;

constexpr int files_in_folder = 24;
// Longer than The Sleuth Kit's reads of 64 KiB: each file's first byte is
// read from the image file by a read of its own.
constexpr std::size_t file_bytes = 100'000;

std::string name_of(int i) {
    const std::string number = std::to_string(i);
    return "F" + std::string(number.size() < 2 ? 1 : 0, '0') + number + ".EXE";
}

// Infected and clean programs and files that are no program, in turn.
Bytes file_bytes_of(int i) {
    static const reliability::Infected sample = reliability::infected_sample("console", 1, 0);
    Bytes bytes = i % 3 == 0 ? sample.infected : i % 3 == 1 ? sample.clean : Bytes(64, static_cast<std::uint8_t>(i));
    bytes.resize(file_bytes, static_cast<std::uint8_t>(i));
    return bytes;
}

// The folder D of the image, its files written last name first.
std::string make_image(const std::string& kind, const std::string& dir) {
    if (kind == "fat32") {
        testsupport::ImageTree tree = {testsupport::image_folder("D")};
        for (int i = files_in_folder; i >= 1; --i) tree.push_back(testsupport::image_file("D/" + name_of(i), file_bytes_of(i)));
        return testsupport::make_fat_image(dir, 32, tree);
    }
    testsupport::make_dirs(dir + "/files");
    std::string commands = "mkdir D\n";
    for (int i = files_in_folder; i >= 1; --i) {
        testsupport::write_bytes(dir + "/files/" + name_of(i), file_bytes_of(i));
        commands += "write files/" + name_of(i) + " D/" + name_of(i) + "\n";
    }
    testsupport::write_bytes(dir + "/commands", Bytes(commands.begin(), commands.end()));
    containers::shell(dir, "mke2fs -q -F -t ext4 ext4.img 16M && debugfs -w -f commands ext4.img >/dev/null 2>&1");
    return dir + "/ext4.img";
}

struct Traced {
    std::string out;
    int status = -1;
    std::vector<std::string> log;  // strace's lines
};

// The program run under strace, its reads of the image file logged.
Traced traced(const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
    const std::string log = dir + "/reads", out = dir + "/out";
    std::vector<std::string> words = {"strace", "-f", "-qq", "-s", "0", "-e", "trace=pread64", "-o", log, exe};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "r", stdin);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::setenv("TZ", ":/etc/localtime", 1);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv("/usr/bin/strace", argv.data());
        ::_exit(127);
    }
    Traced t;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) t.status = WEXITSTATUS(status);
    std::ifstream o(out), l(log);
    std::ostringstream text;
    text << o.rdbuf();
    t.out = text.str();
    for (std::string line; std::getline(l, line);) t.log.push_back(line);
    return t;
}

std::string report(const std::string& out, int status) {
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"type\":\"begin\"") == std::string::npos) kept += line + "\n";
    return kept + "status " + std::to_string(status) + "\n";
}

// The files whose first byte a read of the log starts at, in the log's order
// (each file once).
std::vector<int> files_read(const std::vector<std::string>& log, const std::vector<std::int64_t>& first_bytes) {
    // "pread64(FD, ""..., COUNT, OFFSET) = GOT", or the end of a call that a
    // thread's call interrupted: "<... pread64 resumed>""..., COUNT, OFFSET) = GOT".
    std::vector<int> order;
    for (const std::string& line : log) {
        // strace pads short calls with blanks before the "=".
        std::size_t end = line.rfind(" = ");
        while (end != std::string::npos && end > 0 && line[end - 1] == ' ') --end;
        if (line.find("pread64") == std::string::npos || end == std::string::npos || end == 0 || line[end - 1] != ')')
            continue;
        const std::size_t comma = line.rfind(", ", --end);
        if (comma == std::string::npos) continue;
        const std::string number = line.substr(comma + 2, end - comma - 2);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::int64_t offset = std::stoll(number);
        const auto at = std::find(first_bytes.begin(), first_bytes.end(), offset);
        if (at == first_bytes.end()) continue;
        const int file = static_cast<int>(at - first_bytes.begin());
        if (std::find(order.begin(), order.end(), file) == order.end()) order.push_back(file);
    }
    return order;
}

struct OrderRun {
    const char* label;
    bool dervane;
    std::vector<std::string> words;  // "@" is the image
};

class ImageOrder : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageOrder, WorkersReadAFoldersFilesInTheImagesOrderAndReportThemInTheWalksOrder) {
    const std::string kind = GetParam();
    if (kind == "fat32") CIH_SKIP_WITHOUT_TOOLS("mkfs.fat", "mmd", "mcopy");
    else CIH_SKIP_WITHOUT_TOOLS("mke2fs", "debugfs");
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    testsupport::TempDir tmp;
    const std::string image = make_image(kind, tmp.path());
    const std::string name = image.substr(image.rfind('/') + 1);

    // Where each file starts: the last name lies first.
    std::vector<std::int64_t> first_bytes(files_in_folder);
    for (int i = 0; i < files_in_folder; ++i) {
        dos::ImageAddress address;
        ASSERT_TRUE(dos::image_address(image + "!/D/" + name_of(i + 1), address)) << name_of(i + 1);
        first_bytes[static_cast<std::size_t>(i)] = address.first_byte_offset;
    }
    ASSERT_TRUE(std::is_sorted(first_bytes.rbegin(), first_bytes.rend())) << "the image is not in reverse name order";

    const std::vector<OrderRun> runs = {
        {"quarnel -s -a", false, {"--json", "--report=all", "-s", "-a", "@"}},
        {"dervane", true, {"--json", "--report=all", "@"}},
    };
    for (const OrderRun& run : runs) {
        const std::string exe = run.dervane ? testsupport::dervane_exe() : testsupport::quarnel_exe();
        std::vector<std::string> args;
        for (const std::string& w : run.words) args.push_back(w == "@" ? name : w);
        testsupport::RunOptions one;
        one.args = {"--jobs=1"};
        one.args.insert(one.args.end(), args.begin(), args.end());
        one.cwd = tmp.path();
        one.input_devnull = true;
        one.env = {{"TZ", ":/etc/localtime"}};
        const testsupport::RunResult alone = testsupport::run_program(exe, one);
        ASSERT_EQ(alone.status, 1) << run.label << "\n" << alone.out << alone.err;

        args.insert(args.begin(), "--jobs=4");
        const Traced four = traced(exe, args, tmp.path());
        EXPECT_EQ(report(four.out, four.status), report(alone.out, alone.status)) << run.label << " " << kind;

        const std::vector<int> order = files_read(four.log, first_bytes);
        std::vector<std::int64_t> offsets;
        for (int file : order) offsets.push_back(first_bytes[static_cast<std::size_t>(file)]);
        std::string seen;
        for (int file : order) seen += name_of(file + 1) + " ";
        // Each file's start is read by a read of its own, but where an
        // opening of the image read its bytes before (The Sleuth Kit probes
        // the image when it opens it).
        EXPECT_GE(order.size(), static_cast<std::size_t>(files_in_folder / 2)) << run.label << " " << kind << ": " << seen;
        EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()))
            << run.label << " " << kind << " read the files in this order: " << seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageOrder, ::testing::Values("fat32", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
