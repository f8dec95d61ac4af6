// Files with holes inside ext2 and ext4 images, made as a user makes them:
// a program with runs of zero blocks copied sparse (cp --sparse=always) into
// the tree that mke2fs -d puts into the image. Where every byte the cleaning
// changes lies in an allocated block or is a zero that a hole reads as
// already, both programs clean the file in place: read back with debugfs it
// equals the same program's cleaning of the host copy, the holes stay holes
// and e2fsck finds nothing. The holes lie away from every written byte, right
// after the entry code, or inside the header area that the cleaning zeroes.
// Dervane, which changes everything from the entry point on in one last
// write, refuses a header area that a hole splits over places that do not
// adjoin, as it refuses any such file, and leaves the image as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cleaning_support.h"
#include "dos/dos_files.h"
#include "containers_support.h"
#include "fixtures/pe_builder.h"
#include "reliability/container_trees.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;
constexpr std::size_t block = 1024;  // mke2fs -b 1024

// A program whose header area (up to SizeOfHeaders 0x1000) spans four blocks,
// the virus's piece in it reaching to its end.
Bytes wide_header_program() {
    fixtures::ImageShape shape;
    shape.size_of_headers = 0x1000;
    shape.sections = fixtures::numbered_sections(3, 0x80, 0x10, 0xC0);
    Bytes image = fixtures::build_image(shape);
    fixtures::InfectionShape infection;
    if (!fixtures::infect(image, infection)) throw std::runtime_error("the wide header program cannot be infected");
    return image;
}

struct SparseCase {
    std::string name;
    std::string type;  // ext2 or ext4
    bool wide_header = false;
    std::vector<std::size_t> zero_blocks;  // made zero in the host copy, then holes
    std::size_t tail_blocks = 0;           // zero blocks added at the end
    // Dervane changes everything from the entry point on last, in one write:
    // a hole that splits that stretch over places that do not adjoin leaves
    // no safe order, and the file is refused as any such split file is.
    bool dervane_refused = false;
};

std::ostream& operator<<(std::ostream& os, const SparseCase& c) { return os << c.name; }

// One program's cleaning of the image in dir, with --json.
testsupport::RunResult clean_in_place(bool quarnel, const std::string& dir, const std::string& image) {
    testsupport::RunOptions options;
    options.args = quarnel ? std::vector<std::string>{"--json", "-c", image}
                           : std::vector<std::string>{"--json", image, "/AUTOCLEAN"};
    options.cwd = dir;
    options.input_devnull = true;
    return testsupport::run_program(quarnel ? testsupport::quarnel_exe() : testsupport::dervane_exe(), options);
}

std::vector<SparseCase> sparse_cases() {
    return {
        {"ext4_holes_away_from_the_writes", "ext4", false, {5, 6}, 16},
        {"ext2_holes_away_from_the_writes", "ext2", false, {5, 6}, 16},
        {"ext4_hole_right_after_the_entry_code", "ext4", false, {1}, 0},
        {"ext2_hole_right_after_the_entry_code", "ext2", false, {1}, 0},
        {"ext4_hole_at_the_end_of_the_header_area", "ext4", true, {3}, 0},
        {"ext2_hole_at_the_end_of_the_header_area", "ext2", true, {3}, 0},
        {"ext4_hole_splitting_the_header_area", "ext4", true, {2}, 0, true},
    };
}

// The file's blocks in the image, as debugfs lists them.
std::size_t blocks_held(const std::string& dir, const std::string& image) {
    containers::shell(dir, "debugfs -R 'blocks /P.EXE' " + image + " > blocks.txt 2>/dev/null");
    const Bytes text = testsupport::read_bytes(dir + "/blocks.txt");
    std::size_t count = 0;
    bool in_number = false;
    for (const std::uint8_t c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_number) ++count;
        in_number = digit;
    }
    return count;
}

class Sparse : public ::testing::TestWithParam<SparseCase> {};

TEST_P(Sparse, BothProgramsCleanTheFileWhereNoByteOtherThanZeroFallsInAHole) {
    const SparseCase& c = GetParam();
    const std::string missing = testsupport::missing_tool({"mke2fs", "debugfs", "e2fsck"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    testsupport::TempDir t;
    Bytes program = c.wide_header ? wide_header_program() : reliability::infected_sample("console", 0, 0).infected;
    for (const std::size_t b : c.zero_blocks) {
        ASSERT_LT((b + 1) * block, program.size());
        std::fill(program.begin() + static_cast<long>(b * block), program.begin() + static_cast<long>((b + 1) * block), 0);
    }
    program.resize(program.size() + c.tail_blocks * block, 0);
    testsupport::write_bytes(t / "host.exe", program);
    testsupport::make_dirs(t / "src");
    containers::shell(t.path(), "cp --sparse=always host.exe src/P.EXE && mke2fs -q -F -t " + c.type +
                                    " -b 1024 -d src made.img 8M");
    const std::size_t all_blocks = (program.size() + block - 1) / block;
    const std::size_t held = blocks_held(t.path(), "made.img");
    ASSERT_LE(held + c.zero_blocks.size() + c.tail_blocks, all_blocks + (c.type == "ext2" ? 2 : 0))
        << "the file has no holes in the image (" << held << " blocks of " << all_blocks << ")";
    ASSERT_EQ(ctest_support::ext_problems(t / "made.img"), "");

    for (const bool quarnel : {true, false}) {
        SCOPED_TRACE(quarnel ? "quarnel" : "dervane");
        // The reference: the same program's cleaning of the host copy.
        testsupport::write_bytes(t / "ref.exe", program);
        const testsupport::RunResult ref = quarnel ? ctest_support::quarnel({"-c", "ref.exe"}, t.path())
                                                   : ctest_support::dervane({"ref.exe", "/AUTOCLEAN"}, t.path());
        const Bytes reference = testsupport::read_bytes(t / "ref.exe");
        ASSERT_NE(reference, program) << ref.out;
        containers::shell(t.path(), "cp made.img run.img");
        const testsupport::RunResult r = clean_in_place(quarnel, t.path(), "run.img");
        if (!quarnel && c.dervane_refused) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            const std::vector<std::string> said =
                ctest_support::json_fields(r.out, t.path(), "cleaning", ".outcome + \" \" + .reason");
            ASSERT_EQ(said.size(), 1u) << r.out;
            EXPECT_EQ(said[0].rfind("not_cleaned the header area lies in clusters or blocks of the image that do not "
                                    "adjoin",
                                    0),
                      0u)
                << r.out;
            EXPECT_TRUE(testsupport::read_bytes(t / "run.img") == testsupport::read_bytes(t / "made.img"))
                << "the image changed";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ctest_support::json_fields(r.out, t.path(), "cleaning", ".path + \" \" + .outcome"),
                  std::vector<std::string>{"run.img!/P.EXE cleaned"})
            << r.out;
        EXPECT_TRUE(ctest_support::ext_copied_out(t / "run.img", "P.EXE") == reference)
            << "the file read back differs from the cleaning of the host copy";
        EXPECT_EQ(blocks_held(t.path(), "run.img"), held) << "a hole was filled";
        EXPECT_EQ(ctest_support::ext_problems(t / "run.img"), "");
    }
}

// A byte other than zero that a write would put into a hole is refused
// before anything is written: the check of the cleaning's header area says
// so first, a write that goes on regardless writes nothing, and the image
// stays as it was, byte for byte. (The programs never get here with a file
// read as it is: the bytes they change to something other than zero read as
// such already, so they lie in allocated blocks.)
TEST(SparseWrites, AByteOtherThanZeroForAHoleIsRefusedBeforeAnythingIsWritten) {
    const std::string missing = testsupport::missing_tool({"mke2fs", "debugfs"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    testsupport::TempDir t;
    Bytes program = wide_header_program();
    std::fill(program.begin() + 3 * block, program.begin() + 4 * block, 0);
    testsupport::write_bytes(t / "host.exe", program);
    testsupport::make_dirs(t / "src");
    containers::shell(t.path(), "cp --sparse=always host.exe src/P.EXE && mke2fs -q -F -t ext4 -b 1024 -d src e.img 8M");
    const Bytes before = testsupport::read_bytes(t / "e.img");
    const std::string path = t / "e.img!/P.EXE";
    const int handle = dos::open_file(path, dos::OpenMode::read_write);
    ASSERT_NE(handle, dos::invalid_handle) << dos::refusal_reason(path);
    // Zeros from the entry point over the hole, and one byte that is not.
    Bytes area(0x1000 - 0x200, 0);
    EXPECT_TRUE(dos::key_last_fits(handle, 0x200, area.size(), 0x200, area.size(), area.data()));
    area.at(3 * block + 10 - 0x200) = 0x90;
    EXPECT_FALSE(dos::key_last_fits(handle, 0x200, area.size(), 0x200, area.size(), area.data()));
    EXPECT_NE(dos::cleaning_failure_reason(path).find("lies in a hole of the file"), std::string::npos)
        << dos::cleaning_failure_reason(path);
    EXPECT_FALSE(dos::write_exact_at(handle, 0x200, area.data(), area.size()));
    EXPECT_TRUE(dos::close_file(handle));
    EXPECT_TRUE(testsupport::read_bytes(t / "e.img") == before) << "the image changed";
}

// A file whose blocks lie after another file's extent-tree index block: the
// index block is claimed by that file alone, not the blocks after it, so the
// program stored there is cleaned, in place and by both programs.
TEST(ExtentTrees, AProgramStoredAfterAnotherFilesIndexBlockIsCleaned) {
    const std::string missing = testsupport::missing_tool({"mke2fs", "debugfs", "e2fsck"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    testsupport::TempDir t;
    // Twelve data blocks with a hole after each: more extents than the inode
    // holds, so the file gets an index block of its own.
    Bytes spread;
    for (int i = 0; i < 12; ++i) {
        spread.insert(spread.end(), block, static_cast<std::uint8_t>('A' + i));
        spread.insert(spread.end(), block, 0);
    }
    testsupport::write_bytes(t / "spread.dat", spread);
    const Bytes program = reliability::infected_sample("console", 0, 0).infected;
    testsupport::write_bytes(t / "host.exe", program);
    testsupport::make_dirs(t / "src");
    containers::shell(t.path(), "cp --sparse=always spread.dat src/A.DAT && cp host.exe src/P.EXE && "
                                "mke2fs -q -F -t ext4 -b 1024 -d src made.img 8M");
    for (const bool quarnel : {true, false}) {
        SCOPED_TRACE(quarnel ? "quarnel" : "dervane");
        testsupport::write_bytes(t / "ref.exe", program);
        if (quarnel) ctest_support::quarnel({"-c", "ref.exe"}, t.path());
        else ctest_support::dervane({"ref.exe", "/AUTOCLEAN"}, t.path());
        const Bytes reference = testsupport::read_bytes(t / "ref.exe");
        ASSERT_NE(reference, program);
        containers::shell(t.path(), "cp made.img run.img");
        const testsupport::RunResult r = clean_in_place(quarnel, t.path(), "run.img");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ctest_support::json_fields(r.out, t.path(), "cleaning", ".path + \" \" + .outcome"),
                  std::vector<std::string>{"run.img!/P.EXE cleaned"})
            << r.out;
        EXPECT_TRUE(ctest_support::ext_copied_out(t / "run.img", "P.EXE") == reference);
        EXPECT_TRUE(ctest_support::ext_copied_out(t / "run.img", "A.DAT") == spread);
        EXPECT_EQ(ctest_support::ext_problems(t / "run.img"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sparse, ::testing::ValuesIn(sparse_cases()),
                         [](const ::testing::TestParamInfo<SparseCase>& p) { return p.param.name; });

}  // namespace
