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

using ctest_support::Fats;

struct Damage {
    const char* name;
    int fat_bits;
    // Changes the image, given the volume's layout and the damaged file's clusters.
    std::function<void(Fats&, const std::vector<std::uint32_t>&)> change;
};

const std::vector<Damage>& damages() {
    using Clusters = std::vector<std::uint32_t>;
    static const std::vector<Damage> all = {
        {"chain_loops_back_to_its_start", 12,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(1), c.at(0)); }},
        {"chain_loops_on_its_first_cluster", 16,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(0), c.at(0)); }},
        {"chain_loops_late", 32,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(c.size() - 2), c.at(1)); }},
        {"chain_points_past_the_last_cluster", 12,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(0), f.data_clusters() + 2 + 40); }},
        {"chain_points_past_the_last_cluster_later", 16,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(2), f.data_clusters() + 2 + 40); }},
        {"chain_ends_after_its_first_cluster", 12,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(0), f.end_mark()); }},
        {"chain_ends_before_its_last_cluster", 32,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(c.size() - 2), f.end_mark()); }},
        {"chain_leads_into_a_free_cluster", 16,
         [](Fats& f, const Clusters& c) { f.set_every_copy(c.at(0), f.data_clusters()); }},
        {"floppy_cut_before_the_file", 12,
         [](Fats& f, const Clusters& c) { f.b.resize(f.cluster_at(c.at(0))); }},
        {"floppy_cut_inside_the_file", 12,
         [](Fats& f, const Clusters& c) { f.b.resize(f.cluster_at(c.at(0)) + 1024); }},
        {"fat32_cut_before_the_file", 32,
         [](Fats& f, const Clusters& c) { f.b.resize(f.cluster_at(c.at(0))); }},
        {"fat32_cut_inside_the_file", 32,
         [](Fats& f, const Clusters& c) { f.b.resize(f.cluster_at(c.at(0)) + f.cluster_bytes()); }},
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
        EXPECT_TRUE(has(R"({"type":"infected","path":")" + intact + "\",")) << r.out;
        const bool found = has(R"({"type":"infected","path":")" + damaged + "\",");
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
    Fats fats{bytes, damage.fat_bits};
    damage.change(fats, clusters);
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
