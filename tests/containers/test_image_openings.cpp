// Openings of one container: two openings of the same image or archive each
// read with handles of their own (interleaved, and from two threads at once),
// and the
// writes into an image checked through a new opening of the very file that
// was checked and locked for them, never of whatever bears its name by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "containers/container.h"
#include "dos/dos_files.h"
#include "host/byte_reader.h"
#include "containers_support.h"
#include "support/disk_images.h"
#include "support/file_state.h"
#include "support/temp_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ at every offset and from file to file.
Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xff);
    return b;
}

struct Sample {
    std::string name;
    Bytes bytes;
};

std::vector<Sample> samples() {
    return {{"ONE.EXE", pattern(70000, 1)}, {"TWO.EXE", pattern(41000, 2)}, {"THREE.EXE", pattern(9000, 3)}};
}

std::string make_image(const testsupport::TempDir& t) {
    testsupport::ImageTree tree;
    for (const Sample& s : samples()) tree.push_back(testsupport::image_file(s.name, s.bytes));
    return testsupport::make_fat_image(t.path(), 16, tree);
}

// A ZIP archive of the same files, made by zip, the first stored and the
// others deflated; "" when it cannot be.
std::string make_zip(const testsupport::TempDir& t) {
    testsupport::make_dirs(t / "zipped");
    std::string names;
    for (const Sample& s : samples()) {
        testsupport::write_bytes(t / ("zipped/" + s.name), s.bytes);
        names += names.empty() ? " -0 " + s.name + " -9" : " " + s.name;
    }
    const std::string command = "cd '" + t.path() + "/zipped' && zip -q ../files.zip" + names;
    return std::system(command.c_str()) == 0 ? t / "files.zip" : std::string();
}

std::unique_ptr<dos::Container> opening(const std::string& path) {
    std::unique_ptr<dos::ByteReader> head = dos::open_host_reader(path, false);
    if (!head) return nullptr;
    const dos::ContainerKind kind = dos::sniff_container(*head);
    return dos::open_container(dos::open_host_reader(path, false), kind, path);
}

// Reads the file through its reader in steps of `step` bytes, from `from`.
bool read_step(dos::ByteReader& reader, std::uint64_t from, std::size_t step, Bytes& into) {
    if (from >= into.size()) return true;
    const std::size_t count = std::min<std::size_t>(step, into.size() - from);
    return reader.read_at(from, into.data() + from, count) == static_cast<long>(count);
}

// An image, and an archive (each opening its own library readers).
class TwoOpenings : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "zip");
        path_ = GetParam() ? make_zip(dir_) : make_image(dir_);
        ASSERT_FALSE(path_.empty()) << "zip failed";
    }
    testsupport::TempDir dir_;
    std::string path_;
    // An archive gives a file whole only when asked (past its head).
    bool whole_ = GetParam();
};

TEST_P(TwoOpenings, OfOneContainerReadTheirFilesInterleaved) {
    const bool whole = whole_;
    std::unique_ptr<dos::Container> first = opening(path_), second = opening(path_);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<Sample> files = samples();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Sample& s = files[i];
        SCOPED_TRACE(s.name);
        // The same file through both, and another file through the second,
        // their reads taking turns.
        const Sample& other = files[(i + 1) % files.size()];
        std::unique_ptr<dos::ByteReader> a = first->open(0, s.name, whole);
        std::unique_ptr<dos::ByteReader> b = second->open(0, s.name, whole);
        std::unique_ptr<dos::ByteReader> c = second->open(0, other.name, whole);
        ASSERT_TRUE(a && b && c);
        Bytes got_a(s.bytes.size()), got_b(s.bytes.size()), got_c(other.bytes.size());
        const std::size_t step = 3000;
        const std::size_t longest = std::max(s.bytes.size(), other.bytes.size());
        for (std::uint64_t at = 0; at < longest; at += step) {
            ASSERT_TRUE(read_step(*a, at, step, got_a));
            ASSERT_TRUE(read_step(*b, at, step, got_b));
            ASSERT_TRUE(read_step(*c, at, step, got_c));
            // The first opening lists a folder between reads of the second.
            EXPECT_EQ(first->look_up(0, other.name, nullptr), dos::Container::Named::file);
        }
        EXPECT_TRUE(got_a == s.bytes);
        EXPECT_TRUE(got_b == s.bytes);
        EXPECT_TRUE(got_c == other.bytes);
    }
    first.reset();
    // The second lives on alone.
    std::unique_ptr<dos::ByteReader> again = second->open(0, files[0].name, whole);
    ASSERT_NE(again, nullptr);
    Bytes got(files[0].bytes.size());
    ASSERT_TRUE(read_step(*again, 0, got.size(), got));
    EXPECT_TRUE(got == files[0].bytes);
}

INSTANTIATE_TEST_SUITE_P(Containers, TwoOpenings, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& which) { return which.param ? "zip" : "fat16"; });

TEST_P(TwoOpenings, InTwoThreadsReadAtOnce) {
    const bool whole = whole_;
    const std::string& path = path_;
    const std::vector<Sample> expected = samples();
    // Both libraries convert times with mktime, which with TZ unset rewrites
    // the C library's zone name on every call, under a lock of the C library
    // that the thread sanitizer cannot see: the same zone named, it is only read.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
    ::tzset();
    bool same[2] = {false, false};
    auto reader = [&](int which) {
        std::unique_ptr<dos::Container> mine = opening(path);
        if (!mine) return;
        bool all = true;
        for (int round = 0; round < 4; ++round)
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const Sample& s = expected[(i + static_cast<std::size_t>(which)) % expected.size()];
                std::unique_ptr<dos::ByteReader> file = mine->open(0, s.name, whole);
                Bytes got(s.bytes.size());
                all = all && file && read_step(*file, 0, got.size(), got) && got == s.bytes;
            }
        same[which] = all;
    };
    std::thread one(reader, 0), two(reader, 1);
    one.join();
    two.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// The files of an image or a ZIP named on this thread, each read by workers
// through openings of their own, four threads at once, while the walk's
// opening reads them too; the openings are closed once the walk is done. A
// worker reads what the walk would: all of a file in an image, the head of
// one in an archive.
TEST_P(TwoOpenings, WorkersReadTheFilesInsideThroughOpeningsOfTheirOwn) {
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
    ::tzset();
    std::vector<Sample> expected = samples();
    std::vector<std::int64_t> lengths;
    for (Sample& s : expected) {
        lengths.push_back(static_cast<std::int64_t>(s.bytes.size()));
        if (whole_) s.bytes.resize(std::min(s.bytes.size(), dos::Container::head_cap));
    }
    const std::size_t descriptors = open_descriptors();
    std::vector<dos::AheadRef> places;
    for (const Sample& s : expected) {
        places.push_back(dos::ahead_place(path_ + "!/" + s.name, true));
        ASSERT_NE(places.back(), nullptr) << s.name;
    }
    bool same[4] = {false, false, false, false};
    auto worker = [&](int which) {
        bool all = true;
        for (int round = 0; round < 6; ++round)
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const std::size_t k = (i + static_cast<std::size_t>(which)) % expected.size();
                const Sample& s = expected[k];
                dos::Stream* stream = dos::stream_open_ahead(places[k], "rb");
                Bytes got(s.bytes.size());
                all = all && stream != nullptr &&
                      dos::stream_length(stream) == lengths[k] &&
                      dos::stream_read_at(stream, 0, got.data(), got.size()) && got == s.bytes;
                if (stream != nullptr) dos::stream_close(stream);
            }
        same[which] = all;
    };
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
        // The walk's own opening reads meanwhile.
        for (const Sample& s : expected) {
            dos::Stream* mine = dos::stream_open(path_ + "!/" + s.name, "rb", true);
            EXPECT_NE(mine, nullptr);
            if (mine != nullptr) dos::stream_close(mine);
        }
        for (std::thread& t : threads) t.join();
    }
    for (bool each : same) EXPECT_TRUE(each);
    // No opening for writing, and none of a file that is not there.
    EXPECT_EQ(dos::stream_open_ahead(places[0], "r+b"), nullptr);
    EXPECT_EQ(dos::stream_open_ahead(dos::ahead_place(path_ + "!/NONE.EXE", true), "rb"), nullptr);
    places.clear();
    dos::end_ahead_places();
    EXPECT_LE(open_descriptors(), descriptors + 1) << "the workers' openings stay open (the walk's may be kept)";
    // A worker holding a place of a container the walk has left opens nothing new.
    const dos::AheadRef left = dos::ahead_place(path_ + "!/" + expected[0].name, true);
    ASSERT_NE(left, nullptr);
    dos::end_ahead_places();
    EXPECT_EQ(dos::stream_open_ahead(left, "rb"), nullptr);
}

// A tar.gz is decoded front to back: its files are left to the walk's thread.
TEST(AheadPlaces, AStreamArchiveOrAHostFileHasNone) {
    CIH_SKIP_WITHOUT_TOOLS("tar");
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    testsupport::write_bytes(t / "tree/ONE.EXE", pattern(5000, 4));
    ASSERT_EQ(std::system(("tar -czf '" + t.path() + "/files.tgz' -C '" + t.path() + "/tree' ONE.EXE").c_str()), 0);
    const std::string archive = t / "files.tgz";
    dos::Stream* walks = dos::stream_open(archive + "!/ONE.EXE", "rb", true);
    EXPECT_NE(walks, nullptr);
    if (walks != nullptr) dos::stream_close(walks);
    EXPECT_EQ(dos::ahead_place(archive + "!/ONE.EXE", true), nullptr);
    EXPECT_EQ(dos::ahead_place(t / "tree/ONE.EXE", true), nullptr);
    dos::end_ahead_places();
}

// An ISO 9660 opening reads every record of the disc and searches them for
// each file: the files of a disc are left to the walk's opening, those of a
// FAT image of the same files go to the workers' openings.
TEST(AheadPlaces, AnIsoImageHasNone) {
    CIH_SKIP_WITHOUT_TOOLS("genisoimage", "mkfs.vfat", "mcopy");
    testsupport::TempDir t;
    testsupport::make_dirs(t / "fat");
    testsupport::make_dirs(t / "iso");
    testsupport::ImageTree tree;
    for (const Sample& s : samples()) tree.push_back(testsupport::image_file(s.name, s.bytes));
    const std::string fat = testsupport::make_fat_image(t / "fat", 16, tree);
    const std::string iso = testsupport::make_iso_image(t / "iso", tree);
    for (const auto& [image, workers_read] : {std::pair{fat, true}, std::pair{iso, false}}) {
        SCOPED_TRACE(image);
        const std::string path = image + "!/" + samples()[0].name;
        dos::Stream* walks = dos::stream_open(path, "rb", true);
        ASSERT_NE(walks, nullptr);
        dos::stream_close(walks);
        EXPECT_EQ(dos::ahead_place(path, true) != nullptr, workers_read);
        dos::end_ahead_places();
    }
}

// Every read of a ByteReader over a host file, kept as [from, to).
class WatchedReader final : public dos::ByteReader {
public:
    WatchedReader(std::unique_ptr<dos::ByteReader> bytes, std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads)
        : bytes_(std::move(bytes)), reads_(reads) {}
    std::int64_t size() const override { return bytes_->size(); }
    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        reads_.emplace_back(offset, offset + count);
        return bytes_->read_at(offset, buffer, count);
    }

private:
    std::unique_ptr<dos::ByteReader> bytes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads_;
};

// A second opening of a ZIP made for a worker reads each file it is asked
// for at its place, through the index the first opening built: none of its
// reads comes near the central directory, however many files it opens, and
// what it gives is what the first opening gives.
TEST(ZipOpenings, AWorkersOpeningReadsOnlyThePlacesOfItsFiles) {
    testsupport::TempDir t;
    std::vector<std::pair<std::string, Bytes>> entries;
    for (int i = 0; i < 12; ++i) entries.emplace_back("DIR/F" + std::to_string(i) + ".EXE", pattern(20000 + 1000 * i, 5));
    // Last, a file not opened: the blocks read for the others end before it does.
    std::vector<std::pair<std::string, Bytes>> all = entries;
    all.emplace_back("LAST.DAT", pattern(100000, 6));
    const Bytes zip = containers::stored_zip(all);
    const std::uint64_t central = containers::central_directory_offset(zip);
    testsupport::write_bytes(t / "a.zip", zip);
    std::unique_ptr<dos::Container> first = opening(t / "a.zip");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->opens_again());
    const dos::Container::Reopen reopen = first->reopener();
    ASSERT_TRUE(reopen);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    std::unique_ptr<dos::Container> second =
        reopen(std::make_unique<WatchedReader>(dos::open_host_reader(t / "a.zip", false), reads));
    ASSERT_NE(second, nullptr);
    first.reset();  // the second needs nothing of the first
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        SCOPED_TRACE(it->first);
        std::unique_ptr<dos::ByteReader> file = second->open(0, it->first, false);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->size(), static_cast<std::int64_t>(it->second.size()));
        Bytes got(it->second.size());
        ASSERT_TRUE(read_step(*file, 0, 5000, got));
        ASSERT_TRUE(read_step(*file, 5000, got.size(), got));
        EXPECT_TRUE(got == it->second);
    }
    ASSERT_FALSE(reads.empty());
    for (const auto& [from, to] : reads) EXPECT_LT(to, central - 50000) << "a read from " << from;
    // Only the files at their places: no folder is read.
    EXPECT_EQ(second->look_up(0, "DIR/F3.EXE", nullptr), dos::Container::Named::file);
    EXPECT_EQ(second->open(0, "DIR/NONE.EXE", false), nullptr);
}

// The ZIP rewritten in place (the same file) after the walk's opening
// indexed it, before a worker opens its files: a worker gives the bytes that
// stand at a file's place under its name, or nothing (the walk's thread then
// reads the file itself), never the bytes of another file nor of a part of
// the archive that is no file.
TEST(ZipOpenings, AZipRewrittenUnderTheWorkersGivesEachFileItsOwnBytesOrNone) {
    using Entries = std::vector<std::pair<std::string, Bytes>>;
    const Entries before = {{"ONE.EXE", pattern(30000, 1)}, {"TWO.EXE", pattern(30000, 2)}, {"THREE.EXE", pattern(9000, 3)}};
    struct Case {
        const char* what;
        Entries after;
        bool cut = false;  // the archive cut short after its first file
        std::vector<bool> found;  // which files a worker still reads (the others it opens or reads not)
    };
    const Case cases[] = {
        {"other bytes in each file", {{"ONE.EXE", pattern(30000, 7)}, {"TWO.EXE", pattern(30000, 8)}, {"THREE.EXE", pattern(9000, 9)}},
         false, {true, true, true}},
        {"the first two files swapped", {{"TWO.EXE", pattern(30000, 2)}, {"ONE.EXE", pattern(30000, 1)}, {"THREE.EXE", pattern(9000, 3)}},
         false, {false, false, true}},
        {"a file put before the others", {{"NEW.EXE", pattern(100, 4)}, before[0], before[1], before[2]}, false,
         {false, false, false}},
        {"cut short", before, true, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir t;
        const std::string path = t / "a.zip";
        testsupport::write_bytes(path, containers::stored_zip(before));
        std::vector<dos::AheadRef> places;
        for (const auto& [name, bytes] : before) {
            places.push_back(dos::ahead_place(path + "!/" + name, true));
            ASSERT_NE(places.back(), nullptr) << name;
        }
        Bytes now = containers::stored_zip(c.after);
        if (c.cut) now.resize(30 + 7 + 30000 + 100);
        // Written over the same file: the walk's opening reads it still.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, now.data(), now.size()), static_cast<ssize_t>(now.size()));
        ::close(fd);
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(before[i].first);
            Bytes expected;
            for (const auto& [name, bytes] : c.after)
                if (name == before[i].first) expected = bytes;
            dos::Stream* stream = dos::stream_open_ahead(places[i], "rb");
            Bytes got(before[i].second.size());
            const bool read = stream != nullptr && dos::stream_read_at(stream, 0, got.data(), got.size());
            if (stream != nullptr) dos::stream_close(stream);
            EXPECT_EQ(read, c.found[i]);
            if (read) {
                EXPECT_TRUE(got == expected) << "bytes that are not the file's";
            }
        }
        places.clear();
        dos::end_ahead_places();
    }
}

// The image renamed away while one of its files is open for writing, and
// another file (a copy of the image before the write, or bytes that are no
// image) put at its name: the check before the first write and the read-back
// at the sync read the image being written, and the file at the name is
// neither read for them nor written.
TEST(ImageOpenings, TheChecksOfAWriteReadTheImageWrittenNotTheFileNowAtItsName) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy");
    struct Case {
        const char* what;
        bool before_first_write;  // else between the write and the sync
        bool copy_of_image;       // else zeros
    };
    const Case cases[] = {
        {"swapped before the first write, for zeros", true, false},
        {"swapped before the first write, for a copy", true, true},
        {"swapped before the sync, for zeros", false, false},
        {"swapped before the sync, for a copy", false, true},
    };
    const Bytes written = pattern(512, 9);
    const std::uint64_t at = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir t;
        const std::string path = make_image(t);
        const std::string moved = t / "moved.img";
        const testsupport::FileState image = testsupport::file_state(path);
        const Bytes other = c.copy_of_image ? image.bytes : Bytes(image.bytes.size(), 0);
        auto swap = [&] {
            ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
            testsupport::write_bytes(path, other);
        };
        const int handle = dos::open_file(path + "!/ONE.EXE", dos::OpenMode::read_write);
        ASSERT_NE(handle, dos::invalid_handle) << dos::refusal_reason(path + "!/ONE.EXE");
        if (c.before_first_write) swap();
        EXPECT_TRUE(dos::write_exact_at(handle, at, written.data(), written.size()))
            << dos::cleaning_failure_reason(path + "!/ONE.EXE");
        if (!c.before_first_write) swap();
        EXPECT_TRUE(dos::sync_and_verify(handle)) << dos::cleaning_failure_reason(path + "!/ONE.EXE");
        EXPECT_TRUE(dos::close_file(handle));
        EXPECT_TRUE(testsupport::file_state(path).bytes == other) << "the file now at the image's name was written";
        // The image written holds the bytes where the file has them.
        std::unique_ptr<dos::Container> check = opening(moved);
        ASSERT_NE(check, nullptr);
        std::unique_ptr<dos::ByteReader> file = check->open(0, "ONE.EXE", false);
        ASSERT_NE(file, nullptr);
        Bytes expected = samples()[0].bytes;
        std::copy(written.begin(), written.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        Bytes got(expected.size());
        ASSERT_TRUE(read_step(*file, 0, got.size(), got));
        EXPECT_TRUE(got == expected) << "the image does not hold the bytes written";
    }
}

}  // namespace

// ---- the folders an opening of an image keeps, and those another reads for it ----

// The reads an opening makes of the image file, counted.
class CountedReader final : public dos::ByteReader {
public:
    CountedReader(std::unique_ptr<dos::ByteReader> bytes, const int* reads) : bytes_(std::move(bytes)), reads_(reads) {}
    std::int64_t size() const override { return bytes_->size(); }
    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        ++*const_cast<int*>(reads_);
        return bytes_->read_at(offset, buffer, count);
    }

private:
    std::unique_ptr<dos::ByteReader> bytes_;
    const int* reads_;
};

std::unique_ptr<dos::Container> counted_opening(const std::string& path, int* reads) {
    return dos::open_image(std::make_unique<CountedReader>(dos::open_host_reader(path, false), reads), path);
}

std::vector<std::string> names_in(dos::Container& c, const std::string& dir) {
    std::vector<std::string> names;
    dos::Container::EntrySink sink;
    sink.context = &names;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, const dos::EntryInfo&) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(name);
        return true;
    };
    EXPECT_EQ(c.list(0, dir, sink), dos::Container::Listed::all) << dir;
    std::sort(names.begin(), names.end());
    return names;
}

testsupport::ImageTree two_folders() {
    return {testsupport::image_folder("A"), testsupport::image_file("A/ONE.EXE", pattern(3000, 1)),
            testsupport::image_file("A/TWO.EXE", pattern(3000, 2)), testsupport::image_folder("B"),
            testsupport::image_file("B/THREE.EXE", pattern(3000, 3))};
}

// A walk lists a folder, asks about the folder above it (the identity of the
// next folder), and lists it again: the folder above is read once, also
// when the library's own cache of the image's bytes is gone.
TEST(FolderListings, TheFolderAboveIsNotReadAgainForTheNextFolder) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs");
    testsupport::TempDir t;
    const std::string path = testsupport::make_ext4_image(t.path(), two_folders(), "ext2");
    int reads = 0;
    const std::unique_ptr<dos::Container> walk = counted_opening(path, &reads);
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(names_in(*walk, ""), (std::vector<std::string>{"A", "B", "lost+found"}));
    EXPECT_EQ(names_in(*walk, "A"), (std::vector<std::string>{"ONE.EXE", "TWO.EXE"}));
    walk->bytes_changed(0, std::uint64_t{1} << 30);
    reads = 0;
    EXPECT_EQ(walk->look_up(0, "B", nullptr), dos::Container::Named::directory);
    EXPECT_EQ(names_in(*walk, ""), (std::vector<std::string>{"A", "B", "lost+found"}));
    EXPECT_EQ(reads, 0);
}

// A folder read through another opening of the image (a worker's) serves
// the walk's opening, which then reads nothing of it; it serves only the
// folder of the record it was read from: one read for another name, or
// where the image holds another folder by then, is not taken.
TEST(FolderListings, AFolderReadByAnotherOpeningServesOnlyTheFolderOfItsRecord) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs");
    testsupport::TempDir t;
    const std::string path = testsupport::make_ext4_image(t.path(), two_folders(), "ext2");
    struct Case {
        const char* what;
        const char* read_as;  // the folder whose record the worker reads, under the name "A"
        std::vector<std::string> listed;
        bool read_by_walk;
    };
    const Case cases[] = {
        {"the folder of its record", "A", {"ONE.EXE", "TWO.EXE"}, false},
        {"another folder's record", "B", {"ONE.EXE", "TWO.EXE"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int reads = 0;
        const std::unique_ptr<dos::Container> walk = counted_opening(path, &reads);
        ASSERT_NE(walk, nullptr);
        const dos::FolderListingRef top = walk->listing_of(0, "");
        ASSERT_NE(top, nullptr);
        std::uint64_t record = 0;
        ASSERT_TRUE(dos::folder_record_in(*top, c.read_as, record));
        std::vector<std::string> below;
        dos::folders_in(*top, below);
        EXPECT_EQ(below, (std::vector<std::string>{"A", "B", "lost+found"}));
        dos::FolderListingRef read;
        std::thread worker([&] {
            const std::unique_ptr<dos::Container> own = opening(path);
            if (own) read = own->read_folder(0, "A", record);
        });
        worker.join();
        ASSERT_NE(read, nullptr);
        walk->offer_folder(read);
        walk->bytes_changed(0, std::uint64_t{1} << 30);
        reads = 0;
        EXPECT_EQ(names_in(*walk, "A"), c.listed);
        EXPECT_EQ(reads > 0, c.read_by_walk) << reads << " reads";
    }
}

// An opening made for one look-up (the check of a file's places before a
// write, and after it) reads of each folder on the way only the name it
// looks for: it answers every question as an opening that lists them.
TEST(FolderListings, AnOpeningForOneLookUpAnswersAsOneThatListsTheFolders) {
    CIH_SKIP_WITHOUT_TOOLS("mke2fs", "mkfs.vfat", "mcopy");
    testsupport::TempDir t;
    testsupport::ImageTree tree = two_folders();
    tree.push_back(testsupport::image_folder("A/DEEPER"));
    tree.push_back(testsupport::image_file("A/DEEPER/FOUR.EXE", pattern(5000, 4)));
    const std::string paths[] = {"A/ONE.EXE", "A/TWO.EXE", "A", "A/DEEPER", "A/DEEPER/FOUR.EXE", "B/THREE.EXE",
                                 "A/NONE.EXE", "NONE/ONE.EXE", "A/ONE.EXE/X", "B/ONE.EXE", ""};
    testsupport::make_dirs(t / "fat");
    testsupport::make_dirs(t / "ext");
    for (const std::string& image :
         {testsupport::make_fat_image(t / "fat", 16, tree), testsupport::make_ext4_image(t / "ext", tree, "ext2")}) {
        SCOPED_TRACE(image);
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            const std::unique_ptr<dos::Container> listing = opening(image);
            const std::unique_ptr<dos::Container> one = opening(image);
            ASSERT_TRUE(listing && one);
            one->for_one_look_up();
            dos::EntryInfo a, b;
            const dos::Container::Named named = listing->look_up(0, path, &a);
            EXPECT_EQ(one->look_up(0, path, &b), named);
            EXPECT_EQ(b.directory, a.directory);
            EXPECT_EQ(b.length, a.length);
            EXPECT_EQ(b.plain, a.plain);
            std::uint64_t ra = 0, rb = 0;
            EXPECT_EQ(one->record_of(0, path, rb), listing->record_of(0, path, ra));
            EXPECT_EQ(rb, ra);
            std::vector<dos::Run> runs_a, runs_b;
            ra = rb = 0;
            EXPECT_EQ(one->runs_now(0, path, runs_b, rb), listing->runs_now(0, path, runs_a, ra));
            EXPECT_EQ(rb, ra);
            ASSERT_EQ(runs_b.size(), runs_a.size());
            for (std::size_t i = 0; i < runs_a.size(); ++i) {
                EXPECT_EQ(runs_b[i].image_offset, runs_a[i].image_offset);
                EXPECT_EQ(runs_b[i].length, runs_a[i].length);
            }
            if (named == dos::Container::Named::file) {
                EXPECT_FALSE(runs_a.empty());
            }
        }
    }
}

// An image whose file system is made again as another type after the walk
// opened it and named a file for the workers: a worker's opening, made from
// what the walk's opening found (the volume's type), does not read the new
// file system as the old type, nor as the new one by the old opening's
// record: the worker's open fails, and the walk reads the file in its turn.
// The same type made again opens (a control: the type is what is refused).
TEST(AheadPlaces, AVolumeMadeAgainAsAnotherTypeIsNotReadByTheWorkers) {
    CIH_SKIP_WITHOUT_TOOLS("mkfs.vfat", "mcopy", "mke2fs");
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
    ::tzset();
    struct Case {
        const char* name;
        std::string first, then;  // "fat12", "fat16", "ext2", "ext4"
        bool opens;
    };
    const std::vector<Case> cases = {
        {"FAT16 made again as FAT12", "fat16", "fat12", false},
        {"FAT16 made again as ext2", "fat16", "ext2", false},
        {"ext2 made again as ext4", "ext2", "ext4", false},
        {"ext4 made again as ext2", "ext4", "ext2", false},
        {"FAT16 made again as FAT16", "fat16", "fat16", true},
    };
    auto make = [](const std::string& dir, const std::string& type, std::uint8_t seed) {
        testsupport::make_dirs(dir);
        testsupport::ImageTree tree;
        for (const Sample& s : samples()) tree.push_back(testsupport::image_file(s.name, pattern(s.bytes.size(), seed)));
        if (type.rfind("fat", 0) == 0) return testsupport::make_fat_image(dir, std::stoi(type.substr(3)), tree);
        return testsupport::make_ext4_image(dir, tree, type);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir t;
        const std::string image = make(t / "first", c.first, 1);
        const std::string other = make(t / "then", c.then, 9);
        const std::string path = image + "!/" + samples()[0].name;
        dos::Stream* walks = dos::stream_open(path, "rb", true);
        ASSERT_NE(walks, nullptr);
        dos::stream_close(walks);
        const dos::AheadRef place = dos::ahead_place(path, true);
        ASSERT_NE(place, nullptr);
        testsupport::write_bytes(image, testsupport::read_bytes(other));  // the same file, its inode kept
        dos::Stream* worker = dos::stream_open_ahead(place, "rb");
        EXPECT_EQ(worker != nullptr, c.opens);
        if (worker != nullptr) dos::stream_close(worker);
        dos::end_ahead_places();
    }
}
