// FAT images damaged where a file's bytes are found: a cluster chain that
// loops, one that points past the last cluster, one that ends early, and
// images cut short so that a file's data lies past their end. An infected
// file whose bytes cannot all be read is either still found infected (its
// headers were read) or said as unreadable ("cannot_read", status 2); the
// intact infected file beside it is still found; never "nothing infected,
// status 0".
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cleaning_support.h"
#include "containers_support.h"
#include "reliability/harness.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

using fixtures::Bytes;

const Bytes& infected() {
    static const Bytes b = reliability::infected_sample("console", 1, 0).infected;
    return b;
}

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// The layout of a FAT volume at the start of the image, from its boot sector.
struct Fat {
    int bits = 12;
    std::uint64_t bytes_per_sector = 0, fat_start = 0, fat_bytes = 0, fats = 0, data_start = 0, cluster_bytes = 0;
    std::uint32_t clusters = 0;  // data clusters, numbered from 2

    explicit Fat(const Bytes& b, int fat_bits) : bits(fat_bits) {
        bytes_per_sector = le(b, 11, 2);
        cluster_bytes = bytes_per_sector * b.at(13);
        fat_start = le(b, 14, 2) * bytes_per_sector;
        fats = b.at(16);
        const std::uint64_t root_bytes = le(b, 17, 2) * 32;
        std::uint64_t per_fat = le(b, 22, 2);
        if (per_fat == 0) per_fat = le(b, 36, 4);
        fat_bytes = per_fat * bytes_per_sector;
        std::uint64_t sectors = le(b, 19, 2);
        if (sectors == 0) sectors = le(b, 32, 4);
        data_start = fat_start + fats * fat_bytes + (root_bytes + bytes_per_sector - 1) / bytes_per_sector * bytes_per_sector;
        clusters = static_cast<std::uint32_t>((sectors * bytes_per_sector - data_start) / cluster_bytes);
    }
    std::uint64_t cluster_offset(std::uint32_t c) const { return data_start + (c - 2) * cluster_bytes; }
    std::uint32_t end_of_chain() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }

    // Sets the entry of cluster c in every copy of the FAT.
    void set(Bytes& b, std::uint32_t c, std::uint32_t value) const {
        for (std::uint64_t copy = 0; copy < fats; ++copy) {
            const std::size_t base = fat_start + copy * fat_bytes;
            if (bits == 12) {
                const std::size_t at = base + c * 3 / 2;
                if (c % 2 == 0) {
                    b.at(at) = static_cast<std::uint8_t>(value);
                    b.at(at + 1) = static_cast<std::uint8_t>((b.at(at + 1) & 0xF0) | ((value >> 8) & 0x0F));
                } else {
                    b.at(at) = static_cast<std::uint8_t>((b.at(at) & 0x0F) | ((value << 4) & 0xF0));
                    b.at(at + 1) = static_cast<std::uint8_t>(value >> 4);
                }
            } else {
                const int n = bits == 16 ? 2 : 4;
                for (int i = 0; i < n; ++i)
                    b.at(base + c * static_cast<std::size_t>(n) + static_cast<std::size_t>(i)) =
                        static_cast<std::uint8_t>(value >> (8 * i));
            }
        }
    }
};

struct Damage {
    const char* name;
    int fat_bits;
    // Changes the image, given the volume's layout and the damaged file's clusters.
    std::function<void(Bytes&, const Fat&, const std::vector<std::uint32_t>&)> change;
};

const std::vector<Damage>& damages() {
    using Clusters = std::vector<std::uint32_t>;
    static const std::vector<Damage> all = {
        {"chain_loops_back_to_its_start", 12,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(1), c.at(0)); }},
        {"chain_loops_on_its_first_cluster", 16,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(0), c.at(0)); }},
        {"chain_loops_late", 32,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(c.size() - 2), c.at(1)); }},
        {"chain_points_past_the_last_cluster", 12,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(0), f.clusters + 2 + 40); }},
        {"chain_points_past_the_last_cluster_later", 16,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(2), f.clusters + 2 + 40); }},
        {"chain_ends_after_its_first_cluster", 12,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(0), f.end_of_chain()); }},
        {"chain_ends_before_its_last_cluster", 32,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(c.size() - 2), f.end_of_chain()); }},
        {"chain_leads_into_a_free_cluster", 16,
         [](Bytes& b, const Fat& f, const Clusters& c) { f.set(b, c.at(0), f.clusters); }},
        {"floppy_cut_before_the_file", 12,
         [](Bytes& b, const Fat& f, const Clusters& c) { b.resize(f.cluster_offset(c.at(0))); }},
        {"floppy_cut_inside_the_file", 12,
         [](Bytes& b, const Fat& f, const Clusters& c) { b.resize(f.cluster_offset(c.at(0)) + 1024); }},
        {"fat32_cut_before_the_file", 32,
         [](Bytes& b, const Fat& f, const Clusters& c) { b.resize(f.cluster_offset(c.at(0))); }},
        {"fat32_cut_inside_the_file", 32,
         [](Bytes& b, const Fat& f, const Clusters& c) { b.resize(f.cluster_offset(c.at(0)) + f.cluster_bytes); }},
    };
    return all;
}

// Both programs over the image in JSON: the intact file found, the damaged
// one found or said unreadable, and the status saying which.
void expect_found_or_unreadable(const std::string& here, const std::string& name, const std::string& intact_file,
                                const std::string& damaged_file) {
    const std::string intact = name + "!/" + intact_file, damaged = name + "!/" + damaged_file;
    testsupport::RunOptions dervane_options;
    dervane_options.args = {"--json", name};
    dervane_options.cwd = here;
    dervane_options.input_devnull = true;
    for (const bool dervane : {false, true}) {
        SCOPED_TRACE(dervane ? "dervane" : "quarnel");
        const testsupport::RunResult r = dervane ? testsupport::run_program(testsupport::dervane_exe(), dervane_options)
                                                 : ctest_support::quarnel({"--json", "-s", "-a", name}, here);
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.err;
        const auto has = [&](const std::string& text) { return r.out.find(text) != std::string::npos; };
        EXPECT_TRUE(has(R"({"type":"infected","path":")" + intact + "\"}")) << r.out;
        const bool found = has(R"({"type":"infected","path":")" + damaged + "\"}");
        const bool unreadable = has(R"({"type":"error","path":")" + damaged + R"(","error":"cannot_read")");
        EXPECT_TRUE(found != unreadable) << "the damaged file is neither found nor said unreadable (or both)\n" << r.out;
        EXPECT_TRUE(has(unreadable ? "\"status\":2}" : "\"status\":1}")) << r.out;
    }
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedChain : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedChain, AFileThatCannotBeReadIsFoundOrSaidNeverTakenForClean) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mshowfat");
    const Damage& damage = GetParam();
    testsupport::TempDir t;
    const std::string here = t / "here";
    testsupport::make_dirs(here);
    // The intact file first, so that the damaged one lies after it.
    const std::string image = testsupport::make_fat_image(
        here, damage.fat_bits, {testsupport::image_file("A.EXE", infected()), testsupport::image_file("X.EXE", infected())});
    const std::vector<std::uint32_t> clusters = ctest_support::clusters_of({image, 0}, "X.EXE");
    ASSERT_GE(clusters.size(), 4u);
    Bytes bytes = testsupport::read_bytes(image);
    const Fat fat(bytes, damage.fat_bits);
    damage.change(bytes, fat, clusters);
    testsupport::write_bytes(image, bytes, 0644);
    expect_found_or_unreadable(here, image.substr(image.rfind('/') + 1), "A.EXE", "X.EXE");
}

INSTANTIATE_TEST_SUITE_P(Fat, DamagedChain, ::testing::ValuesIn(damages()),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// The same on ext4: an image cut short before, or inside, the data of the
// file written last. (A hole in a sparse file is no damage: it reads as zeros.)
TEST(DamagedExt4, AnImageCutShortBeforeAFilesDataSaysItUnreadable) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs", "debugfs");
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "cut inside the file" : "cut before the file");
        testsupport::TempDir t;
        const std::string here = t / "here";
        testsupport::make_dirs(here);
        const std::string image = testsupport::make_ext4_image(
            here, {testsupport::image_file("A.EXE", infected()), testsupport::image_file("X.EXE", infected())});
        std::vector<ctest_support::Place> a = ctest_support::ext_places(image, "A.EXE");
        std::vector<ctest_support::Place> x = ctest_support::ext_places(image, "X.EXE");
        ASSERT_FALSE(a.empty() || x.empty());
        std::string intact = "A.EXE", damaged = "X.EXE";
        if (a.front().offset > x.front().offset) {
            std::swap(a, x);
            std::swap(intact, damaged);
        }
        ASSERT_LT(a.back().offset + a.back().length, x.front().offset + 1024) << "the files' data lie apart";
        Bytes bytes = testsupport::read_bytes(image);
        bytes.resize(x.front().offset + (inside ? 1024 : 0));
        testsupport::write_bytes(image, bytes, 0644);
        expect_found_or_unreadable(here, image.substr(image.rfind('/') + 1), intact, damaged);
    }
}

}  // namespace
