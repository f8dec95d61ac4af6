// Files inside archives whose bytes that a test reads lie past the first
// 64 KiB: a program whose entry code lies there, and, with -i, a large file
// that is no program (its last bytes are looked at for an image's footer).
// Every kind of archive, both programs, one and several workers: each file's
// record is the one the same tree gives on the host, never "clean" for a file
// whose bytes were not read, never an error for a file that is no program.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "containers_support.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;

// A program whose headers reach past 64 KiB, its PE headers at e_lfanew,
// with the virus's entry code at 0x11000 (infected) or its own entry code
// there (clean).
Bytes far_program(bool infected, std::uint32_t e_lfanew = 0xA000) {
    fixtures::ImageShape shape;
    shape.e_lfanew = e_lfanew;
    shape.size_of_headers = 0x12000;
    shape.address_of_entry_point = 0x11000;
    Bytes image = fixtures::build_image(shape);
    if (infected) {
        fixtures::InfectionShape infection;
        infection.virus_entry = 0x11000;
        EXPECT_TRUE(fixtures::infect(image, infection));
    }
    return image;
}

// A small infected program, as the control.
Bytes near_program() {
    Bytes image = fixtures::build_image(fixtures::ImageShape{});
    EXPECT_TRUE(fixtures::infect(image, fixtures::InfectionShape{}));
    return image;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

void write_tree(const std::string& tree) {
    testsupport::make_dirs(tree + "/SUB");
    testsupport::write_bytes(tree + "/SUB/FAR.EXE", far_program(true));
    testsupport::write_bytes(tree + "/SUB/FARCLEAN.EXE", far_program(false));
    testsupport::write_bytes(tree + "/SUB/FARPE.EXE", far_program(true, 0x10400));
    testsupport::write_bytes(tree + "/SUB/NEAR.EXE", near_program());
    testsupport::write_bytes(tree + "/SUB/BIG.DAT", random_bytes(200 * 1024, 3));
    testsupport::write_bytes(tree + "/SUB/EDGE.DAT", random_bytes(64 * 1024 + 520, 4));
    testsupport::write_bytes(tree + "/SUB/SMALL.DAT", random_bytes(3000, 5));
}

struct Kind {
    const char* name;
    const char* command;  // run in the folder that holds "tree"
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"a.tar", "tar -cf a.tar tree"},
        {"a.tgz", "tar -czf a.tgz tree"},
        {"a.txz", "tar -cJf a.txz tree"},
        {"a.cpio.gz", "find tree | sort | cpio -o -H newc --quiet | gzip > a.cpio.gz"},
        {"stored.zip", "zip -q -r -0 stored.zip tree"},
        {"deflated.zip", "zip -q -r -9 deflated.zip tree"},
        {"a.7z", "7z a -bd -y a.7z tree > /dev/null"},
    };
    return all;
}

struct Way {
    const char* label;
    bool dervane;
    std::vector<std::string> args;  // "@": the path examined
};

const std::vector<Way>& ways() {
    static const std::vector<Way> all = {
        {"quarnel -s -a", false, {"--json", "--report=all", "--jobs=1", "-s", "-a", "@"}},
        {"quarnel -s -a --jobs=8", false, {"--json", "--report=all", "--jobs=8", "-s", "-a", "@"}},
        {"quarnel -s -a -i", false, {"--json", "--report=all", "--jobs=1", "-s", "-a", "-i", "@"}},
        {"quarnel -s -a -i --jobs=8", false, {"--json", "--report=all", "--jobs=8", "-s", "-a", "-i", "@"}},
        {"dervane", true, {"--json", "--report=all", "--jobs=1", "@"}},
        {"dervane --jobs=8", true, {"--json", "--report=all", "--jobs=8", "@"}},
    };
    return all;
}

testsupport::RunResult run(const Way& way, const std::string& path, const std::string& dir) {
    testsupport::RunOptions options;
    for (const std::string& arg : way.args) options.args.push_back(arg == "@" ? path : arg);
    options.cwd = dir;
    options.input_devnull = true;
    return testsupport::run_program(way.dervane ? testsupport::dervane_exe() : testsupport::quarnel_exe(), options);
}

// The file records of a run (the lines that name a file of the tree), each
// with the path up to "tree/" cut off, and the exit status; the run's summary
// lines are left out, as their counts of containers differ from the host's.
std::string file_records(const testsupport::RunResult& r) {
    std::istringstream lines(r.out);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("tree/");
        if (at == std::string::npos || line.find("\"type\":\"begin\"") != std::string::npos) continue;
        const std::size_t quote = line.rfind('"', at);
        if (quote == std::string::npos) continue;
        kept += line.substr(0, quote + 1) + line.substr(at) + "\n";
    }
    return kept + "status " + std::to_string(r.status) + "\n";
}

TEST(ArchiveFarReads, EachFileIsSaidAsOnTheHostInEveryKindOfArchive) {
    testsupport::TempDir tmp;
    write_tree(tmp / "tree");
    for (const Way& way : ways()) {
        const testsupport::RunResult host = run(way, "tree", tmp.path());
        ASSERT_TRUE(host.setup_error.empty()) << host.setup_error;
        const std::string expected = file_records(host);
        // On the host the far program is found, and no file is an error.
        ASSERT_NE(expected.find("tree/SUB/FAR.EXE"), std::string::npos) << way.label << "\n" << expected;
        ASSERT_EQ(expected.find("\"type\":\"error\""), std::string::npos) << way.label << "\n" << expected;
        ASSERT_NE(expected.find("status 1"), std::string::npos) << way.label << "\n" << expected;
        for (const Kind& kind : kinds()) {
            if (way.label == ways().front().label) containers::shell(tmp.path(), kind.command);
            const testsupport::RunResult r = run(way, kind.name, tmp.path());
            EXPECT_EQ(file_records(r), expected) << way.label << " " << kind.name << "\n" << r.out << r.err;
        }
    }
}

}  // namespace

namespace {

// Where the bytes past the head cannot be had (here: no temporary file can
// be made for them), the far programs are said unread, never clean; the
// files whose bytes lie in the head are said as before.
TEST(ArchiveFarReads, BytesPastTheHeadThatCannotBeHadAreAFailedRead) {
    testsupport::TempDir tmp;
    write_tree(tmp / "tree");
    for (const Kind& kind : kinds()) containers::shell(tmp.path(), kind.command);
    for (const Way& way : ways()) {
        if (way.args.size() > 5) continue;  // -i: its footer reads are the same reads
        for (const Kind& kind : kinds()) {
            testsupport::RunOptions options;
            for (const std::string& arg : way.args) options.args.push_back(arg == "@" ? kind.name : arg);
            options.cwd = tmp.path();
            options.input_devnull = true;
            options.env.emplace_back("TMPDIR", tmp / "missing");
            const testsupport::RunResult r =
                testsupport::run_program(way.dervane ? testsupport::dervane_exe() : testsupport::quarnel_exe(), options);
            const std::string said = file_records(r);
            const std::string label = std::string(way.label) + " " + kind.name + "\n" + said;
            // Dervane takes e_lfanew's lower half: to it FARPE.EXE is no program.
            std::vector<std::string> far = {"FAR.EXE", "FARCLEAN.EXE"};
            if (!way.dervane) far.push_back("FARPE.EXE");
            for (const std::string& name : far) {
                EXPECT_NE(said.find("{\"type\":\"error\",\"path\":\"tree/SUB/" + name + "\",\"error\":\"cannot_read\""),
                          std::string::npos)
                    << name << " " << label;
                EXPECT_EQ(said.find("\"type\":\"clean\",\"path\":\"tree/SUB/" + name + "\""), std::string::npos)
                    << name << " " << label;
            }
            EXPECT_NE(said.find("{\"type\":\"infected\",\"path\":\"tree/SUB/NEAR.EXE\""), std::string::npos) << label;
            EXPECT_NE(said.find("status 2\n"), std::string::npos) << label;
        }
    }
}

}  // namespace
