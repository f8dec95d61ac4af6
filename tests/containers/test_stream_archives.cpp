// Archives compressed as a whole (tar.gz, tar.xz, a gzipped cpio), whose
// files can only be reached by decoding everything before them, read by both
// programs with their files in any order: the reports are those of the same
// tree in a plain tar (read where each file lies), whatever the order and
// however little memory the samples of the files may take; the archive file
// is read about once however its order differs from the walk's; one cut
// short is said unreadable, never clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "containers_support.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

// A program whose PE headers lie at 0x3000 and whose entry code lies at
// 0x5000: past the first bytes of a file that either program reads at once.
Bytes far_entry_program(bool infected) {
    fixtures::ImageShape shape;
    shape.e_lfanew = 0x3000;
    shape.size_of_headers = 0x6000;
    Bytes image = fixtures::build_image(shape);
    if (infected) {
        fixtures::InfectionShape infection;
        infection.virus_entry = 0x5000;
        EXPECT_TRUE(fixtures::infect(image, infection));
    }
    return image;
}

// The tree: the programs of the container tests, a program whose headers and
// entry code lie far in, and twelve folders of files that are no programs
// (random bytes, so that a compressed archive of them is large); with
// other_names, every other one of these is named .DAT (a name that a walk
// entering containers looks into).
void write_stream_tree(const std::string& tree, unsigned folders = 12, unsigned files = 6,
                       std::size_t file_bytes = 24 * 1024, bool other_names = false) {
    containers::write_tree(tree);
    testsupport::make_dirs(tree + "/FAR");
    testsupport::write_bytes(tree + "/FAR/FAR.EXE", far_entry_program(true));
    testsupport::write_bytes(tree + "/FAR/NEAR.EXE", far_entry_program(false));
    std::mt19937 random(7);
    for (unsigned f = 0; f < folders; ++f) {
        const std::string folder = tree + "/F" + std::to_string(10 + f);
        testsupport::make_dirs(folder);
        for (unsigned i = 0; i < files; ++i) {
            std::vector<std::uint8_t> bytes(file_bytes);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
            const char* ext = other_names && i % 2 == 1 ? ".DAT" : ".EXE";
            testsupport::write_bytes(folder + "/D" + std::to_string(i) + ext, bytes);
        }
    }
}

enum class Order { sorted, reverse, shuffled };

// The archive of the tree at dir/tree with its entries in that order.
std::string make_archive(const std::string& dir, const std::string& kind, Order order) {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/tree"))
        paths.push_back(fs::relative(e.path(), dir).string());
    paths.push_back("tree");
    std::sort(paths.begin(), paths.end());
    if (order == Order::reverse) std::reverse(paths.begin(), paths.end());
    if (order == Order::shuffled) std::shuffle(paths.begin(), paths.end(), std::mt19937(11));
    const std::string list = dir + "/list";
    {
        std::ofstream out(list);
        for (const std::string& p : paths) out << p << "\n";
    }
    const std::string name = "tree" + std::to_string(static_cast<int>(order)) + "." + kind;
    std::string command;
    if (kind == "tar") command = "tar -cf " + name + " --no-recursion -T list";
    else if (kind == "tgz") command = "tar -czf " + name + " --no-recursion -T list";
    else if (kind == "txz") command = "tar -cJf " + name + " --no-recursion -T list";
    else command = "cpio -o -H newc --quiet < list | gzip > " + name;
    containers::shell(dir, command);
    return name;
}

// A run's JSON lines without the begin record, the archive named "@".
std::string report(const testsupport::RunResult& r, const std::string& archive) {
    std::istringstream lines(r.out);
    std::string line;
    std::string kept;
    while (std::getline(lines, line)) {
        if (line.find("\"type\":\"begin\"") != std::string::npos) continue;
        for (std::size_t at = line.find(archive); at != std::string::npos; at = line.find(archive, at + 1))
            line.replace(at, archive.size(), "@");
        kept += line + "\n";
    }
    return kept + "status " + std::to_string(r.status) + "\n";
}

struct RunWay {
    const char* label;
    bool dervane;
    std::vector<std::string> args;  // "@": the archive
};

const std::vector<RunWay>& runs() {
    static const std::vector<RunWay> all = {
        {"quarnel -s -a", false, {"--json", "--report=all", "-s", "-a", "@"}},
        {"quarnel -s -a -c", false, {"--json", "--report=all", "-s", "-a", "-c", "@"}},
        {"quarnel -s -a -i", false, {"--json", "--report=all", "-s", "-a", "-i", "@"}},
        {"quarnel -s -a -i --jobs=1", false, {"--json", "--report=all", "--jobs=1", "-s", "-a", "-i", "@"}},
        {"dervane", true, {"--json", "--report=all", "@"}},
        {"dervane /AUTOCLEAN", true, {"--json", "--report=all", "@", "/AUTOCLEAN"}},
    };
    return all;
}

testsupport::RunResult run(const RunWay& how, const std::string& archive, const std::string& dir,
                           const std::string& samples) {
    testsupport::RunOptions options;
    for (const std::string& arg : how.args) options.args.push_back(arg == "@" ? archive : arg);
    options.cwd = dir;
    options.input_devnull = true;
    if (!samples.empty()) options.env.emplace_back("CIH_TEST_ARCHIVE_SAMPLES", samples);
    return testsupport::run_program(how.dervane ? testsupport::dervane_exe() : testsupport::quarnel_exe(), options);
}

bool have_tools() {
    return containers::have_program("tar") && containers::have_program("gzip") && containers::have_program("xz") &&
           containers::have_program("cpio");
}

// Every kind in every order, with the samples' default bound, with room for
// two of them and with none: each run's report is the plain sorted tar's.
// Files of other names and an archive inside are looked into by the walks
// that enter containers.
TEST(StreamArchives, ReportsAreThoseOfThePlainTarInEveryOrderAndBound) {
    if (!have_tools()) GTEST_SKIP() << "tar, gzip, xz or cpio is missing";
    testsupport::TempDir tmp;
    write_stream_tree(tmp / "tree", 6, 3, 6000, true);
    testsupport::make_dirs(tmp / "tree/IN");
    containers::shell(tmp.path(), "tar -cf tree/IN/INNER.TAR -C tree FAR");
    const std::string plain = make_archive(tmp.path(), "tar", Order::sorted);
    std::vector<std::string> expected;
    for (const RunWay& how : runs()) {
        const testsupport::RunResult r = run(how, plain, tmp.path(), "");
        ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
        expected.push_back(report(r, plain));
        // The far program is found; every file is examined, none unread.
        EXPECT_NE(expected.back().find("@!/tree/FAR/FAR.EXE\",\"size\""), std::string::npos) << how.label << "\n"
                                                                                                << expected.back();
        EXPECT_EQ(expected.back().find("\"type\":\"error\""), std::string::npos) << how.label << "\n" << expected.back();
        EXPECT_NE(expected.back().find("\"type\":\"clean\""), std::string::npos) << how.label;
        // Entering containers, the archive inside is walked.
        const bool enters = std::find(how.args.begin(), how.args.end(), "-i") != how.args.end();
        EXPECT_EQ(expected.back().find("@!/tree/IN/INNER.TAR!/FAR/FAR.EXE\",\"size\"") != std::string::npos, enters)
            << how.label << "\n" << expected.back();
    }
    for (const std::string kind : {"tgz", "txz", "cpio.gz"}) {
        for (const Order order : {Order::sorted, Order::reverse, Order::shuffled}) {
            const std::string archive = make_archive(tmp.path(), kind, order);
            for (const std::string samples : {"", "12000", "0"}) {
                for (std::size_t i = 0; i < runs().size(); ++i) {
                    const testsupport::RunResult r = run(runs()[i], archive, tmp.path(), samples);
                    EXPECT_EQ(report(r, archive), expected[i])
                        << runs()[i].label << " " << archive << " samples bound " << (samples.empty() ? "default" : samples);
                }
            }
        }
    }
}

// The pread64 calls of a whole run, counted by strace; the exit status goes to status.
long preads(bool dervane, const std::vector<std::string>& args, const std::string& samples, const std::string& dir,
            const std::string& archive, int& status) {
    const std::string counts = dir + "/counts";
    const std::string exe = dervane ? testsupport::dervane_exe() : testsupport::quarnel_exe();
    std::vector<std::string> words = {"strace", "-f", "-qq", "-c", "-e", "trace=pread64", "-o", counts, exe, "--json"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(archive);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (!samples.empty()) ::setenv("CIH_TEST_ARCHIVE_SAMPLES", samples.c_str(), 1);
        ::execv("/usr/bin/strace", argv.data());
        ::_exit(127);
    }
    status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    std::ifstream in(counts);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.ends_with(" total")) continue;
        std::istringstream fields(line);
        std::vector<std::string> columns;
        for (std::string w; fields >> w;) columns.push_back(w);
        // "100.00 seconds usecs/call calls [errors] total": calls is the fourth.
        if (columns.size() >= 5) return std::stol(columns[3]);
    }
    return 0;
}

// An archive whose order is the reverse of the walk's, over many folders:
// the archive file is read about once (its reader reads it in blocks of
// 64 KiB), not once per folder. So too where the walk enters containers
// (each .DAT file is then opened twice, to be looked into and to be tested,
// and several workers take the tests of files after the walk has looked
// into those that follow), also where the samples' bound has room for little
// more than what the tests read.
TEST(StreamArchives, TheArchiveIsReadAboutOnceInAnyOrder) {
    if (!have_tools()) GTEST_SKIP() << "tar, gzip, xz or cpio is missing";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    struct Row {
        const char* label;
        bool dervane;
        std::vector<std::string> args;
        std::string samples;  // the samples' bound, where not the default
    };
    const std::vector<Row> rows = {
        {"quarnel -s -a", false, {"-s", "-a"}, ""},
        {"dervane", true, {}, ""},
        {"quarnel -s -a -i --jobs=1", false, {"--jobs=1", "-s", "-a", "-i"}, ""},
        {"quarnel -s -a -i --jobs=1, samples 1 MiB", false, {"--jobs=1", "-s", "-a", "-i"}, "1048576"},
        {"quarnel -s -a -i --jobs=4", false, {"--jobs=4", "-s", "-a", "-i"}, ""},
        {"quarnel -s -a -i --jobs=16", false, {"--jobs=16", "-s", "-a", "-i"}, ""},
    };
    testsupport::TempDir tmp;
    write_stream_tree(tmp / "tree", 40, 8, 40 * 1024, true);
    for (const std::string kind : {"tgz", "cpio.gz"}) {
        const std::string archive = make_archive(tmp.path(), kind, Order::reverse);
        const long blocks = static_cast<long>(fs::file_size(tmp / archive) / (64 * 1024)) + 1;
        for (const Row& row : rows) {
            int status = 0;
            const long calls = preads(row.dervane, row.args, row.samples, tmp.path(), archive, status);
            ASSERT_TRUE(WIFEXITED(status)) << archive << " " << row.label;
            EXPECT_EQ(WEXITSTATUS(status), 1) << archive << " " << row.label << ": the infected files are said";
            EXPECT_GT(calls, blocks / 2) << archive << " " << row.label;
            EXPECT_LE(calls, blocks + blocks / 2 + 16)
                << archive << " " << row.label << ": " << blocks << " blocks of 64 KiB";
        }
    }
}

// A tar.gz cut short: its folder cannot be read, no file in it is said
// clean, and the run ends with 2, at every bound of the samples.
TEST(StreamArchives, ACutShortArchiveIsSaidUnreadableNeverClean) {
    if (!have_tools()) GTEST_SKIP() << "tar, gzip, xz or cpio is missing";
    testsupport::TempDir tmp;
    write_stream_tree(tmp / "tree", 6, 3, 6000);
    const std::string whole = make_archive(tmp.path(), "tgz", Order::shuffled);
    std::vector<std::uint8_t> bytes = testsupport::read_bytes(tmp / whole);
    bytes.resize(bytes.size() * 2 / 3);
    testsupport::write_bytes(tmp / "cut.tgz", bytes);
    for (const RunWay& how : runs()) {
        for (const std::string samples : {"", "0"}) {
            const testsupport::RunResult r = run(how, "cut.tgz", tmp.path(), samples);
            const std::string said = report(r, "cut.tgz");
            EXPECT_EQ(r.status, 2) << how.label << "\n" << said;
            EXPECT_NE(said.find("{\"type\":\"error\",\"path\":\"@!\",\"error\":\"cannot_read_directory\""),
                      std::string::npos)
                << how.label << "\n" << said;
            EXPECT_EQ(said.find("\"type\":\"clean\""), std::string::npos) << how.label << "\n" << said;
        }
    }
}

}  // namespace
