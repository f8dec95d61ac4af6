// Cleaning with the built dervane: infected copies of the real mingw programs
// come back byte for byte, the version removed is named, the prompt decides,
// and every cleaning that cannot be finished leaves the file exactly as it
// was and says so. Detecting runs change nothing at all.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pe/infection_layout.h"
#include "pe/pe_image.h"

#include "dervane_support.h"
#include "reliability/harness.h"
#include "support/file_state.h"
#include "support/process.h"
#include "support/temp_files.h"

namespace {

using dervane_test::Bytes;
using reliability::read_counts;

// The blanks at both ends belong to the messages and are compared exactly. file_line starts with
// the name and one blank, so a whole line reads "tree/x.exe  Win95.CIH virus Found. " with two
// blanks after the name.
const std::string removed_unnamed = " Win95.CIH v1.x Virus Removed successfully ";
const std::string not_removed = " Win95.CIH virus could not be removed ";
const std::string found = " Win95.CIH virus Found. ";

struct Planted {
    std::string name;  // under T/tree
    Bytes clean;
    Bytes infected;
};

// The runs are given the relative path "tree" from inside the temporary directory, so the walk
// shows names that begin with "tree/".
std::string shown_in_tree(const std::string& name) { return dervane_test::shown("tree/" + name); }

testsupport::RunResult clean_tree(const testsupport::TempDir& t, const std::vector<std::string>& args,
                                  const std::string& input = "x") {
    // The fields not set here keep their defaults: the normal build, on a terminal, as the present
    // user. Paths in args are taken relative to the temporary directory.
    dervane_test::Run run;
    run.args = args;
    run.cwd = t.path();
    run.input = input;
    return dervane_test::run_dervane(run);
}

// ---- the real programs ------------------------------------------------------------------

TEST(Cleaning, InfectedRealProgramsComeBackByteForByte) {
    // fragments lists the sections, counted from 0, that carry a part of the virus, and sequence
    // picks one of two entry codes. The cases mix no fragment, one and several with both codes.
    struct HostCase {
        const char* host;
        std::vector<unsigned> fragments;
        int sequence;
    } cases[] = {
        {.host = "console", .fragments = {}, .sequence = 0},
        {.host = "console", .fragments = {1}, .sequence = 1},
        {.host = "sections", .fragments = {}, .sequence = 1},
        {.host = "sections", .fragments = {0}, .sequence = 0},
        {.host = "sections", .fragments = {1, 3, 4}, .sequence = 1},
        {.host = "sections", .fragments = {0, 1, 2, 3}, .sequence = 0},
        {.host = "gui", .fragments = {0, 2}, .sequence = 1},
        {.host = "gui", .fragments = {5}, .sequence = 0},
    };
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    std::vector<Planted> planted;
    for (const HostCase& c : cases) {
        const Bytes clean = dervane_test::host(c.host);
        // A host that was not built is passed over and the others are still tested. The test is
        // skipped below when none was found.
        if (clean.empty()) continue;
        fixtures::InfectionShape shape;
        shape.fragment_sections = c.fragments;
        shape.sequence = c.sequence;
        const Bytes sick = dervane_test::infected(clean, shape);
        // A host that is there but does not fit its shape is an error in the case table, so the
        // test stops instead of quietly testing less.
        ASSERT_FALSE(sick.empty()) << c.host;
        // The name spells out the case, which keeps the files apart and makes a failure readable:
        // host "sections" with fragments 1, 3, 4 and sequence 1 gives sections_f134_s1.exe.
        std::string name = std::string(c.host) + "_f";
        for (unsigned f : c.fragments) name += std::to_string(f);
        name += "_s" + std::to_string(c.sequence) + ".exe";
        planted.push_back({name, clean, sick});
        testsupport::write_bytes(t / ("tree/" + name), sick);
    }
    if (planted.empty()) GTEST_SKIP() << "the mingw hosts are missing";

    const testsupport::RunResult r = clean_tree(t, {"tree", "/AUTOCLEAN"});
    // The status is 1 because infected files were found, even though all of them were cleaned.
    EXPECT_EQ(r.status, 1);
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name);
        // Compares the whole line, so a second message or a leftover prompt on it fails as well.
        EXPECT_EQ(dervane_test::file_line(r.out, shown_in_tree(p.name)), shown_in_tree(p.name) + " " + removed_unnamed);
        EXPECT_TRUE(testsupport::read_bytes(t / ("tree/" + p.name)) == p.clean) << "not the original program";
    }
    const dervane_test::Totals totals = dervane_test::totals(r.out);
    EXPECT_EQ(totals.scanned, planted.size());
    EXPECT_EQ(totals.infected, planted.size());
    // cleaned is an optional, and an empty one equals no number, so a missing cleaned line fails
    // here too.
    EXPECT_EQ(totals.cleaned, planted.size());
}

TEST(Cleaning, HeadersFarIntoTheFileAreReadAndWrittenWhereTheyAre) {
    // The PE headers beyond the first block the cleaner reads at once.
    fixtures::ImageShape shape;
    // Headers at 0x2400 with two sections end at 0x2400 + 248 + 2 * 40 = 0x2548. SizeOfHeaders of
    // 0x3000 leaves room behind them for the header piece.
    shape.e_lfanew = 0x2400;
    shape.size_of_headers = 0x3000;
    shape.sections = {fixtures::SectionShape{}, fixtures::SectionShape{}};
    // The sections must start above the 0x3000 bytes of headers in memory. The entry point 0x4010
    // then lies 0x10 into section 0.
    shape.sections[0].virtual_address = 0x4000;
    shape.sections[1].virtual_address = 0x5000;
    shape.address_of_entry_point = 0x4010;
    const Bytes clean = fixtures::build_image(shape);
    fixtures::InfectionShape how;
    how.fragment_sections = {1};
    // The 0 counts within fragment_sections, whose one entry is section 1, so the version text
    // stands 0x10 into the part that section 1 carries.
    how.texts = {{"CIH v1.4", 0, 0x10}};
    const Bytes sick = dervane_test::infected(clean, how);
    ASSERT_FALSE(sick.empty());
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    testsupport::write_bytes(t / "tree/far.exe", sick);
    const testsupport::RunResult r = clean_tree(t, {"tree", "/AUTOCLEAN"});
    EXPECT_EQ(dervane_test::file_line(r.out, "tree/far.exe"), "tree/far.exe  Win95.CIH v1.4 Virus Removed successfully ");
    EXPECT_TRUE(testsupport::read_bytes(t / "tree/far.exe") == clean);
}

// ---- versions ------------------------------------------------------------------------------

TEST(Cleaning, NamesTheVersionItRemoved) {
    // Each text has a place and an offset within it: -1 is the piece in the headers, 0 and 1 are
    // the entries of fragment_sections, here sections 0 and 2. In two.exe v1.3 stands at 0x08 and
    // v1.2 at 0x20 of the same fragment, yet v1.2 is named, so the first text in the file does not
    // decide.
    struct VersionCase {
        const char* name;
        std::vector<fixtures::InfectionShape::Text> texts;
        std::string message;
    } cases[] = {
        {"piece12.exe", {{"CIH v1.2", -1, 0x100}}, " Win95.CIH v1.2 Virus Removed successfully "},
        {"piece13.exe", {{"CIH v1.3", -1, 0x120}}, " Win95.CIH v1.3 Virus Removed successfully "},
        {"piece14.exe", {{"CIH v1.4", -1, 0x140}}, " Win95.CIH v1.4 Virus Removed successfully "},
        {"frag12.exe", {{"CIH v1.2", 0, 0x08}}, " Win95.CIH v1.2 Virus Removed successfully "},
        {"frag13.exe", {{"CIH v1.3", 1, 0x10}}, " Win95.CIH v1.3 Virus Removed successfully "},
        {"frag14.exe", {{"CIH v1.4", 1, 0x00}}, " Win95.CIH v1.4 Virus Removed successfully "},
        {"two.exe", {{"CIH v1.3", 0, 0x08}, {"CIH v1.2", 0, 0x20}}, " Win95.CIH v1.2 Virus Removed successfully "},
        {"none.exe", {}, removed_unnamed},
    };
    // All cases start from this one image, so a single comparison at the end serves them all and
    // the files differ in their version text alone.
    const Bytes clean = dervane_test::synthetic(3);
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    std::vector<std::string> expected_screen = {""};
    for (const VersionCase& c : cases) {
        fixtures::InfectionShape shape;
        shape.fragment_sections = {0, 2};
        shape.texts = c.texts;
        const Bytes sick = dervane_test::infected(clean, shape);
        ASSERT_FALSE(sick.empty()) << c.name;
        testsupport::write_bytes(t / (std::string("tree/") + c.name), sick);
    }
    // A text across the end of fragment 0: its first half is the fragment's
    // last bytes, its second half the first bytes of section 1's raw data,
    // which the cleaning leaves as they are.
    Bytes across_cleaned = clean;
    {
        fixtures::InfectionShape shape;
        shape.fragment_sections = {0, 2};
        // The layout is asked for because the text has to be placed by hand, at file offsets known
        // only once the image is infected.
        fixtures::InfectionResult layout;
        Bytes sick = dervane_test::infected(clean, shape, &layout);
        ASSERT_FALSE(sick.empty());
        const auto end = static_cast<std::ptrdiff_t>(layout.fragment_begin[0] + layout.fragment_size[0]);
        // Starting 4 bytes before the end puts "CIH " inside the fragment and "v1.3" behind it.
        std::copy_n("CIH v1.3", 8, sick.begin() + end - 4);
        // The expected image takes over the "v1.3" behind the fragment, which cleaning does not
        // restore. The other bytes must match the clean image.
        std::copy_n(sick.begin() + end, 4, across_cleaned.begin() + end);
        testsupport::write_bytes(t / "tree/zacross.exe", sick);
    }
    // The option is in lower case here and in capitals in other tests; both must work.
    const testsupport::RunResult r = clean_tree(t, {"tree", "/autoclean"});
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = shown_in_tree(c.name);
        EXPECT_EQ(dervane_test::file_line(r.out, shown), shown + " " + c.message);
        EXPECT_TRUE(testsupport::read_bytes(t / (std::string("tree/") + c.name)) == clean);
    }
    // A version text that is half outside the fragment must not be recognised, hence the message
    // without a version.
    EXPECT_EQ(dervane_test::file_line(r.out, "tree/zacross.exe"), "tree/zacross.exe " + removed_unnamed);
    EXPECT_TRUE(testsupport::read_bytes(t / "tree/zacross.exe") == across_cleaned);
}

// ---- the prompt ------------------------------------------------------------------------------

TEST(Prompt, NDeclinesEveryOtherKeyCleansAndTheFoundMessageGoesAfterTheFirstCleaning) {
    // Seven identical infected files are used, so the answers and what went before are the sole
    // cause of differences in their lines. The names sort in the order in which the answers are
    // given.
    const Bytes clean = dervane_test::synthetic(3);
    fixtures::InfectionShape shape;
    shape.fragment_sections = {1};
    const Bytes sick = dervane_test::infected(clean, shape);
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    const char* names[] = {"f1.exe", "f2.exe", "f3.exe", "f4.exe", "f5.exe", "f6.exe", "f7.exe"};
    for (const char* n : names) testsupport::write_bytes(t / (std::string("tree/") + n), sick);
    // Answers in file order: n, N, y, Y, Enter, q, and then no key at all (end of input).
    const testsupport::RunResult r = clean_tree(t, {"tree", "/PROMPT"}, "xnNyY\rq");
    EXPECT_EQ(r.status, 1);
    // On the terminal the prompt's line end is "\r\n"; file_line has already turned it into "\n".
    const std::string ask = "\n   Disinfect ( Y/N )?";
    // f3 is the first file cleaned, but its found message was printed before its answer was read.
    // From f4 on the message is gone, and the prompt follows the name directly.
    const std::map<std::string, std::string> lines = {
        {"f1.exe", found + ask + "n"},
        {"f2.exe", found + ask + "N"},
        {"f3.exe", found + ask + "y" + removed_unnamed},
        {"f4.exe", ask + "Y" + removed_unnamed},
        {"f5.exe", ask + removed_unnamed},  // Enter is not echoed
        {"f6.exe", ask + "q" + removed_unnamed},
        {"f7.exe", ask},  // end of input counts as N
    };
    for (const auto& [name, said] : lines) {
        SCOPED_TRACE(name);
        const std::string shown = shown_in_tree(name);
        EXPECT_EQ(dervane_test::file_line(r.out, shown), shown + " " + said);
        // The expected bytes follow from the expected line: where it says removed the file must
        // equal clean, otherwise it must still be infected.
        const bool cleaned = said.find(removed_unnamed) != std::string::npos;
        EXPECT_TRUE(testsupport::read_bytes(t / ("tree/" + name)) == (cleaned ? clean : sick));
    }
    const dervane_test::Totals totals = dervane_test::totals(r.out);
    EXPECT_EQ(totals.infected, 7u);
    // f3 to f6 were cleaned: y, Y, Enter and q.
    EXPECT_EQ(totals.cleaned, 4u);
}

TEST(Prompt, TheCleanedLineOnlyOnceAFileWasCleaned) {
    // An empty cleaned means that the line is not printed, which differs from a line that says 0.
    // Prompting prints it after a first cleaning, while /AUTOCLEAN prints it even when nothing was
    // infected.
    struct LineCase {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::optional<std::uint64_t> cleaned;
    } cases[] = {
        {"/PROMPT, every answer N", {"tree", "/prompt"}, "xnn", std::nullopt},
        {"/PROMPT, one answer Y", {"tree", "/prompt"}, "xny", 1},
        {"/AUTOCLEAN over a tree without an infected file", {"tree/clean", "/autoclean"}, "x", 0},
        {"a path alone", {"tree"}, "x", std::nullopt},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir t;
        testsupport::make_dirs(t / "tree/clean");
        fixtures::InfectionShape shape;
        // Two infected files match the two answers after the first key. c.exe is clean and takes
        // no key, and the case that names tree/clean leaves a.exe and b.exe out of the walk.
        const Bytes sick = dervane_test::infected(dervane_test::synthetic(2), shape);
        testsupport::write_bytes(t / "tree/a.exe", sick);
        testsupport::write_bytes(t / "tree/b.exe", sick);
        testsupport::write_bytes(t / "tree/clean/c.exe", dervane_test::synthetic(2));
        const dervane_test::Totals totals = dervane_test::totals(clean_tree(t, c.args, c.input).out);
        // Needed before the comparison: Totals that were not found have an empty cleaned too, and
        // would pass the cases that expect none.
        ASSERT_TRUE(totals.found);
        EXPECT_EQ(totals.cleaned, c.cleaned);
    }
}

TEST(Prompt, BothQuestionsYesShowsThePromptWithoutTheFoundMessage) {
    std::string why;
    // The run has no path argument and the walk starts at "/". The private root makes the
    // temporary directory that "/", so without it the test must not run.
    if (!testsupport::private_root_available(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    testsupport::TempDir t;
    const Bytes clean = dervane_test::synthetic(3);
    const Bytes sick = dervane_test::infected(clean, fixtures::InfectionShape{});
    testsupport::write_bytes(t / "a.exe", sick);
    dervane_test::Run run;
    run.root = t.path();
    // Five keys: x to start, y to the three questions, and a last y that answers the prompt for
    // a.exe.
    run.input = "xyyy" "y";  // scan, clean, ask; then the prompt
    const testsupport::RunResult r = dervane_test::run_dervane(run);
    ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
    // The prompt follows the name and its blank directly, although no file has been cleaned yet.
    // With /PROMPT the found message would stand between them.
    EXPECT_EQ(dervane_test::file_line(r.out, "/a.exe"), "/a.exe \n   Disinfect ( Y/N )?y" + removed_unnamed);
    EXPECT_TRUE(testsupport::read_bytes(t / "a.exe") == clean);
}

// ---- cleanings that cannot be finished ----------------------------------------------------------

struct Broken {
    const char* name;
    const char* what;
    // Decides both the line expected for the file and whether it adds to the infected total.
    bool counted_infected;  // the entry code was tested and matched
};

// An image without sections whose entry code stands below its PE headers
// (at 0x80), cut or padded to size bytes. It has no section table to read:
// one that ends where the optional header's fields end is as whole as one
// that reaches the table's place. No section 0 ends the header piece, so
// none can be cleaned.
Bytes without_sections(std::uint32_t size) {
    fixtures::ImageShape shape;
    shape.sections.clear();
    // The entry point is also the file offset here, as the code lies in the headers. There are
    // 0x40 bytes from it to the PE headers at 0x80, which the entry code must not exceed.
    shape.address_of_entry_point = 0x40;
    shape.total_size = size;
    Bytes image = fixtures::build_image(shape);
    cih::EntrySequence code;
    // The entry code is unmasked just for the copy into the image, and the local buffer is wiped
    // straight after.
    cih::unmask_entry_sequence(0, code);
    std::copy(code.begin(), code.end(), image.begin() + 0x40);
    cih::wipe_sequence(code);
    return image;
}

// Each file of the failure tree, and how it is broken.
std::vector<std::pair<Broken, Bytes>> broken_files() {
    std::vector<std::pair<Broken, Bytes>> out;
    const Bytes clean3 = dervane_test::synthetic(3);
    // Throws instead of using ASSERT_FALSE, since a fatal gtest assertion can stand only in a
    // function that returns void. An empty image would otherwise be written to below.
    auto infect = [](const Bytes& clean, std::vector<unsigned> fragments, fixtures::InfectionResult* layout) {
        fixtures::InfectionShape shape;
        shape.fragment_sections = std::move(fragments);
        Bytes image = dervane_test::infected(clean, shape, layout);
        if (image.empty()) throw std::runtime_error("the fixture cannot be infected");
        return image;
    };
    fixtures::InfectionResult l;
    {
        Bytes img = infect(dervane_test::synthetic(20), {0}, &l);
        // The count is raised to 21 while the table still holds 20 headers. The 4 skips the PE
        // signature to reach the file header.
        pe::put_u16(img.data() + l.pe_offset + 4 + pe::fh_number_of_sections, 21);
        out.push_back({{"s21.exe", "21 sections", false}, img});
    }
    {
        Bytes img = infect(clean3, {0}, &l);
        // The optional header begins 24 bytes after the signature's start, so the file keeps 60
        // bytes of it.
        img.resize(l.pe_offset + 24 + 60);
        out.push_back({{"shortopt.exe", "a file that ends inside the optional header", false}, img});
    }
    {
        Bytes img = infect(clean3, {0}, &l);
        // At 40 bytes a header, the 100 bytes left of the table are two whole section headers and
        // half of the third.
        img.resize(l.pe_offset + 248 + 100);
        out.push_back({{"shorttab.exe", "a file that ends inside the section table", false}, img});
    }
    // The signature (4), file header (20) and PE32 optional header (224) make 248. l still
    // describes an infected clean3 here, and the blocks that use table start from clean3 too.
    const std::size_t table = l.pe_offset + 248;
    {
        Bytes img = infect(clean3, {}, &l);
        // The header piece runs from the virus entry to the raw data of section 0. Moving that
        // start to the entry itself leaves a length of 0.
        pe::put_u32(img.data() + table + pe::sh_pointer_to_raw_data, l.virus_entry);
        out.push_back({{"piece0.exe", "a header piece of length 0", true}, img});
    }
    {
        Bytes img = infect(clean3, {0, 2}, &l);
        const std::size_t s2 = table + 2 * pe::section_header_size;
        const auto va = static_cast<std::uint16_t>(pe::get_u32(img.data() + s2 + pe::sh_virtual_address));
        // Replaces just the low 16 bits of the stored address, so its upper half stays. With
        // section 2 at 0x3000 they would become 0x3300.
        pe::put_u16(img.data() + l.virus_entry - 16, static_cast<std::uint16_t>(va + 0x300));
        out.push_back({{"leaves.exe", "a fragment that would leave its section", true}, img});
    }
    {
        Bytes img = infect(clean3, {0}, &l);
        // Stores 0x3FF000. Taking an ImageBase of 0x400000 from it wraps round in 32 bits to
        // 0xFFFFF000, which cannot be an entry point of the program.
        pe::put_u32(img.data() + l.virus_entry + 94, 0x400000 - 0x1000);
        out.push_back({{"wrapped.exe", "a saved entry point below ImageBase", true}, img});
    }
    constexpr std::uint32_t fields_end = 0x80 + pe::optional_header_offset + pe::optional_header_fields_size;
    // The entry code is in place, so this file and the next count as infected. They differ in
    // length alone and must be refused alike.
    out.push_back({{"nosect.exe", "no sections, the file ends with the optional header's fields", true},
                   without_sections(fields_end)});
    out.push_back({{"nosect_padded.exe", "no sections, the file ends where the table would begin", true},
                   without_sections(0x80 + pe::section_table_offset)});
    return out;
}

TEST(FailedCleaning, EachLeavesTheFileAsItWasAndSaysSo) {
    testsupport::TempDir t;
    testsupport::make_dirs(t / "tree");
    const auto files = broken_files();
    for (const auto& [b, bytes] : files) {
        ASSERT_FALSE(bytes.empty()) << b.what;
        testsupport::write_bytes(t / (std::string("tree/") + b.name), bytes);
    }
    const testsupport::RunResult r = clean_tree(t, {"tree", "/AUTOCLEAN"});
    std::uint64_t infected = 0;
    for (const auto& [b, bytes] : files) {
        SCOPED_TRACE(b.what);
        const std::string shown = shown_in_tree(b.name);
        // A file that does not count as infected has its name and a blank and nothing more. The
        // terminal output keeps such names even when the next one overwrites them.
        EXPECT_EQ(dervane_test::file_line(r.out, shown), shown + " " + (b.counted_infected ? not_removed : ""));
        EXPECT_TRUE(testsupport::read_bytes(t / (std::string("tree/") + b.name)) == bytes) << "the file was changed";
        infected += b.counted_infected ? 1 : 0;
    }
    const dervane_test::Totals totals = dervane_test::totals(r.out);
    // Files that could not be read as programs count as scanned too: 8 scanned and 5 infected.
    EXPECT_EQ(totals.scanned, files.size());
    EXPECT_EQ(totals.infected, infected);
    // /AUTOCLEAN prints the cleaned line even for 0, so a missing line is a failure.
    EXPECT_EQ(totals.cleaned, 0u);
}

// ---- faults through the seam ----------------------------------------------------------------------

struct SeamTree {
    testsupport::TempDir t;
    Bytes clean, sick;
    // Built from t, so it must be declared after it: members are initialised in the order of their
    // declaration.
    std::string file = t / "tree/sick.exe";
    SeamTree() {
        clean = dervane_test::host("sections");
        // Without the mingw host a synthetic image stands in. It needs five sections because the
        // fragments chosen for it reach section 4.
        if (clean.empty()) clean = dervane_test::synthetic(5);
        fixtures::InfectionShape shape;
        // The size tells the real program from the small synthetic image, and each gets three
        // fragments in sections of its own.
        shape.fragment_sections = clean.size() > 0x4000 ? std::vector<unsigned>{1, 3, 4} : std::vector<unsigned>{0, 2, 4};
        // Left empty when the shape does not fit. A constructor cannot use a fatal assertion, so
        // the tests check sick themselves.
        sick = dervane_test::infected(clean, shape);
        testsupport::make_dirs(t / "tree");
    }
    // A run of the seam build; the call counts, the output.
    std::map<std::string, std::uint64_t> run(const std::vector<std::string>& args, const std::string& plan,
                                             testsupport::RunResult& result) {
        // Puts the infected file back first, so a run does not depend on what the one before it
        // did to the file.
        testsupport::write_bytes(file, sick);
        dervane_test::Run r;
        r.args = args;
        r.cwd = t.path();
        r.seam = true;
        r.env = {{"FAULT_COUNTS", t / "counts"}};
        // Without a plan the calls are counted and none of them fails.
        if (!plan.empty()) r.env.emplace_back("FAULT_PLAN", plan);
        result = dervane_test::run_dervane(r);
        return read_counts(t / "counts");
    }
};

TEST(FailedCleaning, AFaultAtEveryReadWriteAndSyncOfACleaningLeavesTheFileAsItWas) {
    SeamTree tree;
    ASSERT_FALSE(tree.sick.empty());
    testsupport::RunResult r;
    // The calls that detection alone makes, and those of the whole cleaning.
    auto detecting = tree.run({"tree"}, "", r);
    auto cleaning = tree.run({"tree", "/AUTOCLEAN"}, "", r);
    // The counts bound the loops below, and they are useful only if this run really went through a
    // whole cleaning.
    ASSERT_TRUE(testsupport::read_bytes(tree.file) == tree.clean) << "the run without a fault does not clean";
    ASSERT_GT(cleaning["write"], 0u);
    unsigned runs = 0;
    for (const std::string op : {"read", "write", "sync"}) {
        // Calls are numbered from 1, and the first detecting[op] of them belong to the
        // examination. If detection makes 3 reads and the whole run 9, k goes from 4 to 9. An
        // operation missing from the counts reads as 0.
        for (std::uint64_t k = detecting[op] + 1; k <= cleaning[op]; ++k) {
            for (const char* mode : {"fail", "short"}) {
                // A sync moves no bytes that could fall short, so it can just fail.
                if (op == "sync" && std::string(mode) == "short") continue;
                // For example "write:2:short" cuts short the second write of the run.
                const std::string plan = op + ":" + std::to_string(k) + ":" + mode;
                SCOPED_TRACE(plan);
                tree.run({"tree", "/AUTOCLEAN"}, plan, r);
                ++runs;
                EXPECT_TRUE(testsupport::read_bytes(tree.file) == tree.sick) << "not the infected file as it was";
                EXPECT_EQ(dervane_test::file_line(r.out, "tree/sick.exe"), "tree/sick.exe " + not_removed);
                const dervane_test::Totals totals = dervane_test::totals(r.out);
                // The fault comes after detection, so the file still counts as infected while
                // cleaned stays 0.
                EXPECT_EQ(totals.infected, 1u);
                EXPECT_EQ(totals.cleaned, 0u);
            }
        }
    }
    // Guards against loops that ran too few times to test anything, as when both counts are equal.
    EXPECT_GT(runs, 4u) << "the cleaning made fewer calls than expected";
}

TEST(FailedCleaning, AnOpenForWritingThatFailsStillExaminesTheFile) {
    SeamTree tree;
    // SeamTree::run rewrites sick.exe alone, so this file is written once here. Its name sorts
    // first, on which the number of the failing open depends.
    testsupport::write_bytes(tree.t / "tree/clean.exe", tree.clean);
    testsupport::RunResult r;
    // The first open looks at the typed path; clean.exe comes next and is only
    // opened for reading (the second); sick.exe is opened for reading (the
    // third), then, found infected, for writing (the fourth).
    {
        tree.run({"tree", "/AUTOCLEAN"}, "open:4:fail", r);
        EXPECT_EQ(dervane_test::file_line(r.out, "tree/sick.exe"), "tree/sick.exe " + not_removed);
        EXPECT_TRUE(testsupport::read_bytes(tree.file) == tree.sick);
        const dervane_test::Totals totals = dervane_test::totals(r.out);
        // Both files count as scanned: the failed open stops the cleaning and not the walk.
        EXPECT_EQ(totals.scanned, 2u);
        EXPECT_EQ(totals.infected, 1u);
        EXPECT_EQ(totals.cleaned, 0u);
    }
}

// Where even writing the old bytes back fails, the file may differ from what
// it was: a line of its own says so, after the refusal, and nothing else does
// where the put-back worked.
TEST(FailedCleaning, APutBackThatFailsTooIsSaidOnALineOfItsOwn) {
    SeamTree tree;
    ASSERT_FALSE(tree.sick.empty());
    testsupport::RunResult r;
    const std::string corrupted = "Write error: the file may have been corrupted";
    // The sync after the fragments fails: each fragment written is put back,
    // and nothing is said beyond the refusal.
    auto counts = tree.run({"tree", "/AUTOCLEAN"}, "sync:1:fail", r);
    ASSERT_TRUE(testsupport::read_bytes(tree.file) == tree.sick);
    EXPECT_EQ(r.out.find(corrupted), std::string::npos) << r.out;
    // With nothing written there would be no put-back to disturb. At least one write forward and
    // one back are needed.
    ASSERT_GE(counts["write"], 2u);
    // The same, with every write of the put-back failing too.
    const std::string plan = "sync:1:fail,write:" + std::to_string(counts["write"] / 2 + 1) + ":fail:repeat";
    SCOPED_TRACE(plan);
    tree.run({"tree", "/AUTOCLEAN"}, plan, r);
    // The file must differ from the infected one here; otherwise the put-back got through and the
    // message would be tested without its cause.
    EXPECT_FALSE(testsupport::read_bytes(tree.file) == tree.sick) << "the put-back was not kept from the file";
    // The warning stands on a line that begins with three blanks, which file_line joins to the
    // file's own line.
    EXPECT_NE(dervane_test::file_line(r.out, "tree/sick.exe").find(not_removed + "\n   " + corrupted), std::string::npos)
        << r.out;
    const dervane_test::Totals totals = dervane_test::totals(r.out);
    EXPECT_EQ(totals.infected, 1u);
    EXPECT_EQ(totals.cleaned, 0u);
}

// ---- what a cleaning run changes ------------------------------------------------------------------

// A cleaning run changes the mode of a file only once it knows the file is
// infected and is to clean it: a clean read-only program keeps its mode and
// even its change time, with one job as with workers, and so does an infected
// one the user declines; the infected read-only one cleaned is read-only
// again, its times put back.
TEST(CleaningRun, OnlyAnInfectedFileToBeCleanedHasItsModeChanged) {
    struct Case {
        const char* jobs;
        const char* option;
        const char* keys;
        bool cleaned;
    };
    // Each option runs with one job and with four. The keys are x to start and, when prompting, n
    // for the one infected file.
    for (const Case& c : {Case{"--jobs=1", "/AUTOCLEAN", "x", true}, Case{"--jobs=4", "/AUTOCLEAN", "x", true},
                          Case{"--jobs=1", "/PROMPT", "xn", false}, Case{"--jobs=4", "/PROMPT", "xn", false}}) {
        SCOPED_TRACE(std::string(c.jobs) + " " + c.option);
        SeamTree tree;
        ASSERT_FALSE(tree.sick.empty());
        const std::string clean = tree.t / "tree/clean.exe";
        testsupport::write_bytes(tree.file, tree.sick, 0444);
        testsupport::write_bytes(clean, tree.clean, 0444);
        std::map<std::string, testsupport::FileState> before;
        for (const std::string& p : {clean, tree.file}) {
            // Old times make a changed time stand out from the time of the test. The state is
            // recorded afterwards, because setting times moves the change time.
            testsupport::set_old_times(p);
            before[p] = testsupport::file_state(p);
        }
        // Uses the normal build through clean_tree. SeamTree::run would write the infected file
        // again and spoil the recorded state.
        const testsupport::RunResult r = clean_tree(tree.t, {c.jobs, "tree", c.option}, c.keys);
        EXPECT_TRUE(testsupport::file_state(clean) == before[clean]) << "the clean file was touched";
        const testsupport::FileState sick_after = testsupport::file_state(tree.file);
        if (c.cleaned) {
            EXPECT_EQ(dervane_test::file_line(r.out, "tree/sick.exe"), "tree/sick.exe " + removed_unnamed) << r.out;
            EXPECT_TRUE(sick_after.bytes == tree.clean) << "the infected file was not cleaned";
            EXPECT_EQ(sick_after.mode, before[tree.file].mode);
            // Mode and times are compared one by one, without the change time: the system moves
            // that on a write or a change of mode, and a program cannot set it back.
            EXPECT_TRUE(testsupport::same_times(sick_after, before[tree.file]));
        } else {
            // Shows that the file was found and the question reached. An unexamined file would
            // also be unchanged and would pass the next check.
            EXPECT_EQ(dervane_test::totals(r.out).infected, 1u) << r.out;
            EXPECT_TRUE(sick_after == before[tree.file]) << "the declined file was touched";
        }
    }
}

// ---- detecting runs ----------------------------------------------------------------------------------

TEST(Detecting, ChangesNothingOnDiskNotEvenTheChangeTime) {
    SeamTree tree;
    testsupport::make_dirs(tree.t / "tree/ro");
    testsupport::write_bytes(tree.file, tree.sick, 0644);
    // The read-only files lie in a directory of their own, one infected and one clean, so both
    // outcomes are covered for files that cleaning would have to make writable.
    testsupport::write_bytes(tree.t / "tree/ro/sick.exe", tree.sick, 0444);
    testsupport::write_bytes(tree.t / "tree/ro/clean.exe", tree.clean, 0400);
    std::vector<std::string> paths = {tree.file, tree.t / "tree/ro/sick.exe", tree.t / "tree/ro/clean.exe"};
    std::map<std::string, testsupport::FileState> before;
    for (const std::string& p : paths) {
        testsupport::set_old_times(p);
        before[p] = testsupport::file_state(p);
    }
    const testsupport::RunResult r = clean_tree(tree.t, {"tree"});
    EXPECT_EQ(dervane_test::file_line(r.out, "tree/sick.exe"), "tree/sick.exe " + found);
    // Both infected files must be found; a walk that skipped them would leave them unchanged as
    // well.
    EXPECT_EQ(dervane_test::totals(r.out).infected, 2u);
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        const testsupport::FileState after = testsupport::file_state(p);
        EXPECT_TRUE(after.bytes == before[p].bytes);
        EXPECT_EQ(after.mode, before[p].mode);
        EXPECT_TRUE(testsupport::same_times(after, before[p]));
        // The strictest of the checks: even a write or a change of mode that was undone afterwards
        // moves the change time.
        EXPECT_TRUE(testsupport::same_ctime(after, before[p]));
    }
}

}  // namespace
