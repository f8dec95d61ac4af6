// An archive as a file source: archives made here by Debian's own zip, 7z and
// tar from a small tree, listed, looked up and read from, then damaged,
// truncated and given hostile names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/archive_files.h"
#include "common/fault_hooks.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using dos::ArchiveSource;
using dos::FileSource;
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
    for (int line = 0; out.size() < 200 * 1024; ++line) {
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

Listing list(ArchiveSource& source, std::string_view dir, FileSource::Listed* status = nullptr) {
    Listing out;
    FileSource::EntrySink sink;
    sink.context = &out;
    sink.wants = [](void*, std::string_view) { return true; };
    sink.take = [](void* context, std::string_view name, bool directory) {
        static_cast<Listing*>(context)->emplace(std::string(name), directory);
        return true;
    };
    const auto listed = source.list(FileSource::ListRequest{dir}, sink);
    if (status != nullptr) *status = listed;
    return out;
}

Bytes head(ArchiveSource& source, const std::string& path, std::size_t cap, long* got = nullptr) {
    Bytes buffer(cap);
    const long n = source.read_head(path, buffer.data(), cap);
    if (got != nullptr) *got = n;
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
}

// How each kind of archive is made from the tree in "tree".
struct Format {
    const char* name;
    const char* program;  // needed to make it
    const char* command;
};

const Format formats[] = {
    {"zip", "zip", "cd tree && zip -qr ../a.zip ."},
    // Without folder entries: the folders are known from the files' paths only.
    {"zip_no_folders", "zip", "cd tree && zip -qrD ../a.zip . && zip -q ../a.zip -r empty"},
    {"7z", "7z", "cd tree && 7z a -bd -bso0 -bsp0 ../a.7z . >/dev/null"},
    // Names begin with "./".
    {"tar_gz", "tar", "tar -C tree -czf a.tgz ."},
    {"tar_xz", "tar", "cd tree && tar -cJf ../a.txz top.txt big.bin dir empty"},
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

std::string archive_of(const Format& format) {
    const std::string command = format.command;
    const std::size_t at = command.find("../a.");
    if (at != std::string::npos) return command.substr(at + 3, command.find(' ', at) - at - 3);
    return command.substr(command.find("a.t"), 5);
}

class EachFormat : public ::testing::TestWithParam<Format> {
protected:
    TempDir temp;
    std::string archive;

    void SetUp() override {
        if (!have_program(GetParam().program))
            GTEST_SKIP() << GetParam().program << " is not installed, so no " << GetParam().name << " archive can be made";
        make_tree(temp / "tree");
        shell(temp.path(), GetParam().command);
        archive = temp / archive_of(GetParam());
    }
};

TEST_P(EachFormat, ListsTheTopAndANestedFolderWithTheFoldersPathsImply) {
    ArchiveSource source(archive);
    FileSource::Listed status;
    EXPECT_EQ(list(source, "", &status),
              (Listing{{"top.txt", false}, {"big.bin", false}, {"dir", true}, {"empty", true}}));
    EXPECT_EQ(status, FileSource::Listed::all);
    EXPECT_EQ(list(source, "dir/"), (Listing{{"inner.txt", false}, {"sub", true}}));
    EXPECT_EQ(list(source, "/dir/sub"), (Listing{{"deep.txt", false}}));
    EXPECT_EQ(list(source, "empty/", &status), Listing{});
    EXPECT_EQ(status, FileSource::Listed::all);
    list(source, "top.txt/", &status);
    EXPECT_EQ(status, FileSource::Listed::no_directory);
    list(source, "nowhere/", &status);
    EXPECT_EQ(status, FileSource::Listed::no_directory);
}

TEST_P(EachFormat, LooksUpFilesFoldersAndMissingNames) {
    ArchiveSource source(archive);
    using N = FileSource::Named;
    const std::pair<std::string, N> cases[] = {
        {"top.txt", N::file},         {"dir/sub/deep.txt", N::file}, {"dir", N::directory},
        {"dir/sub/", N::directory},   {"", N::directory},            {"dir/missing.txt", N::no_such_name},
        {"nowhere/a.txt", N::no_directory},
    };
    for (const auto& [path, named] : cases) {
        const std::size_t slash = path.rfind('/', path.size() >= 2 ? path.size() - 2 : 0);
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        EXPECT_EQ(source.look_up(path, dir), named) << path;
    }
}

TEST_P(EachFormat, ReadsExactlyTheFirstBytesOfSmallAndLargeEntries) {
    ArchiveSource source(archive);
    EXPECT_EQ(head(source, "dir/sub/deep.txt", ArchiveSource::default_head), small_content);
    const Bytes large = large_content();
    for (std::size_t cap : {std::size_t{1}, std::size_t{1000}, ArchiveSource::default_head}) {
        EXPECT_EQ(head(source, "big.bin", cap), Bytes(large.begin(), large.begin() + static_cast<long>(cap))) << cap;
    }
    Bytes buffer(ArchiveSource::default_head + 1, 0xEE);
    EXPECT_EQ(source.read_head("big.bin", buffer.data()), static_cast<long>(ArchiveSource::default_head));
    EXPECT_EQ(buffer.back(), 0xEE) << "the default cap was passed";
    long got = 0;
    head(source, "dir", 16, &got);
    EXPECT_EQ(got, -1);
    head(source, "dir/missing.txt", 16, &got);
    EXPECT_EQ(got, -1);
}

TEST_P(EachFormat, EntriesCannotBeOpenedAsFiles) {
    ArchiveSource source(archive);
    errno = 0;
    EXPECT_EQ(source.open("top.txt", dos::OpenMode::read_only, false, nullptr), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

// Cut at several points and with bytes flipped, an archive is unreadable or
// lists some of its own names, and reading any of them gives at most the cap:
// nothing crashes, hangs or reads out of bounds (the sanitizer build checks).
TEST_P(EachFormat, DamagedArchivesAreUnreadableOrPartialNeverWorse) {
    const Bytes whole = testsupport::read_bytes(archive);
    const std::set<std::string> names = {"top.txt", "big.bin", "dir", "empty"};
    std::vector<Bytes> damaged;
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, whole.size() / 3, whole.size() / 2, whole.size() - 30,
                            whole.size() - 1})
        damaged.emplace_back(whole.begin(), whole.begin() + static_cast<long>(std::min(cut, whole.size())));
    for (std::size_t every : {7, 101, 997}) {
        Bytes flipped = whole;
        for (std::size_t i = every / 2; i < flipped.size(); i += every) flipped[i] ^= 0x5A;
        damaged.push_back(std::move(flipped));
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const std::string path = temp / ("damaged" + std::to_string(i));
        testsupport::write_bytes(path, damaged[i]);
        ArchiveSource source(path);
        FileSource::Listed status;
        const Listing top = list(source, "", &status);
        EXPECT_NE(status, FileSource::Listed::no_directory) << i;
        // Cut in the middle, no archive can be read through, and the names
        // before the cut are not said to be all there is.
        if (i == 3) {
            EXPECT_EQ(status, FileSource::Listed::unreadable);
        }
        for (const auto& [name, directory] : top) EXPECT_TRUE(names.count(name)) << i << ": " << name;
        for (const char* entry : {"top.txt", "big.bin", "dir/sub/deep.txt"}) {
            long got = 0;
            head(source, entry, 4096, &got);
            EXPECT_LE(got, 4096) << i << ": " << entry;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, EachFormat, ::testing::ValuesIn(formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ArchiveSource, WhatIsNoArchiveIsUnreadable) {
    TempDir temp;
    testsupport::write_bytes(temp / "text.txt", Bytes(5000, 'x'));
    for (const std::string& path : {temp / "text.txt", temp / "missing.zip", temp.path()}) {
        ArchiveSource source(path);
        FileSource::Listed status;
        list(source, "", &status);
        EXPECT_EQ(status, FileSource::Listed::unreadable) << path;
        EXPECT_EQ(source.look_up("a.txt", ""), FileSource::Named::inaccessible) << path;
        long got = 0;
        head(source, "a.txt", 16, &got);
        EXPECT_EQ(got, -1) << path;
    }
}

// Names that would lead out of the folder they are listed in, or that no host
// path could hold, are passed over with links; the good names beside them stay.
TEST(ArchiveSource, HostileNamesAndLinksArePassedOver) {
    TempDir temp;
    for (const char* name : {"good.txt", "a\\b", "long", "evil", "abs", "deep"})
        testsupport::write_bytes(temp / name, small_content);
    ASSERT_EQ(::symlink("good.txt", (temp / "link").c_str()), 0);
    const std::string long_name(5000, 'n');
    shell(temp.path(), "tar -cPf hostile.tar --no-unquote --transform='s|^evil$|../evil|;s|^abs$|/abs|;"
                       "s|^deep$|sub/../../deep|;s|^long$|" + long_name + "|' "
                       "good.txt 'a\\b' long evil abs deep link");
    // The tar holds what is asked of it.
    shell(temp.path(), "tar -tPf hostile.tar | grep -qx '../evil' && tar -tPf hostile.tar | grep -qx '/abs'");
    ArchiveSource source(temp / "hostile.tar");
    FileSource::Listed status;
    EXPECT_EQ(list(source, "", &status), (Listing{{"good.txt", false}}));
    EXPECT_EQ(status, FileSource::Listed::all);
    EXPECT_EQ(head(source, "good.txt", 64), small_content);
    for (const std::string& name : std::vector<std::string>{"../evil", "/abs", "abs", "evil", "a\\b", "deep", "link", long_name}) {
        long got = 0;
        head(source, name, 16, &got);
        EXPECT_EQ(got, -1) << name.substr(0, 20);
        EXPECT_NE(source.look_up(name, ""), FileSource::Named::file) << name.substr(0, 20);
    }
}

TEST(ArchiveSource, AnEncryptedEntryIsListedButNotRead) {
    TempDir temp;
    testsupport::write_bytes(temp / "secret.txt", small_content);
    testsupport::write_bytes(temp / "plain.txt", small_content);
    shell(temp.path(), "zip -q -P password locked.zip secret.txt && zip -q locked.zip plain.txt");
    ArchiveSource source(temp / "locked.zip");
    EXPECT_EQ(list(source, ""), (Listing{{"secret.txt", false}, {"plain.txt", false}}));
    long got = 0;
    head(source, "secret.txt", 64, &got);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(head(source, "plain.txt", 64), small_content);
}

// The archive is read through the fault seam: a failed read makes it
// unreadable, short reads change nothing.
TEST(ArchiveSource, ReadsGoThroughTheFaultSeam) {
    TempDir temp;
    make_tree(temp / "tree");
    shell(temp.path(), "cd tree && zip -qr ../a.zip .");
    fault::reset();
    fault::arm(fault::Op::read, 1, fault::Mode::short_transfer, true);
    {
        ArchiveSource source(temp / "a.zip");
        EXPECT_EQ(list(source, "dir"), (Listing{{"inner.txt", false}, {"sub", true}}));
        const Bytes large = large_content();
        EXPECT_EQ(head(source, "big.bin", 70000), Bytes(large.begin(), large.begin() + 70000));
    }
    EXPECT_GT(fault::calls(fault::Op::read), 0u);
    for (fault::Op op : {fault::Op::open, fault::Op::read}) {
        fault::reset();
        fault::arm(op, 1);
        ArchiveSource source(temp / "a.zip");
        FileSource::Listed status;
        list(source, "", &status);
        EXPECT_EQ(status, FileSource::Listed::unreadable) << fault::op_name(op);
    }
    fault::reset();
}

}  // namespace
