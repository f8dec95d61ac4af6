// Disk images as containers: images made here by Debian's own tools (mtools,
// sfdisk, genisoimage, mke2fs, qemu-img, ewfacquire, split) in each format,
// listed, looked up and read from, then partitioned, damaged and made to
// fail through the seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "containers/container.h"
#include "seam/fault_injector.h"
#include "support/disk_images.h"
#include "support/temp_files.h"

namespace {

using dos::Container;
using testsupport::image_file;
using testsupport::image_folder;
using testsupport::image_remove;
using testsupport::ImageTree;
using testsupport::TempDir;

using Bytes = std::vector<std::uint8_t>;
using Listing = std::set<std::pair<std::string, bool>>;  // name, directory

// Bytes that differ along their length and from file to file, so that a
// read of the wrong place or the wrong file shows.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    // The unsigned product wraps modulo 2^32, and since the multiplier is odd, different seeds
    // give different starting states.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat soon: its lowest byte has a period of 256, so
        // every 512-byte sector would look alike. Bits 16 to 23 repeat only after 2^24 steps, far
        // beyond the largest file here (600 KiB).
        out[i] = static_cast<std::uint8_t>(state >> 16);
    }
    return out;
}

// An image's bytes held in memory, as a file inside another container is
// given; reads fail (EIO) while failing is set.
class MemoryReader final : public dos::ByteReader {
public:
    explicit MemoryReader(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    // Follows the reader contract the tests rely on: the count of bytes given, which is short near
    // the end, 0 at or past the end, and -1 with errno set on failure. The failing flag is checked
    // first, so it wins even for a read past the end.
    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (failing) {
            errno = EIO;
            return -1;
        }
        // This must come before the subtraction below, which is unsigned and would wrap to a huge
        // count for an offset past the end.
        if (offset >= bytes_.size()) return 0;
        count = std::min<std::size_t>(count, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, count);
        return static_cast<long>(count);
    }
    // Public so that a test can switch it on and off between reads, after the reader has been
    // handed to the container.
    bool failing = false;

private:
    Bytes bytes_;
};

// The image at path, its bytes in memory; by_name gives the library its host
// path too (the formats of its own readers need it).
std::unique_ptr<Container> open_image_file(const std::string& path, bool by_name, MemoryReader** reader = nullptr) {
    auto bytes = std::make_unique<MemoryReader>(testsupport::read_bytes(path));
    // The raw pointer is taken before the move below empties the unique_ptr. It owns nothing, so a
    // caller may use it only while the container that took the reader is alive.
    if (reader != nullptr) *reader = bytes.get();
    // An empty path stands for an image known by its bytes alone, so only formats that can be read
    // through the ByteReader will open.
    return dos::open_image(std::move(bytes), by_name ? path : std::string());
}

// Collects one folder, not its subfolders, into a set, so tests can compare listings whatever
// order the file system gives. A name given twice with the same kind shows only once. The optional
// status tells an empty folder from one that could not be listed, as both return an empty set.
Listing list(Container& image, int volume, std::string_view dir, Container::Listed* status = nullptr) {
    Listing out;
    Container::EntrySink sink;
    sink.context = &out;
    sink.wants = [](void*, std::string_view) { return true; };
    // The lambdas capture nothing; the set reaches them through context. The name is copied into a
    // string, so nothing here depends on the view once the call is over.
    sink.take = [](void* context, std::string_view name, const dos::EntryInfo& info) {
        static_cast<Listing*>(context)->emplace(std::string(name), info.directory);
        return true;
    };
    const auto listed = image.list(volume, dir, sink);
    if (status != nullptr) *status = listed;
    return out;
}

// Every byte, in reads of an odd size that cross every sector and cluster
// boundary at a different place.
Bytes read_all(dos::ByteReader& reader) {
    // The buffer is sized from what the reader claims, so a size that is too large shows up below
    // as a short result, not as an endless loop.
    Bytes out(static_cast<std::size_t>(reader.size()));
    std::size_t done = 0;
    while (done < out.size()) {
        // A file of 5000 bytes, for instance, is read as 4093 and then 907 bytes. A short read is
        // fine, as the next one goes on from what was really given.
        const long got = reader.read_at(done, out.data() + done, std::min<std::size_t>(4093, out.size() - done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    // After an error or an early end only the bytes received remain, so a comparison with the
    // expected content fails instead of passing over a zero-filled tail.
    out.resize(done);
    return out;
}

// ---- the tree every format holds --------------------------------------------------

const Bytes readme = pattern(300, 1);
const Bytes shooter = pattern(5000, 2);
const Bytes inner = pattern(70, 3);
const Bytes big = pattern(600 * 1024, 4);   // many clusters
const Bytes part_a = pattern(8 * 1024, 5);  // A, B, C; B deleted, then D
const Bytes part_c = pattern(8 * 1024, 6);
// At 40 KiB this is five times the size of B, so a copy that starts in B's 8 KiB gap has to go on
// elsewhere. Reading it back correctly then depends on following the file's pieces instead of
// assuming one run.
const Bytes pieces = pattern(40 * 1024, 7);  // D: in B's place, and after C
const Bytes hidden = pattern(10, 8);
const Bytes read_only = pattern(20, 9);

struct Expected {
    std::string path;
    // Points at one of the constants above and does not own it, so whatever it points at must live
    // as long as the table.
    const Bytes* bytes;
    // DOS attribute bits: 0x01 read-only, 0x02 hidden, 0x04 system. The 0x06 below is thus hidden
    // and system together, matching the "+h +s" given to the tool.
    std::uint8_t attributes;
};
// Must be kept in step with full_tree() and expected_root: a file added there needs its row here
// to have its content checked. B.BIN is left out because the tree removes it again.
const std::vector<Expected> expected_files = {
    {"README.TXT", &readme, 0},         {"GAMES/ARCADE/Shooter Game.exe", &shooter, 0},
    {"Long Folder Name/inner.txt", &inner, 0}, {"BIG.BIN", &big, 0},
    {"A.BIN", &part_a, 0},              {"C.BIN", &part_c, 0},
    {"D.BIN", &pieces, 0},              {"HIDDEN.SYS", &hidden, 0x06},
    {"READONLY.TXT", &read_only, 0x01},
};

// The order is part of the test. Folders come before what they hold, and B.BIN is removed only
// after C.BIN is written behind it and before D.BIN is added; any other order would lose the gap
// that D.BIN is meant to fill.
ImageTree full_tree() {
    return {
        image_folder("GAMES"),
        image_folder("GAMES/ARCADE"),
        image_folder("Long Folder Name"),
        image_file("README.TXT", readme),
        image_file("GAMES/ARCADE/Shooter Game.exe", shooter),
        image_file("Long Folder Name/inner.txt", inner),
        image_file("BIG.BIN", big),
        image_file("A.BIN", part_a),
        image_file("B.BIN", pattern(8 * 1024, 10)),
        image_file("C.BIN", part_c),
        image_remove("B.BIN"),
        image_file("D.BIN", pieces),
        image_file("HIDDEN.SYS", hidden, "+h +s"),
        image_file("READONLY.TXT", read_only, "+r"),
    };
}

// The top level only: files in subfolders are checked by listing those folders, and whatever a
// tool adds itself comes from more_at_top.
const Listing expected_root = {
    {"README.TXT", false}, {"GAMES", true},  {"Long Folder Name", true}, {"BIG.BIN", false},      {"A.BIN", false},
    {"C.BIN", false},      {"D.BIN", false}, {"HIDDEN.SYS", false},      {"READONLY.TXT", false},
};

// ---- one case per format ------------------------------------------------------------

struct Format {
    std::string name;
    // Every program that make needs; the test is skipped when one is missing.
    std::vector<std::string> tools;
    // Builds the image inside dir and returns the path to open, which for a format of several
    // files is the path of one of them.
    std::function<std::string(const std::string& dir)> make;
    bool by_name;     // opened by its host path (the library's own readers)
    bool attributes;  // the file system keeps the DOS attributes
    bool plain;       // a raw image: the files' bytes lie as they are
    Listing more_at_top = {};  // what the tool adds of its own
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Format. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

// Serves both as a format of its own and as the source that the vmdk, vhd, e01 and split cases
// wrap, so those hold the very same file system.
std::string fat16(const std::string& dir) { return testsupport::make_fat_image(dir, 16, full_tree()); }

const std::vector<std::string> fat_tools = {"mkfs.fat", "mmd", "mcopy", "mattrib", "mdel"};
// Takes the list by value, so adding a tool leaves fat_tools itself as it was for the other rows.
std::vector<std::string> with(std::vector<std::string> tools, const std::string& more) {
    tools.push_back(more);
    return tools;
}

// The three flags in each row are by_name, attributes and plain, in that order. ISO 9660 and ext4
// are plain but do not keep DOS attributes; the wrapped FAT images keep the attributes but are not
// plain. The split rows cut the image into pieces of 5 MiB (5u << 20). The table reads fat_tools
// while it is being initialised, so it must stay below it.
const std::vector<Format> formats = {
    {"fat12", fat_tools, [](const std::string& d) { return testsupport::make_fat_image(d, 12, full_tree()); }, false,
     true, true},
    {"fat16", fat_tools, fat16, false, true, true},
    {"fat32", fat_tools, [](const std::string& d) { return testsupport::make_fat_image(d, 32, full_tree()); }, false,
     true, true},
    {"iso9660", {"genisoimage"}, [](const std::string& d) { return testsupport::make_iso_image(d, full_tree()); },
     false, false, true},
    {"ext4", {"mke2fs"}, [](const std::string& d) { return testsupport::make_ext4_image(d, full_tree()); }, false,
     false, true, {{"lost+found", true}}},
    {"vmdk", with(fat_tools, "qemu-img"), [](const std::string& d) { return testsupport::convert_image(fat16(d), "vmdk"); },
     true, true, false},
    {"vhd_fixed", with(fat_tools, "qemu-img"),
     [](const std::string& d) { return testsupport::convert_image(fat16(d), "vpc", "subformat=fixed"); }, true, true,
     false},
    {"vhd_dynamic", with(fat_tools, "qemu-img"),
     [](const std::string& d) { return testsupport::convert_image(fat16(d), "vpc", "subformat=dynamic"); }, true,
     true, false},
    {"e01", with(fat_tools, "ewfacquire"), [](const std::string& d) { return testsupport::make_ewf_image(fat16(d)); },
     true, true, false},
    {"split_numeric", with(fat_tools, "split"),
     [](const std::string& d) { return testsupport::split_image(fat16(d), 5u << 20, true); }, true, true, false},
    {"split_alphabetic", with(fat_tools, "split"),
     [](const std::string& d) { return testsupport::split_image(fat16(d), 5u << 20, false); }, true, true, false},
};

class ImageFormat : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        const Format& format = GetParam();
        // Checked before make runs, so that a missing tool counts as a skip and not as a failure
        // to build the image.
        for (const std::string& tool : format.tools) CIH_SKIP_WITHOUT_TOOLS(tool);
        path_ = format.make(dir_.path());
        image_ = open_image_file(path_, format.by_name);
        // A fatal failure in SetUp keeps the test body from running, which is why the bodies use
        // image_ without checking it.
        ASSERT_NE(image_, nullptr) << path_;
    }
    // Members are destroyed in reverse order, so image_, declared last, is gone before the folder
    // holding its file.
    TempDir dir_;
    std::string path_;
    std::unique_ptr<Container> image_;
};

TEST_P(ImageFormat, ListsTheFoldersAsTheToolsMadeThem) {
    // An image without partitions reports no volumes, and its single tree is addressed as volume
    // 0.
    EXPECT_EQ(image_->volumes(), 0);
    Container::Listed status{};
    Listing root = expected_root;
    root.insert(GetParam().more_at_top.begin(), GetParam().more_at_top.end());
    EXPECT_EQ(list(*image_, 0, "", &status), root);
    EXPECT_EQ(status, Container::Listed::all);
    EXPECT_EQ(list(*image_, 0, "GAMES"), (Listing{{"ARCADE", true}}));
    // Slashes at either end of a folder's path make no difference.
    EXPECT_EQ(list(*image_, 0, "/GAMES/ARCADE/"), (Listing{{"Shooter Game.exe", false}}));
    EXPECT_EQ(list(*image_, 0, "Long Folder Name"), (Listing{{"inner.txt", false}}));
    list(*image_, 0, "NOPE", &status);
    EXPECT_EQ(status, Container::Listed::no_directory);
    // A file named as a folder gets the same answer as a name that does not exist.
    list(*image_, 0, "README.TXT", &status);
    EXPECT_EQ(status, Container::Listed::no_directory);
}

TEST_P(ImageFormat, LooksUpNamesAndTheirInfo) {
    using Named = Container::Named;
    dos::EntryInfo info;
    // The empty path is the root, which counts as a directory.
    EXPECT_EQ(image_->look_up(0, "", &info), Named::directory);
    EXPECT_TRUE(info.directory);
    EXPECT_EQ(image_->look_up(0, "GAMES/ARCADE", &info), Named::directory);
    EXPECT_TRUE(info.directory);
    for (const Expected& file : expected_files) {
        SCOPED_TRACE(file.path);
        // Cleared for each file, so that a field the lookup leaves unset cannot pass with the
        // value of the file before.
        info = dos::EntryInfo{};
        ASSERT_EQ(image_->look_up(0, file.path, &info), Named::file);
        EXPECT_FALSE(info.directory);
        EXPECT_EQ(info.length, static_cast<std::int64_t>(file.bytes->size()));
        // The time depends on when the image was made, so only its presence is checked.
        EXPECT_NE(info.time.mtime_sec, 0);
        EXPECT_EQ(info.attributes, GetParam().attributes ? file.attributes : 0);
        EXPECT_EQ(info.plain, GetParam().plain);
    }
    EXPECT_EQ(image_->look_up(0, "B.BIN", nullptr), Named::no_such_name);  // deleted
    // The answer tells which part of the path failed: no_such_name when the folder exists but the
    // last name does not, no_directory when something before the last name is missing or, as with
    // README.TXT/X, is a file.
    EXPECT_EQ(image_->look_up(0, "GAMES/NOPE.EXE", nullptr), Named::no_such_name);
    EXPECT_EQ(image_->look_up(0, "NOPE/NOPE.EXE", nullptr), Named::no_directory);
    EXPECT_EQ(image_->look_up(0, "README.TXT/X", nullptr), Named::no_directory);
    // Dot-dot is not resolved; if it were, this path would find README.TXT.
    EXPECT_EQ(image_->look_up(0, "GAMES/../README.TXT", nullptr), Named::no_such_name);
    EXPECT_EQ(image_->look_up(1, "README.TXT", nullptr), Named::no_directory);
}

TEST_P(ImageFormat, ReadsEveryByteOfEachFile) {
    for (const Expected& file : expected_files) {
        SCOPED_TRACE(file.path);
        auto reader = image_->open(0, file.path, false);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->size(), static_cast<std::int64_t>(file.bytes->size()));
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would try to print the contents of both
        // vectors on a mismatch.
        EXPECT_TRUE(read_all(*reader) == *file.bytes);
        // Reads at chosen places, out of order, after the whole was read.
        const std::size_t size = file.bytes->size();
        // All four places lie inside even the smallest file: for the 10 bytes of HIDDEN.SYS they
        // are 9, 0, 5 and 4. Going backwards and forwards shows that the reader does not depend on
        // where the last read ended.
        for (std::size_t at : {size - 1, std::size_t{0}, size / 2, size / 3 + 1}) {
            std::uint8_t byte = 0;
            ASSERT_EQ(reader->read_at(at, &byte, 1), 1) << at;
            EXPECT_EQ(byte, (*file.bytes)[at]) << at;
        }
        std::uint8_t byte = 0;
        // Reading exactly at the end gives 0 bytes and is not an error.
        EXPECT_EQ(reader->read_at(size, &byte, 1), 0);
    }
    // Cleared first, so that EISDIR can only come from the open that follows.
    errno = 0;
    EXPECT_EQ(image_->open(0, "GAMES", false), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(image_->open(0, "NOPE.EXE", true), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// GoogleTest builds the test names from this lambda, so the names in the table must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ImageFormat, ::testing::ValuesIn(formats),
                         [](const ::testing::TestParamInfo<Format>& case_info) { return case_info.param.name; });

// ---- NTFS and exFAT: what the tools here can make of them ----------------------------

// A file small enough to live in its MFT record is there, but its bytes do
// not lie plainly in the image; a larger one's do.
TEST(Ntfs, ListsAndReadsTheFilesCopiedInAndTellsResidentFromPlain) {
    CIH_SKIP_WITHOUT_TOOLS("mkntfs", "ntfscp");
    TempDir dir;
    const Bytes small = pattern(200, 21);
    const Bytes large = pattern(70 * 1024, 22);
    const std::string path =
        testsupport::make_ntfs_image(dir.path(), {image_file("SMALL.TXT", small), image_file("Large Program.exe", large)});
    auto image = open_image_file(path, false);
    ASSERT_NE(image, nullptr);
    Container::Listed status{};
    const Listing root = list(*image, 0, "", &status);
    EXPECT_EQ(status, Container::Listed::all);
    // Only the presence of the two files is checked, so other entries in the root of the volume do
    // not fail the test.
    EXPECT_TRUE(root.count({"SMALL.TXT", false}) == 1 && root.count({"Large Program.exe", false}) == 1);
    // An MFT record is commonly 1 KiB, so 200 bytes fit within it while 70 KiB cannot. Both files
    // must still read back whole; only the plain flag differs.
    for (const auto& [name, bytes, plain] : {std::tuple{"SMALL.TXT", &small, false}, std::tuple{"Large Program.exe", &large, true}}) {
        SCOPED_TRACE(name);
        dos::EntryInfo info;
        ASSERT_EQ(image->look_up(0, name, &info), Container::Named::file);
        EXPECT_EQ(info.length, static_cast<std::int64_t>(bytes->size()));
        EXPECT_EQ(info.plain, plain);
        auto reader = image->open(0, name, false);
        ASSERT_NE(reader, nullptr);
        EXPECT_TRUE(read_all(*reader) == *bytes);
    }
}

TEST(Exfat, AnEmptyVolumeListsAsEmpty) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.exfat");
    TempDir dir;
    auto image = open_image_file(testsupport::make_exfat_image(dir.path()), false);
    ASSERT_NE(image, nullptr);
    Container::Listed status{};
    // The set alone would also be empty if the listing had failed, so the status has to be checked
    // with it.
    EXPECT_EQ(list(*image, 0, "", &status), Listing{});
    EXPECT_EQ(status, Container::Listed::all);
}

// ---- routes -------------------------------------------------------------------------

// A format of several files or with a reader of its own cannot be read from
// bytes alone: inside another container it is no image.
TEST(ImageRoutes, FormatsOfTheirOwnReadersNeedTheHostPath) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.fat", "qemu-img");
    TempDir dir;
    const std::string raw = testsupport::make_fat_image(dir.path(), 12, {image_file("ONE.TXT", readme)});
    const std::string vmdk = testsupport::convert_image(raw, "vmdk");
    EXPECT_EQ(open_image_file(vmdk, false), nullptr);
    // The raw image opens by the same route, without a path, so the refusal above is due to the
    // format and not to the file system inside.
    auto image = open_image_file(raw, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(list(*image, 0, ""), (Listing{{"ONE.TXT", false}}));
}

// ---- partitions ---------------------------------------------------------------------

class Partitions : public ::testing::Test {
protected:
    void SetUp() override { CIH_SKIP_WITHOUT_TOOLS("sfdisk", "mkfs.fat", "mmd", "mcopy"); }
    const ImageTree first = {image_file("ONE.TXT", readme)};
    const ImageTree second = {image_folder("SUB"), image_file("SUB/TWO.EXE", shooter), image_file("BIG.BIN", big)};
    TempDir dir_;
};

// With two partitions the volumes are numbered from 1. Each holds different names, so an answer
// from the wrong partition would show.
TEST_F(Partitions, EachPartitionOfTwoIsAVolume) {
    const std::string path = testsupport::make_partitioned_image(dir_.path(), {first, second});
    auto image = open_image_file(path, false);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->volumes(), 2);
    EXPECT_EQ(list(*image, 1, ""), (Listing{{"ONE.TXT", false}}));
    EXPECT_EQ(list(*image, 2, ""), (Listing{{"SUB", true}, {"BIG.BIN", false}}));
    EXPECT_EQ(list(*image, 2, "SUB"), (Listing{{"TWO.EXE", false}}));
    auto one = image->open(1, "ONE.TXT", false);
    auto two = image->open(2, "SUB/TWO.EXE", false);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_TRUE(read_all(*one) == readme);
    EXPECT_TRUE(read_all(*two) == shooter);
    // SUB exists only on the second volume, so on the first its folder is what is missing.
    EXPECT_EQ(image->look_up(1, "SUB/TWO.EXE", nullptr), Container::Named::no_directory);
    // Once there are several volumes, 0 no longer names a tree; it is refused just like a number
    // past the end or below zero.
    for (int volume : {0, 3, -1}) {
        Container::Listed status{};
        list(*image, volume, "", &status);
        EXPECT_EQ(status, Container::Listed::no_directory) << volume;
        EXPECT_EQ(image->look_up(volume, "ONE.TXT", nullptr), Container::Named::no_directory) << volume;
    }
}

// A lone partition is not numbered: the image reports no volumes and its tree is volume 0, as if
// there were no partition table.
TEST_F(Partitions, OnePartitionIsTheOneTree) {
    const std::string path = testsupport::make_partitioned_image(dir_.path(), {second});
    auto image = open_image_file(path, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->volumes(), 0);
    EXPECT_EQ(list(*image, 0, "SUB"), (Listing{{"TWO.EXE", false}}));
}

TEST_F(Partitions, AVolumeWhoseFileSystemIsGoneIsUnreadableAlone) {
    const std::string path = testsupport::make_partitioned_image(dir_.path(), {first, second});
    Bytes bytes = testsupport::read_bytes(path);
    // partition_offset counts from 0 while volumes count from 1, so index 1 here is volume 2
    // below. Zeroing its first 512 bytes wipes the boot sector but leaves the partition table as
    // it was.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(testsupport::partition_offset(1)), 512, 0);
    auto image = dos::open_image(std::make_unique<MemoryReader>(bytes), "");
    ASSERT_NE(image, nullptr);
    // The damaged partition is still counted, so the volume numbers do not shift, and it answers
    // unreadable where a volume that does not exist answers no_directory.
    ASSERT_EQ(image->volumes(), 2);
    Container::Listed status{};
    list(*image, 2, "", &status);
    EXPECT_EQ(status, Container::Listed::unreadable);
    EXPECT_EQ(image->look_up(2, "BIG.BIN", nullptr), Container::Named::unreadable);
    EXPECT_EQ(image->open(2, "BIG.BIN", false), nullptr);
    EXPECT_EQ(list(*image, 1, ""), (Listing{{"ONE.TXT", false}}));
}

// ---- damage ---------------------------------------------------------------------------

// Lists every folder and reads every file the image still gives, within
// bounds; what it finds does not matter, only that it ends.
void walk(Container& image, int volume, const std::string& dir, int depth, int& budget) {
    struct Seen {
        // A vector, unlike the set in list(), keeps repeated names, which a damaged folder may
        // well hold. The names are gathered first and visited after the listing has ended, so no
        // other call on the image is made from inside the callback.
        std::vector<std::pair<std::string, bool>> names;
    } seen;
    Container::EntrySink sink;
    sink.context = &seen;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, const dos::EntryInfo& info) {
        static_cast<Seen*>(context)->names.emplace_back(std::string(name), info.directory);
        return true;
    };
    image.list(volume, dir, sink);
    for (const auto& [name, directory] : seen.names) {
        // The budget is shared by reference through the whole recursion. Once it is spent, each
        // caller also returns at its next entry, so the walk unwinds quickly.
        if (--budget < 0) return;
        const std::string path = dir.empty() ? name : dir + "/" + name;
        dos::EntryInfo info;
        image.look_up(volume, path, &info);
        if (directory) {
            // The root is depth 0 and folders are followed down to depth 6, so a damaged folder
            // that contains itself cannot recurse without end.
            if (depth < 6) walk(image, volume, path, depth + 1, budget);
            continue;
        }
        auto reader = image.open(volume, path, false);
        if (!reader) continue;
        std::vector<std::uint8_t> buffer(64 * 1024);
        // A damaged size may claim anything, so at most 4 MiB (4 << 20) are read, which is 64
        // reads of 64 KiB. A size of zero or less reads nothing.
        const std::int64_t end = std::min<std::int64_t>(reader->size(), 4 << 20);
        // Moves on by the whole buffer even after a short read; the gaps do not matter, as the
        // bytes are not compared.
        for (std::int64_t at = 0; at < end; at += static_cast<std::int64_t>(buffer.size()))
            if (reader->read_at(static_cast<std::uint64_t>(at), buffer.data(), buffer.size()) <= 0) break;
    }
}

// Visits the single tree as volume 0, or volumes 1 to n where there are partitions. All volumes
// draw on the same budget of 2000 entries.
void walk_all(Container& image) {
    int budget = 2000;
    const int volumes = image.volumes();
    if (volumes == 0) walk(image, 0, "", 0, budget);
    for (int v = 1; v <= volumes; ++v) walk(image, v, "", 0, budget);
}

struct Damage {
    std::string name;
    // Chooses the image to damage: the partitioned disk if set, the bare FAT16 image if not.
    bool partitioned;
    std::function<void(Bytes&)> apply;
};

// XOR with a value that is not zero changes every byte it touches. A step above 1 leaves bytes
// between intact: from 512 with step 3 it changes 512, 515, 518 and so on, giving a mix of good
// and bad values. The end is held to the size of the image.
void flip(Bytes& bytes, std::size_t from, std::size_t count, std::size_t step = 1) {
    for (std::size_t i = from; i < std::min(bytes.size(), from + count); i += step) bytes[i] ^= 0xA5;
}
std::function<void(Bytes&)> truncate_to(std::size_t size) {
    // The minimum keeps an image that is already shorter from being padded with zeros.
    return [size](Bytes& b) { b.resize(std::min(b.size(), size)); };
}

TEST(DamagedImages, NeverCrashOrHang) {
    CIH_SKIP_WITHOUT_TOOLS("sfdisk", "mkfs.fat", "mmd", "mcopy", "mattrib", "mdel");
    TempDir dir;
    const Bytes fat = testsupport::read_bytes(fat16(dir.path()));
    const Bytes disk = testsupport::read_bytes(testsupport::make_partitioned_image(
        dir.path(), {full_tree(), {image_folder("SUB"), image_file("SUB/TWO.EXE", shooter)}}));
    // Where the first partition starts; the last damage below uses it to reach that partition's
    // boot sector within the whole disk.
    const std::size_t part = static_cast<std::size_t>(testsupport::partition_offset(0));
    const std::vector<Damage> damages = {
        {"truncated to 511 bytes", false, truncate_to(511)},
        {"truncated after the boot sector", false, truncate_to(512)},
        {"truncated in the FAT", false, truncate_to(4096)},
        {"truncated in the root folder", false, truncate_to(40 * 1024)},
        {"truncated in the data", false, truncate_to(300 * 1024)},
        {"boot sector's numbers flipped", false, [](Bytes& b) { flip(b, 11, 51); }},
        {"sectors per cluster zero", false, [](Bytes& b) { b[13] = 0; }},
        {"FAT flipped", false, [](Bytes& b) { flip(b, 512, 8192, 3); }},
        {"FAT chains all pointing to cluster 2", false,
         [](Bytes& b) {
             // FAT16 entries are two bytes, low byte first, so each becomes 2. A chain where
             // cluster 2 points to cluster 2 has no end, and a reader that follows it without a
             // limit would hang.
             for (std::size_t i = 516; i < 512 + 8192; i += 2) b[i] = 2, b[i + 1] = 0;
         }},
        {"root folder flipped", false, [](Bytes& b) { flip(b, 0x10000 - 0x2000, 0x6000, 5); }},
        {"partition table flipped", true, [](Bytes& b) { flip(b, 446, 64); }},
        {"partitions overlapping past the end", true,
         [](Bytes& b) {
             // The partition table has four entries of 16 bytes, at 446, 462, 478 and 494, with
             // the sector count in bytes 12 to 15, low byte first. Setting three of them makes
             // each count at least 0xFFFFFF sectors, about 8 GiB at 512 bytes each, while the
             // starts stay as they were.
             for (std::size_t e = 446; e < 510; e += 16) b[e + 12] = 0xFF, b[e + 13] = 0xFF, b[e + 14] = 0xFF;
         }},
        {"disk truncated in the second partition", true, truncate_to(static_cast<std::size_t>(testsupport::partition_offset(1)) + 4096)},
        {"first partition's boot sector flipped", true, [part](Bytes& b) { flip(b, part + 11, 51); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // A fresh copy each time, so that damages do not add up from one case to the next.
        Bytes bytes = damage.partitioned ? disk : fat;
        damage.apply(bytes);
        auto image = dos::open_image(std::make_unique<MemoryReader>(std::move(bytes)), "");
        // Refusing the image is as good an outcome as opening it; a case passes if neither the
        // open nor the walk crashes or hangs.
        if (image) walk_all(*image);
    }
    // No bytes at all, and 64 KiB of zeros, hold no file system and must be refused outright.
    EXPECT_EQ(dos::open_image(std::make_unique<MemoryReader>(Bytes{}), ""), nullptr);
    EXPECT_EQ(dos::open_image(std::make_unique<MemoryReader>(Bytes(64 * 1024, 0)), ""), nullptr);
}

// ---- failing reads --------------------------------------------------------------------

// Far into the large file, past what listing the root read and cached.
constexpr std::uint64_t far_offset = 500 * 1024;

TEST(ImageReads, AFailingReadOfTheBytesFailsTheRead) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.fat", "mmd", "mcopy", "mattrib", "mdel");
    TempDir dir;
    MemoryReader* bytes = nullptr;
    auto image = open_image_file(fat16(dir.path()), false, &bytes);
    ASSERT_NE(image, nullptr);
    auto reader = image->open(0, "BIG.BIN", false);
    ASSERT_NE(reader, nullptr);
    // Switched on only after the image and the file are open, so that the failure falls on the
    // read below and nowhere earlier.
    bytes->failing = true;
    std::uint8_t buffer[100];
    errno = 0;
    // Both the -1 and the errno of the underlying reader have to come through to the caller.
    EXPECT_EQ(reader->read_at(far_offset, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    bytes->failing = false;
    // The same reader must work again once the cause is gone, so a failed read may not leave bad
    // data or a lasting error behind. The 100 bytes from 512000 lie well inside the 614400 of
    // BIG.BIN.
    ASSERT_EQ(reader->read_at(far_offset, buffer, sizeof buffer), 100);
    EXPECT_TRUE(std::equal(buffer, buffer + 100, big.begin() + far_offset));
}

// The library's own readers are asked of the seam before they open the
// image and before each read of it.
TEST(ImageReads, TheSeamFailsTheLibrarysOwnReaders) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.fat", "mmd", "mcopy", "mattrib", "mdel", "qemu-img");
    TempDir dir;
    const std::string vmdk = testsupport::convert_image(fat16(dir.path()), "vmdk");
    injector::reset();
    // Fails the first open counted after the reset, which must make the whole image fail to open.
    injector::arm(fault::Op::open, 1);
    EXPECT_EQ(open_image_file(vmdk, true), nullptr);
    injector::reset();
    auto image = open_image_file(vmdk, true);
    ASSERT_NE(image, nullptr);
    // Shows that opening the image did read through the seam; otherwise the failure armed below
    // could not reach the reader.
    EXPECT_GT(injector::calls(fault::Op::read), 0u);
    auto reader = image->open(0, "BIG.BIN", false);
    ASSERT_NE(reader, nullptr);
    // Calls are numbered from the reset, so the count so far plus one is the next read: after 12
    // reads, it is the 13th that fails.
    injector::arm(fault::Op::read, injector::calls(fault::Op::read) + 1, injector::Mode::fail, true);
    std::uint8_t buffer[100];
    errno = 0;
    EXPECT_EQ(reader->read_at(far_offset, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    // Disarms the failure, so that the same reader can show it recovers.
    injector::reset();
    ASSERT_EQ(reader->read_at(far_offset, buffer, sizeof buffer), 100);
    EXPECT_TRUE(std::equal(buffer, buffer + 100, big.begin() + far_offset));
}

}  // namespace
