// Names inside archives as the archivers store them: one tree of infected
// programs with names beyond ASCII (UTF-8, and the bytes of Latin-1, CP437 and
// Shift-JIS code pages, as DOS and Windows archivers wrote them) put into
// every archive format by the tools a user has, and ZIP entries named as a
// hostile or careless archiver names them. Quarnel and Dervane find every
// infected file, each under the name whose bytes the archive holds (the JSON
// lines give them exactly, through "path_b64" where they are not UTF-8), and
// no name leads either of them out of the archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers_support.h"
#include "reliability/harness.h"
#include "support/json_report.h"
#include "support/temp_files.h"

namespace {

using containers::Bytes;

const Bytes& sick() {
    static const Bytes bytes = reliability::infected_sample("console", 1, 0).infected;
    return bytes;
}

// ---- the JSON lines, with each path's exact bytes -------------------------------------------

struct Lines {
    std::vector<std::string> infected;  // exact bytes of each path, sorted
    std::vector<std::string> errors;    // "PATH ERROR", sorted
    int status = -1;                    // of the totals line
    std::string bad;                    // a line that is no JSON
};

Lines read_lines(const std::string& out) {
    Lines lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded()) {
            lines.bad = line;
            continue;
        }
        const std::string type = object.value("type", "");
        const std::string path = object.contains("path_b64") ? testsupport::from_base64(object["path_b64"].get<std::string>())
                                                             : object.value("path", "");
        if (type == "infected") lines.infected.push_back(path);
        if (type == "error") lines.errors.push_back(path + " " + object.value("error", ""));
        if (type == "totals") lines.status = object.value("status", -1);
    }
    std::sort(lines.infected.begin(), lines.infected.end());
    std::sort(lines.errors.begin(), lines.errors.end());
    return lines;
}

testsupport::RunResult run(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& locale = "C") {
    testsupport::RunOptions options;
    options.args = args;
    options.cwd = cwd;
    options.input_devnull = true;
    options.env = {{"LC_ALL", locale}};
    return testsupport::run_program(exe, options);
}

// Printable bytes for a failure message.
std::string shown(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        for (unsigned char c : name) {
            if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
            else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
        out += "\n";
    }
    return out;
}

// ---- one tree in every archive format ------------------------------------------------------

// The tree's files in one encoding of their names: each is infected.
struct Encoding {
    const char* name;
    std::vector<std::string> files;
};

const Encoding utf8{"utf8", {"Gr\xC3\xB6\xC3\x9F" "e.exe", "\xE6\x97\xA5\xE6\x9C\xAC.exe", "plain.exe",
                             "Gr\xC3\xB6\xC3\x9F" "e/in.exe"}};
const Encoding latin1{"latin1", {"Gr\xF6\xDF" "e.exe", "plain.exe", "Gr\xF6\xDF" "e/in.exe"}};
const Encoding cp437{"cp437", {"Gr\x94\xE1" "e.exe", "plain.exe", "Gr\x94\xE1" "e/in.exe"}};
const Encoding sjis{"sjis", {"\x93\xFA\x96\x7B.exe", "plain.exe", "\x93\xFA\x96\x7B/in.exe"}};

// Latin-1 bytes as UTF-8 text.
std::string latin1_as_utf8(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) out += static_cast<char>(c);
        else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

enum class Maker { shell, dos_zip, dos_lha };

struct NameCase {
    const char* label;
    const Encoding* encoding;
    std::vector<std::string> tools;
    Maker maker = Maker::shell;
    const char* archive = "";
    const char* command = "";  // run beside the folder "tree"
    // The host's names are the UTF-8 text of the encoding's Latin-1 bytes
    // (the archiver writes Latin-1 from them).
    bool host_utf8 = false;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

const std::vector<NameCase>& name_cases() {
    static const std::vector<NameCase> all = [] {
        std::vector<NameCase> v;
        for (const Encoding* e : {&utf8, &latin1, &cp437, &sjis}) {
            v.push_back({"zip_infozip", e, {"zip"}, Maker::shell, "a.zip", "cd tree && zip -q -r ../a.zip ."});
            v.push_back({"tar", e, {"tar"}, Maker::shell, "a.tar", "tar -cf a.tar -C tree ."});
            v.push_back({"cpio", e, {"cpio"}, Maker::shell, "a.cpio",
                         "cd tree && find . | cpio -o -H newc --quiet > ../a.cpio"});
            if (e != &utf8) {
                v.push_back({"zip_dos", e, {}, Maker::dos_zip, "A.ZIP"});
                v.push_back({"lha_dos", e, {}, Maker::dos_lha, "A.LZH"});
            }
        }
        v.push_back({"zip_7z", &utf8, {"7z"}, Maker::shell, "a.zip",
                     "cd tree && 7z a -tzip -bd -bso0 -bsp0 ../a.zip . >/dev/null"});
        v.push_back({"zip_python", &utf8, {"python3"}, Maker::shell, "a.zip",
                     "cd tree && python3 -c 'import os, zipfile\n"
                     "z = zipfile.ZipFile(\"../a.zip\", \"w\")\n"
                     "for top, dirs, files in os.walk(\".\"):\n"
                     "    for f in files: z.write(os.path.join(top, f))\n"
                     "z.close()'"});
        v.push_back({"7z", &utf8, {"7z"}, Maker::shell, "a.7z", "cd tree && 7z a -bd -bso0 -bsp0 ../a.7z . >/dev/null"});
        v.push_back({"cab", &utf8, {"gcab"}, Maker::shell, "a.cab",
                     "cd tree && find . -type f | sed 's|^\\./||' | tr '\\n' '\\0' | xargs -0 gcab -c ../a.cab"});
        v.push_back({"lha_jlha", &latin1, {"jlha"}, Maker::shell, "a.lzh", "cd tree && jlha a ../a.lzh * >/dev/null",
                     true});
        // Disk images, read through their own library, for comparison.
        v.push_back({"fat", &utf8, {"mkfs.vfat", "mcopy"}, Maker::shell, "a.img",
                     "mkfs.vfat -C a.img 4096 >/dev/null && LC_ALL=C.UTF-8 mcopy -s -Q -i a.img tree/* ::/"});
        v.push_back({"iso_joliet", &utf8, {"genisoimage"}, Maker::shell, "a.iso", "genisoimage -quiet -R -J -o a.iso tree"});
        return v;
    }();
    return all;
}

std::string case_name(const ::testing::TestParamInfo<NameCase>& info) {
    return std::string(info.param.label) + "_" + info.param.encoding->name;
}

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, EveryInfectedFileIsFoundUnderTheBytesItsArchiveStores) {
    const NameCase& c = GetParam();
    for (const std::string& tool : c.tools)
        if (!containers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir t;
    std::vector<std::pair<std::string, Bytes>> entries;
    for (const std::string& file : c.encoding->files) {
        const std::string host = c.host_utf8 ? latin1_as_utf8(file) : file;
        const std::string path = t / ("tree/" + host);
        testsupport::make_dirs(path.substr(0, path.rfind('/')));
        reliability::plant(path, sick(), 0644);
        std::string dos_name = file;
        std::replace(dos_name.begin(), dos_name.end(), '/', '\\');
        entries.emplace_back(c.maker == Maker::dos_lha ? dos_name : file, sick());
    }
    if (c.maker == Maker::dos_zip) testsupport::write_bytes(t / c.archive, containers::stored_zip(entries));
    else if (c.maker == Maker::dos_lha) testsupport::write_bytes(t / c.archive, containers::stored_lha(entries));
    else containers::shell(t.path(), c.command);

    std::vector<std::string> want;
    for (const std::string& file : c.encoding->files) want.push_back(std::string(c.archive) + "!/" + file);
    std::sort(want.begin(), want.end());

    // The same in whatever locale the user runs them.
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const testsupport::RunResult q =
            run(testsupport::quarnel_exe(), {"--json", "-s", "-a", c.archive}, t.path(), locale);
        const Lines ql = read_lines(q.out);
        EXPECT_EQ(ql.infected, want) << "quarnel found:\n" << shown(ql.infected) << "want:\n" << shown(want) << q.err;
        EXPECT_EQ(ql.errors, std::vector<std::string>{}) << q.out;
        EXPECT_EQ(ql.status, 1) << q.out;
        EXPECT_EQ(q.status, 1);

        const testsupport::RunResult d = run(testsupport::dervane_exe(), {"--json", c.archive}, t.path(), locale);
        const Lines dl = read_lines(d.out);
        EXPECT_EQ(dl.infected, want) << "dervane found:\n" << shown(dl.infected) << "want:\n" << shown(want) << d.err;
        EXPECT_EQ(dl.errors, std::vector<std::string>{}) << d.out;
        EXPECT_EQ(d.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, Names, ::testing::ValuesIn(name_cases()), case_name);

// A name the archive says is UTF-8 and is not (gcab flags the Latin-1 bytes
// it is given so; a ZIP entry flagged so): the library cannot give it, and
// the file is examined under "(entry N)", its place in the archive, beside
// the others. Dervane's pattern selects names ending in .exe, which that one
// does not.
TEST(NamesNotGiven, AFileWhoseNameTheLibraryCannotGiveIsExaminedAsEntryN) {
    testsupport::TempDir t;
    testsupport::write_bytes(t / "flagged.zip",
                             containers::stored_zip({{"plain.exe", sick()}, {"BAD\xFF.EXE", sick()}}, 0x800));
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"flagged.zip", {"flagged.zip!/(entry 2)", "flagged.zip!/plain.exe"}}};
    if (containers::have_program("gcab")) {
        testsupport::make_dirs(t / "tree");
        reliability::plant(t / "tree/Gr\xF6\xDF" "e.exe", sick(), 0644);
        reliability::plant(t / "tree/plain.exe", sick(), 0644);
        containers::shell(t.path(), "cd tree && gcab -c ../a.cab * ");
        cases.push_back({"a.cab", {"a.cab!/(entry 1)", "a.cab!/plain.exe"}});
    }
    for (const auto& [archive, want] : cases) {
        const testsupport::RunResult q = run(testsupport::quarnel_exe(), {"--json", "-s", "-a", archive}, t.path());
        const Lines ql = read_lines(q.out);
        EXPECT_EQ(ql.infected, want) << q.out;
        EXPECT_EQ(ql.status, 1) << q.out;
        const testsupport::RunResult d = run(testsupport::dervane_exe(), {"--json", archive}, t.path());
        EXPECT_EQ(read_lines(d.out).infected, std::vector<std::string>{archive + "!/plain.exe"}) << d.out;
    }
}

// Names that meet inside one ZIP: a file and a folder of one name (the file
// first, and the folder first), names the "~N" rule itself would make, a
// name three times, case variants, one name twice in a folder (once with a
// backslash), names without an extension or with several dots. Each file is
// found under a name of its own, by the walk and by a path typed through a
// folder renamed so, at one job and at several.
TEST(NamesMet, EachFileOfNamesThatMeetIsFoundUnderANameOfItsOwn) {
    testsupport::TempDir t;
    std::vector<std::pair<std::string, Bytes>> entries;
    for (const char* name : {"A", "A/in.exe", "A/", "A/B/c.exe", "A/in.exe", "B/x.exe", "B", "C", "C~2", "C/x.exe",
                             "C~2/z.exe", "DUP.EXE", "DUP.EXE", "DUP.EXE", "dup.exe", "Dup.Exe", "DUP~2.EXE",
                             "F/d.exe", "F\\d.exe", "f/d.exe", "F/D.EXE", ".hidden", ".hidden", "noext", "noext",
                             "a.b.c.exe", "a.b.c.exe"})
        entries.emplace_back(name, std::string_view(name).back() == '/' ? Bytes() : sick());
    testsupport::write_bytes(t / "a.zip", containers::stored_zip(entries));
    std::vector<std::string> want;
    for (const char* name : {"A", "A~2/in.exe", "A~2/in~2.exe", "A~2/B/c.exe", "B/x.exe", "B~2", "C", "C~2",
                             "C~3/x.exe", "C~2~2/z.exe", "DUP.EXE", "DUP~2.EXE", "DUP~3.EXE", "dup.exe", "Dup.Exe",
                             "DUP~2~2.EXE", "F/d.exe", "F/d~2.exe", "f/d.exe", "F/D.EXE", ".hidden", ".hidden~2",
                             "noext", "noext~2", "a.b.c.exe", "a.b.c~2.exe"})
        want.push_back(std::string("a.zip!/") + name);
    std::sort(want.begin(), want.end());
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        const testsupport::RunResult q = run(testsupport::quarnel_exe(), {"--json", jobs, "-s", "-a", "a.zip"}, t.path());
        const Lines ql = read_lines(q.out);
        EXPECT_EQ(ql.infected, want) << q.out;
        EXPECT_TRUE(ql.errors.empty()) << q.out;
        for (const char* typed : {"a.zip!/C~3/x.exe", "a.zip!/A~2/B/c.exe", "a.zip!/C~2~2/z.exe"}) {
            const testsupport::RunResult one = run(testsupport::quarnel_exe(), {"--json", jobs, "-a", typed}, t.path());
            EXPECT_EQ(read_lines(one.out).infected, std::vector<std::string>{typed}) << one.out;
        }
    }
}

// ---- names that point elsewhere ------------------------------------------------------------

// A ZIP made by python's zipfile, which writes any name: a DOS-style absolute
// one, an absolute one, one that climbs out, "./", a file whose name ends in
// a separator, an empty name and a name twice. Beside it on the host, an
// infected UP.EXE and x that a climbing name could mean. Every infected entry
// is found, under its name inside the archive's tree, or said as one whose
// bytes cannot be read; cleaning runs write nothing, inside or outside.
TEST(HostileNames, EveryEntryIsFoundInsideTheArchiveAndNoneLeadsOut) {
    if (!containers::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    testsupport::TempDir t;
    testsupport::make_dirs(t / "here");
    reliability::plant(t / "here/sick.bin", sick(), 0644);
    reliability::plant(t / "here/UP.EXE", sick(), 0644);
    reliability::plant(t / "here/x", sick(), 0644);
    reliability::plant(t / "UP.EXE", sick(), 0644);
    containers::shell(t / "here", "python3 -W ignore -c 'import zipfile\n"
                                  "data = open(\"sick.bin\", \"rb\").read()\n"
                                  "z = zipfile.ZipFile(\"a.zip\", \"w\")\n"
                                  "for name in [\"\\\\GAMES\\\\DOOM.EXE\", \"/ABS.EXE\", \"GAMES\\\\..\\\\..\\\\UP.EXE\",\n"
                                  "             \"./dot.exe\", \"TRAIL.EXE/\", \"\", \"DUP.EXE\", \"DUP.EXE\"]:\n"
                                  "    info = zipfile.ZipInfo(name)\n"
                                  "    info.external_attr = 0o100644 << 16\n"
                                  "    z.writestr(info, data)\n"
                                  "z.close()' && rm sick.bin");
    const auto before = ctest_support::states(t / "here");
    const auto before_up = ctest_support::states(t.path());

    const std::vector<std::string> found = {"a.zip!/ABS.EXE", "a.zip!/DUP.EXE", "a.zip!/DUP~2.EXE",
                                            "a.zip!/GAMES/DOOM.EXE", "a.zip!/UP.EXE", "a.zip!/dot.exe"};
    std::vector<std::string> quarnel_found = found;
    quarnel_found.push_back("a.zip!/(entry 6)");  // the empty name: no ".exe" for Dervane's pattern
    std::sort(quarnel_found.begin(), quarnel_found.end());
    // The file named "TRAIL.EXE/" is a folder entry holding bytes, which the library does not give.
    const std::vector<std::string> unreadable = {"a.zip!/TRAIL.EXE cannot_open"};

    const testsupport::RunResult q = run(testsupport::quarnel_exe(), {"--json", "-s", "-a", "-c", "a.zip"}, t / "here");
    const Lines ql = read_lines(q.out);
    EXPECT_EQ(ql.infected, quarnel_found) << q.out;
    EXPECT_EQ(ql.errors, unreadable) << q.out;
    EXPECT_EQ(ql.status, 2) << q.out;
    // In words: the entries under the same names.
    const testsupport::RunResult text = run(testsupport::quarnel_exe(), {"-s", "-a", "a.zip"}, t / "here");
    std::vector<std::string> said = ctest_support::quarnel_infected(text.out);
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, quarnel_found) << text.out;
    EXPECT_NE(text.out.find("Cannot obtain read access to a.zip!/TRAIL.EXE.\n"), std::string::npos) << text.out;

    const testsupport::RunResult d = run(testsupport::dervane_exe(), {"--json", "a.zip", "/AUTOCLEAN"}, t / "here");
    const Lines dl = read_lines(d.out);
    EXPECT_EQ(dl.infected, found) << d.out;
    EXPECT_EQ(dl.status, 2) << d.out;
    EXPECT_EQ(dl.errors, std::vector<std::string>{"a.zip!/TRAIL.EXE cannot_read"}) << d.out;
    // On its screen: the same files, and the one it cannot read, each on its line.
    const testsupport::RunResult screen = ctest_support::dervane({"a.zip"}, t / "here");
    std::vector<std::string> shown_found = ctest_support::dervane_infected(screen.out);
    std::sort(shown_found.begin(), shown_found.end());
    EXPECT_EQ(shown_found, found) << screen.out;
    const std::vector<std::string> rows = dervane_test::screen_lines(screen.out);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "a.zip!/TRAIL.EXE  Cannot read file"), rows.end()) << screen.out;

    // Typed paths that climb name nothing inside, and never the host's files.
    for (const std::string typed : {"a.zip!/../x", "a.zip!/../UP.EXE", "a.zip!/GAMES/../UP.EXE", "a.zip!/..",
                                    "a.zip!\\..\\x", "a.zip!/../../UP.EXE"}) {
        const testsupport::RunResult qt = run(testsupport::quarnel_exe(), {"--json", "-s", "-a", "-c", typed}, t / "here");
        EXPECT_EQ(read_lines(qt.out).infected, std::vector<std::string>{}) << typed << "\n" << qt.out;
        EXPECT_EQ(qt.status, 2) << typed;
        const testsupport::RunResult dt = run(testsupport::dervane_exe(), {"--json", typed, "/AUTOCLEAN"}, t / "here");
        EXPECT_EQ(read_lines(dt.out).infected, std::vector<std::string>{}) << typed << "\n" << dt.out;
        EXPECT_EQ(dt.status, 2) << typed;
    }
    // A typed name of an entry reaches it.
    const testsupport::RunResult one = run(testsupport::quarnel_exe(), {"--json", "-a", "a.zip!/GAMES/DOOM.EXE"}, t / "here");
    EXPECT_EQ(read_lines(one.out).infected, std::vector<std::string>{"a.zip!/GAMES/DOOM.EXE"}) << one.out;

    EXPECT_EQ(ctest_support::changes(before, ctest_support::states(t / "here"), false), "");
    EXPECT_EQ(ctest_support::changes(before_up, ctest_support::states(t.path()), false), "");
}

}  // namespace
