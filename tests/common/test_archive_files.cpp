// Archives as containers: archives made here by Debian's own zip, 7z, tar,
// cpio and gcab from small trees, listed, looked up and read from (the heads
// of entries and whole entries), then damaged, truncated, given hostile names
// and read through a failing disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "containers/container.h"
#include "seam/fault_injector.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using dos::Container;
using dos::EntryInfo;
using testsupport::TempDir;

using Bytes = std::vector<std::uint8_t>;
using Listing = std::set<std::pair<std::string, bool>>;  // name, directory

// Runs a shell command in dir; the test stops when it fails.
void shell(const std::string& dir, const std::string& command) {
    testsupport::RunOptions options;
    options.args = {"-c", command};
    options.cwd = dir;
    options.input_devnull = true;
    const auto result = testsupport::run_program("/bin/sh", options);
    ASSERT_EQ(result.status, 0) << command << "\n" << result.setup_error << result.err;
}

bool have_program(const std::string& name) {
    testsupport::RunOptions options;
    options.args = {"-c", "command -v " + name};
    options.input_devnull = true;
    return testsupport::run_program("/bin/sh", options).status == 0;
}

// Text that deflate packs well but that differs along its length, so that a
// head of the wrong bytes or length shows.
Bytes large_content() {
    Bytes out;
    for (int line = 0; out.size() < 300 * 1024; ++line) {
        const std::string text = "line " + std::to_string(line) + " of the large entry\n";
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

const Bytes small_content = {'h', 'e', 'l', 'l', 'o', '\n'};

// top.txt, big.bin, dir/inner.txt, dir/sub/deep.txt and the empty folder empty/.
void make_tree(const std::string& root) {
    testsupport::make_dirs(root + "/dir/sub");
    testsupport::make_dirs(root + "/empty");
    testsupport::write_bytes(root + "/top.txt", small_content);
    testsupport::write_bytes(root + "/big.bin", large_content());
    testsupport::write_bytes(root + "/dir/inner.txt", small_content);
    testsupport::write_bytes(root + "/dir/sub/deep.txt", small_content);
}

std::unique_ptr<Container> open_file(const std::string& path) {
    return dos::open_archive(dos::open_host_reader(path, false));
}

Listing list(Container& archive, std::string_view dir, Container::Listed* status = nullptr) {
    Listing out;
    Container::EntrySink sink;
    sink.context = &out;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, const EntryInfo& info) {
        static_cast<Listing*>(context)->emplace(std::string(name), info.directory);
        return true;
    };
    const auto listed = archive.list(0, dir, sink);
    if (status != nullptr) *status = listed;
    return out;
}

// Every byte a reader gives from its start, read in pieces of the given size
// until it ends or fails (*error then holds errno).
Bytes read_all(dos::ByteReader& reader, std::size_t piece = 1 << 20, int* error = nullptr) {
    Bytes out;
    Bytes buffer(piece);
    while (true) {
        const long got = reader.read_at(out.size(), buffer.data(), piece);
        if (got < 0 && error != nullptr) *error = errno;
        if (got <= 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
}

// The head of a file, as a walk reads it; empty with *error when it cannot be opened.
Bytes head(Container& archive, std::string_view path, int* error = nullptr) {
    errno = 0;
    auto reader = archive.open(0, path, false);
    if (error != nullptr) *error = reader ? 0 : errno;
    return reader ? read_all(*reader) : Bytes{};
}

Bytes first(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

// How each kind of archive is made from the tree in "tree".
struct Format {
    const char* name;
    const char* program;  // needed to make it
    const char* command;
    const char* archive;
    bool keeps_empty_folders = true;
};

const Format formats[] = {
    {"zip", "zip", "cd tree && zip -qr ../a.zip .", "a.zip"},
    // Without folder entries: the folders are known from the files' paths only.
    {"zip_no_folders", "zip", "cd tree && zip -qrD ../a.zip . && zip -q ../a.zip -r empty", "a.zip"},
    {"7z", "7z", "cd tree && 7z a -bd -bso0 -bsp0 ../a.7z . >/dev/null", "a.7z"},
    // Names begin with "./".
    {"tar", "tar", "tar -C tree -cf a.tar .", "a.tar"},
    {"tar_gz", "tar", "tar -C tree -czf a.tgz .", "a.tgz"},
    {"tar_xz", "tar", "cd tree && tar -cJf ../a.txz top.txt big.bin dir empty", "a.txz"},
    {"cpio", "cpio", "cd tree && find . | cpio --quiet -o -H newc >../a.cpio", "a.cpio"},
    // A cabinet keeps only files, their folders in their names.
    {"cab", "gcab", "cd tree && gcab -cz ../a.cab top.txt big.bin dir/inner.txt dir/sub/deep.txt", "a.cab", false},
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

class EachFormat : public ::testing::TestWithParam<Format> {
protected:
    TempDir temp;
    std::string path;
    std::unique_ptr<Container> archive;

    void SetUp() override {
        if (!have_program(GetParam().program))
            GTEST_SKIP() << GetParam().program << " is not installed, so no " << GetParam().name << " archive can be made";
        make_tree(temp / "tree");
        shell(temp.path(), GetParam().command);
        path = temp / GetParam().archive;
        archive = open_file(path);
        ASSERT_NE(archive, nullptr);
    }
};

TEST_P(EachFormat, ListsTheTopAndANestedFolderWithTheFoldersPathsImply) {
    EXPECT_EQ(archive->volumes(), 0);
    Container::Listed status;
    Listing top{{"top.txt", false}, {"big.bin", false}, {"dir", true}};
    if (GetParam().keeps_empty_folders) top.emplace("empty", true);
    EXPECT_EQ(list(*archive, "", &status), top);
    EXPECT_EQ(status, Container::Listed::all);
    EXPECT_EQ(list(*archive, "dir/"), (Listing{{"inner.txt", false}, {"sub", true}}));
    EXPECT_EQ(list(*archive, "/dir/sub"), (Listing{{"deep.txt", false}}));
    if (GetParam().keeps_empty_folders) {
        EXPECT_EQ(list(*archive, "empty/", &status), Listing{});
        EXPECT_EQ(status, Container::Listed::all);
    }
    for (const char* dir : {"top.txt/", "nowhere/"}) {
        list(*archive, dir, &status);
        EXPECT_EQ(status, Container::Listed::no_directory) << dir;
    }
}

TEST_P(EachFormat, LooksUpFilesFoldersAndMissingNamesWithTheirLengths) {
    using N = Container::Named;
    const std::pair<std::string, N> cases[] = {
        {"top.txt", N::file},         {"dir/sub/deep.txt", N::file}, {"dir", N::directory},
        {"dir/sub/", N::directory},   {"", N::directory},            {"dir/missing.txt", N::no_such_name},
        {"nowhere/a.txt", N::no_directory},
    };
    for (const auto& [name, named] : cases) EXPECT_EQ(archive->look_up(0, name, nullptr), named) << name;
    EntryInfo info;
    ASSERT_EQ(archive->look_up(0, "big.bin", &info), N::file);
    EXPECT_FALSE(info.directory);
    EXPECT_EQ(info.length, static_cast<std::int64_t>(large_content().size()));
    EXPECT_GT(info.time.mtime_sec, 0);
    ASSERT_EQ(archive->look_up(0, "dir", &info), N::directory);
    EXPECT_TRUE(info.directory);
}

// The head is decoded at once; a read that runs past it gives the bytes up
// to it, and one that starts past it the entry's bytes there (the entry is
// decoded on for it), while the reader tells the entry's whole length.
TEST_P(EachFormat, AHeadFirstAndTheRestOfTheEntryWhereItIsRead) {
    EXPECT_EQ(head(*archive, "dir/sub/deep.txt"), small_content);
    const Bytes large = large_content();
    auto reader = archive->open(0, "big.bin", false);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), static_cast<std::int64_t>(large.size()));
    Bytes piece(1000);
    ASSERT_EQ(reader->read_at(Container::head_cap - 10, piece.data(), piece.size()), 10);
    EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 10), Bytes(large.begin() + Container::head_cap - 10, large.begin() + Container::head_cap));
    ASSERT_EQ(reader->read_at(Container::head_cap + 10, piece.data(), 1), 1);
    EXPECT_EQ(piece[0], large[Container::head_cap + 10]);
    ASSERT_EQ(reader->read_at(5000, piece.data(), piece.size()), 1000);
    EXPECT_EQ(piece, Bytes(large.begin() + 5000, large.begin() + 6000));
    int error = 0;
    EXPECT_EQ(read_all(*reader, 1 << 20, &error), large);
    EXPECT_EQ(error, 0);
    for (const auto& [name, expected] : {std::pair{"dir", EISDIR}, {"dir/missing.txt", ENOENT}, {"empty", EISDIR}}) {
        if (!GetParam().keeps_empty_folders && std::string(name) == "empty") continue;
        head(*archive, name, &error);
        EXPECT_EQ(error, expected) << name;
    }
}

TEST_P(EachFormat, WholeGivesEveryByteOfAnEntryPastTheHead) {
    head(*archive, "top.txt");  // the reader that decodes forward is then past big.bin in some
    auto reader = archive->open(0, "big.bin", true);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), static_cast<std::int64_t>(large_content().size()));
    EXPECT_EQ(read_all(*reader, 50'000), large_content());
    auto small = archive->open(0, "dir/inner.txt", true);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(read_all(*small), small_content);
}

// Cut at several points and with bytes flipped, an archive is not opened, or
// is unreadable, or lists some of its own names, and reading any of them
// gives at most the head: nothing crashes, hangs or reads out of bounds (the
// sanitizer build checks).
TEST_P(EachFormat, DamagedArchivesAreUnreadableOrPartialNeverWorse) {
    const Bytes whole = testsupport::read_bytes(path);
    const std::set<std::string> names = {"top.txt", "big.bin", "dir", "empty"};
    std::vector<Bytes> damaged;
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, whole.size() / 3, whole.size() / 2, whole.size() - 30,
                            whole.size() - 1})
        damaged.push_back(first(whole, cut));
    for (std::size_t every : {7, 101, 997}) {
        Bytes flipped = whole;
        for (std::size_t i = every / 2; i < flipped.size(); i += every) flipped[i] ^= 0x5A;
        damaged.push_back(std::move(flipped));
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        auto opened = dos::open_archive(dos::memory_reader(damaged[i]));
        if (opened == nullptr) continue;
        Container::Listed status;
        const Listing top = list(*opened, "", &status);
        EXPECT_NE(status, Container::Listed::no_directory) << i;
        // Cut in the middle, no archive can be read through, and the names
        // before the cut are not said to be all there is (a cabinet's names
        // all lie before its data).
        if (i == 3 && std::string(GetParam().name) != "cab") {
            EXPECT_EQ(status, Container::Listed::unreadable);
        }
        for (const auto& [name, directory] : top) EXPECT_TRUE(names.count(name)) << i << ": " << name;
        for (const char* entry : {"top.txt", "big.bin", "dir/sub/deep.txt"}) {
            for (bool whole_entry : {false, true}) {
                auto reader = opened->open(0, entry, whole_entry);
                if (reader && !whole_entry && reader->size() >= 0) {
                    EXPECT_LE(read_all(*reader).size(), static_cast<std::size_t>(reader->size())) << i << ": " << entry;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, EachFormat, ::testing::ValuesIn(formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- many entries, read as a walk reads them ---------------------------------

// 20 folders of 100 files, each file's bytes its own (a few hundred bytes to
// a few KiB), so that a head of the wrong entry shows.
std::map<std::string, Bytes> many_files() {
    std::map<std::string, Bytes> files;
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 100; ++file) {
            const std::string name = "d" + std::to_string(folder) + "/f" + std::to_string(file) + ".exe";
            Bytes bytes;
            for (int line = 0; line < 10 + (folder * 7 + file * 13) % 150; ++line) {
                const std::string text = name + " line " + std::to_string(line) + "\n";
                bytes.insert(bytes.end(), text.begin(), text.end());
            }
            files[name] = std::move(bytes);
        }
    return files;
}

const Format many_formats[] = {
    {"zip", "zip", "cd tree && zip -qr ../m.zip .", "m.zip"},
    {"7z", "7z", "cd tree && 7z a -bd -bso0 -bsp0 ../m.7z . >/dev/null", "m.7z"},
    {"tar", "tar", "tar -C tree -cf m.tar .", "m.tar"},
    {"tar_gz", "tar", "tar -C tree -czf m.tgz .", "m.tgz"},
    {"cpio", "cpio", "cd tree && find . | cpio --quiet -o -H newc >../m.cpio", "m.cpio"},
};

class ManyEntries : public ::testing::TestWithParam<Format> {};

// Each folder listed, then its files opened in sorted name order, the walk's
// order, which is not the archive's: every head is its own file's bytes. Then
// some read again, backwards, and whole.
TEST_P(ManyEntries, HeadsReadInSortedOrderPerFolderAreTheFilesBytes) {
    if (!have_program(GetParam().program)) GTEST_SKIP() << GetParam().program << " is not installed";
    TempDir temp;
    const auto files = many_files();
    for (const auto& [name, bytes] : files) {
        testsupport::make_dirs(temp / ("tree/" + name.substr(0, name.find('/'))));
        testsupport::write_bytes(temp / ("tree/" + name), bytes);
    }
    shell(temp.path(), GetParam().command);
    auto archive = open_file(temp / GetParam().archive);
    ASSERT_NE(archive, nullptr);
    const Listing top = list(*archive, "");
    ASSERT_EQ(top.size(), 20u);
    std::size_t read = 0;
    for (const auto& [folder, directory] : top) {
        std::vector<std::string> names;
        for (const auto& [name, is_dir] : list(*archive, folder)) names.push_back(name);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string inside = folder + "/" + name;
            ASSERT_EQ(head(*archive, inside), files.at(inside)) << inside;
            ++read;
        }
    }
    EXPECT_EQ(read, files.size());
    for (const char* inside : {"d19/f99.exe", "d7/f3.exe", "d0/f0.exe"}) {
        EXPECT_EQ(head(*archive, inside), files.at(inside)) << inside;
        auto whole = archive->open(0, inside, true);
        ASSERT_NE(whole, nullptr) << inside;
        EXPECT_EQ(read_all(*whole), files.at(inside)) << inside;
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, ManyEntries, ::testing::ValuesIn(many_formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- what is no archive, hostile names, encryption ---------------------------

TEST(Archive, WhatIsNoArchiveIsNotOpened) {
    TempDir temp;
    EXPECT_EQ(dos::open_archive(dos::memory_reader(Bytes(5000, 'x'))), nullptr);
    EXPECT_EQ(dos::open_archive(dos::memory_reader({})), nullptr);
    errno = 0;
    EXPECT_EQ(dos::open_host_reader(temp / "missing.zip", false), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dos::open_host_reader(temp.path(), false), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

// Names that would lead out of the archive's tree are found inside it, each
// file under a name of its own: a leading "/" is dropped, "\\" separates as
// "/" does, ".." takes the component before it away (never past the top), a
// name taken before gets "~2" before its extension, one that no host path
// could hold is "(entry N)" at the top. Links are passed over; no typed path
// climbs.
TEST(Archive, HostileNamesAreFilesInsideTheArchivesTreeAndLinksArePassedOver) {
    TempDir temp;
    const std::string long_name(5000, 'n');
    const std::vector<std::pair<std::string, std::string>> files = {
        {"good.txt", "good"}, {"a\\b", "a b"}, {"long", "long"}, {"evil", "evil"}, {"abs", "abs"}, {"deep", "deep"},
        {"clash", "clash"}, {"inner", "inner"}};
    for (const auto& [name, text] : files) testsupport::write_bytes(temp / name, Bytes(text.begin(), text.end()));
    ASSERT_EQ(::symlink("good.txt", (temp / "link").c_str()), 0);
    shell(temp.path(), "tar -cPf hostile.tar --no-unquote --transform='s|^evil$|../evil|;s|^abs$|/abs|;"
                       "s|^deep$|sub/../../deep|;s|^long$|" + long_name + "|' "
                       "good.txt 'a\\b' long evil abs deep link clash && "
                       "tar -rPf hostile.tar --transform='s|^evil$|good.txt|;s|^inner$|clash/inner|' evil inner");
    // The tar holds what is asked of it.
    shell(temp.path(), "tar -tPf hostile.tar | grep -qx '../evil' && tar -tPf hostile.tar | grep -qx '/abs' && "
                       "test $(tar -tPf hostile.tar | grep -cx good.txt) = 2");
    auto archive = open_file(temp / "hostile.tar");
    ASSERT_NE(archive, nullptr);
    Container::Listed status;
    EXPECT_EQ(list(*archive, "", &status),
              (Listing{{"good.txt", false}, {"good~2.txt", false}, {"a", true}, {"(entry 3)", false},
                       {"evil", false}, {"abs", false}, {"deep", false}, {"clash", false}, {"clash~2", true}}));
    EXPECT_EQ(status, Container::Listed::all);
    EXPECT_EQ(list(*archive, "a"), (Listing{{"b", false}}));
    // A path through a name that a file has leads to the folder made for it.
    EXPECT_EQ(list(*archive, "clash~2"), (Listing{{"inner", false}}));
    const std::vector<std::pair<std::string, std::string>> found = {
        {"good.txt", "good"}, {"good~2.txt", "evil"}, {"a/b", "a b"}, {"(entry 3)", "long"},
        {"evil", "evil"}, {"abs", "abs"}, {"/abs", "abs"}, {"deep", "deep"}, {"clash", "clash"}, {"clash~2/inner", "inner"}};
    for (const auto& [name, text] : found) EXPECT_EQ(head(*archive, name), Bytes(text.begin(), text.end())) << name;
    for (const std::string& name : std::vector<std::string>{"../evil", "a/../evil", "..", "sub/../deep", "link", long_name}) {
        EXPECT_EQ(archive->open(0, name, false), nullptr) << name.substr(0, 20);
        EXPECT_NE(archive->look_up(0, name, nullptr), Container::Named::file) << name.substr(0, 20);
    }
}

// One name a hundred thousand times: each entry a file of its own, the last
// one's suffix found as fast as the first one's.
TEST(Archive, ANameMetAHundredThousandTimesIsAHundredThousandFiles) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    TempDir temp;
    shell(temp.path(), "python3 -c 'import io, tarfile\n"
                       "t = tarfile.open(\"same.tar\", \"w\")\n"
                       "for n in range(100000):\n"
                       "    data = str(n).encode()\n"
                       "    info = tarfile.TarInfo(\"same.txt\")\n"
                       "    info.size = len(data)\n"
                       "    t.addfile(info, io.BytesIO(data))\n"
                       "t.close()'");
    auto archive = open_file(temp / "same.tar");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(list(*archive, "").size(), 100000u);
    EXPECT_EQ(head(*archive, "same.txt"), (Bytes{'0'}));
    EXPECT_EQ(head(*archive, "same~2.txt"), (Bytes{'1'}));
    EXPECT_EQ(head(*archive, "same~100000.txt"), (Bytes{'9', '9', '9', '9', '9'}));
}

// An encrypted entry is listed but its bytes are refused (EACCES), head or whole.
TEST(Archive, AnEncryptedEntryIsListedButNotRead) {
    TempDir temp;
    testsupport::write_bytes(temp / "secret.txt", small_content);
    testsupport::write_bytes(temp / "plain.txt", small_content);
    shell(temp.path(), "zip -q -P password locked.zip secret.txt && zip -q locked.zip plain.txt");
    auto archive = open_file(temp / "locked.zip");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(list(*archive, ""), (Listing{{"secret.txt", false}, {"plain.txt", false}}));
    for (bool whole : {false, true}) {
        errno = 0;
        EXPECT_EQ(archive->open(0, "secret.txt", whole), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(head(*archive, "plain.txt"), small_content);
}

// A sparse tar holds a 5 GiB entry in a few KiB: its head is read, but it
// is not decoded whole, past the cap, nor for a read past the head, which
// fails as a failed read.
TEST(Archive, AnEntryPastTheCapOfAWholeReadIsRefused) {
    TempDir temp;
    testsupport::write_bytes(temp / "huge.bin", small_content);
    shell(temp.path(), "truncate -s 5G huge.bin && tar -cSf huge.tar huge.bin && rm huge.bin");
    auto archive = open_file(temp / "huge.tar");
    ASSERT_NE(archive, nullptr);
    auto reader = archive->open(0, "huge.bin", false);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), std::int64_t{5} << 30);
    Bytes expected = small_content;
    expected.resize(Container::head_cap);
    int error = 0;
    EXPECT_EQ(read_all(*reader, 1 << 20, &error), expected);
    EXPECT_EQ(error, EIO);
    errno = 0;
    EXPECT_EQ(archive->open(0, "huge.bin", true), nullptr);
    EXPECT_EQ(errno, EFBIG);
}

// The numbers of a file that the index keeps in few bytes where they fit,
// and beside it where they do not: each comes back as the archive says it,
// on both sides of each bound (lengths around 4 GiB, times before 1970, at
// 2106's last second and past it, parts of seconds, access times).
TEST(Archive, EachFilesLengthAndTimesComeBackAsTheArchiveSaysThem) {
    struct Case {
        const char* name;
        std::int64_t length;
        const char* mtime;  // as touch -d takes it
        const char* atime;
    };
    const Case cases[] = {
        {"plain.txt", 6, "2001-09-09 01:46:40 UTC", "2001-09-09 01:46:41 UTC"},
        {"epoch.txt", 6, "1970-01-01 00:00:00 UTC", "1970-01-01 00:00:00 UTC"},
        {"before.txt", 6, "1969-07-20 20:17:40 UTC", "2001-09-09 01:46:40 UTC"},
        {"last.txt", 6, "2106-02-07 06:28:15 UTC", "2106-02-07 06:28:15 UTC"},
        {"after.txt", 6, "2106-02-07 06:28:16 UTC", "2001-09-09 01:46:40 UTC"},
        {"atime_after.txt", 6, "2001-09-09 01:46:40 UTC", "2150-01-01 00:00:00 UTC"},
        {"mtime_parts.txt", 6, "2001-09-09 01:46:40.123456789 UTC", "2001-09-09 01:46:40 UTC"},
        {"atime_parts.txt", 6, "2001-09-09 01:46:40 UTC", "2001-09-09 01:46:40.5 UTC"},
        {"below_4g.bin", (std::int64_t{1} << 32) - 1, "2001-09-09 01:46:40 UTC", "2001-09-09 01:46:40 UTC"},
        {"at_4g.bin", std::int64_t{1} << 32, "2001-09-09 01:46:40 UTC", "2001-09-09 01:46:40 UTC"},
    };
    TempDir temp;
    testsupport::make_dirs(temp / "tree");
    std::map<std::string, EntryInfo> expected;
    for (const Case& c : cases) {
        const std::string file = temp / (std::string("tree/") + c.name);
        testsupport::write_bytes(file, small_content);
        shell(temp.path(), "truncate -s " + std::to_string(c.length) + " 'tree/" + c.name + "' && touch -m -d '" +
                               c.mtime + "' 'tree/" + c.name + "' && touch -a -d '" + c.atime + "' 'tree/" + c.name + "'");
        struct stat seen {};
        ASSERT_EQ(::stat(file.c_str(), &seen), 0);
        EntryInfo& info = expected[c.name];
        info.length = c.length;
        info.time.mtime_sec = seen.st_mtim.tv_sec;
        info.time.mtime_nsec = seen.st_mtim.tv_nsec;
        info.time.atime_sec = seen.st_atim.tv_sec;
        info.time.atime_nsec = seen.st_atim.tv_nsec;
    }
    // A pax tar keeps both times to the nanosecond; --atime-preserve keeps
    // tar from moving the access times it reads.
    shell(temp.path(), "tar --format=posix --atime-preserve=system -C tree -cSf times.tar .");
    auto archive = open_file(temp / "times.tar");
    ASSERT_NE(archive, nullptr);
    std::map<std::string, EntryInfo> listed;
    Container::EntrySink sink;
    sink.context = &listed;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, const EntryInfo& info) {
        (*static_cast<std::map<std::string, EntryInfo>*>(context))[std::string(name)] = info;
        return true;
    };
    ASSERT_EQ(archive->list(0, "", sink), Container::Listed::all);
    for (const auto& [name, want] : expected) {
        EntryInfo looked;
        ASSERT_EQ(archive->look_up(0, name, &looked), Container::Named::file) << name;
        for (const EntryInfo& got : {looked, listed[name]}) {
            EXPECT_EQ(got.length, want.length) << name;
            EXPECT_EQ(got.time.mtime_sec, want.time.mtime_sec) << name;
            EXPECT_EQ(got.time.mtime_nsec, want.time.mtime_nsec) << name;
            EXPECT_EQ(got.time.atime_sec, want.time.atime_sec) << name;
            EXPECT_EQ(got.time.atime_nsec, want.time.atime_nsec) << name;
        }
        auto reader = archive->open(0, name, false);
        ASSERT_NE(reader, nullptr) << name;
        EXPECT_EQ(reader->size(), want.length) << name;
        EXPECT_EQ(first(read_all(*reader, 64), small_content.size()), small_content) << name;
    }
}

// ---- the byte readers ----------------------------------------------------------

TEST(ByteReaders, AMemoryReaderGivesItsBytesAndEndsAtItsEnd) {
    auto reader = dos::memory_reader({1, 2, 3, 4, 5});
    EXPECT_EQ(reader->size(), 5);
    std::uint8_t buffer[8] = {};
    const struct {
        std::uint64_t offset;
        std::size_t count;
        long got;
        std::uint8_t first;
    } cases[] = {{0, 5, 5, 1}, {3, 8, 2, 4}, {5, 1, 0, 0}, {1000, 4, 0, 0}};
    for (const auto& c : cases) {
        buffer[0] = 0;
        EXPECT_EQ(reader->read_at(c.offset, buffer, c.count), c.got) << c.offset;
        EXPECT_EQ(buffer[0], c.first) << c.offset;
    }
}

// The host reader passes the fault seam: short reads change nothing, a failed
// open or read fails what needed it and nothing after it.
TEST(ByteReaders, TheHostReaderPassesTheFaultSeam) {
    TempDir temp;
    make_tree(temp / "tree");
    shell(temp.path(), "cd tree && zip -qr ../a.zip .");
    const Bytes large = large_content();
    injector::reset();
    injector::arm(fault::Op::read, 1, injector::Mode::short_transfer, true);
    {
        auto archive = open_file(temp / "a.zip");
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(list(*archive, "dir"), (Listing{{"inner.txt", false}, {"sub", true}}));
        EXPECT_EQ(head(*archive, "big.bin"), large);
    }
    EXPECT_GT(injector::calls(fault::Op::read), 0u);
    injector::reset();
    injector::arm(fault::Op::open, 1);
    errno = 0;
    EXPECT_EQ(dos::open_host_reader(temp / "a.zip", false), nullptr);
    EXPECT_EQ(errno, EIO);
    injector::reset();
    injector::arm(fault::Op::read, 1);
    EXPECT_EQ(open_file(temp / "a.zip"), nullptr);
    // Opened, then every read fails: the entry is not read, and once the disk
    // reads again, it is.
    injector::reset();
    auto archive = open_file(temp / "a.zip");
    ASSERT_NE(archive, nullptr);
    injector::arm(fault::Op::read, 1, injector::Mode::fail, true);
    for (bool whole : {false, true}) {
        errno = 0;
        EXPECT_EQ(archive->open(0, "big.bin", whole), nullptr);
        EXPECT_EQ(errno, EIO);
    }
    injector::reset();
    EXPECT_EQ(head(*archive, "big.bin"), large);
    auto whole = archive->open(0, "top.txt", true);
    ASSERT_NE(whole, nullptr);
    // The temporary file the entry was decoded to is read through the seam too.
    injector::reset();
    injector::arm(fault::Op::read, 1);
    Bytes buffer(6);
    EXPECT_EQ(whole->read_at(0, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(whole->read_at(0, buffer.data(), buffer.size()), 6);
    EXPECT_EQ(buffer, small_content);
    injector::reset();
}

}  // namespace
