// Quarnel and Dervane over one tree of programs put into every image and
// archive format: each run a user would type finds exactly the infected
// programs the rules select, names them CONTAINER!/path in the walk's order,
// says the cleaning runs cleaned them where a raw image lets its files be
// written in place and could not clean them elsewhere, and otherwise leaves
// the container's bytes, mode and times as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers_support.h"
#include "support/temp_files.h"

namespace {

using containers::Format;
using containers::Planted;

// One command line. In words, "@" is the container as typed (for a tree that
// lies in a container inside it, the path to that inner one), "@/X" is X in
// the last tree of it, "#" the container file itself.
struct RunCase {
    const char* label;
    bool dervane;
    std::vector<std::string> words;
    bool recursive = true;
    bool all_files = false;
    bool cleaning = false;
    bool sub_only = false;   // only the files below containers::sub_dir, of the last tree
    bool finds = true;       // false: the tree is not entered (a nested one without -i)
};

const std::vector<RunCase>& runs() {
    static const std::vector<RunCase> all = {
        {"quarnel -s -a", false, {"-s", "-a", "@"}, true, true},
        {"quarnel -s", false, {"-s", "@"}, true, false},
        {"quarnel top only", false, {"@"}, false, false},
        {"quarnel -s -a -c", false, {"-s", "-a", "-c", "@"}, true, true, true},
        {"quarnel -s SUB", false, {"-s", "@/SUB"}, true, false, false, true},
        {"dervane", true, {"@"}},
        {"dervane SUB/*.EXE", true, {"@/SUB/*.EXE"}, true, false, false, true},
        {"dervane /AUTOCLEAN", true, {"@", "/AUTOCLEAN"}, true, false, true},
    };
    return all;
}

// The extra runs for a tree inside a container inside the one typed.
const std::vector<RunCase>& nested_runs() {
    static const std::vector<RunCase> all = {
        {"quarnel -s -a -i outer", false, {"-s", "-a", "-i", "#"}, true, true},
        {"quarnel -s -a outer", false, {"-s", "-a", "#"}, true, true, false, false, false},
    };
    return all;
}

std::string typed_tree(const Format& f) {
    if (!f.nested) return f.file;
    const std::string& root = f.roots.front();
    return f.file + root.substr(0, root.size() - 1);
}

std::vector<std::string> words_for(const RunCase& run, const Format& f) {
    std::vector<std::string> out;
    for (const std::string& w : run.words) {
        if (w == "@") out.push_back(typed_tree(f));
        else if (w == "#") out.push_back(f.file);
        else if (w.rfind("@/", 0) == 0) out.push_back(f.file + f.roots.back() + w.substr(1));
        else out.push_back(w);
    }
    return out;
}

// Whether the run tests the planted file: the walk reaches it and selects it.
bool tested(const RunCase& run, const Format& f, const Planted& p) {
    const std::string sub = std::string(containers::sub_dir) + "/";
    if (run.sub_only && p.path.rfind(sub, 0) != 0) return false;
    if (!run.recursive && p.path.find('/') != std::string::npos) return false;
    if (!run.all_files && !containers::exe_name(p.path)) return false;
    if (f.hidden_bits && p.in_hidden_dir) return false;  // neither program enters a hidden folder
    if (f.hidden_bits && p.hidden && !run.dervane) return false;  // Quarnel never tests a hidden file
    return true;
}

struct Expected {
    std::vector<std::string> infected;  // in the walk's order
    unsigned long long tested = 0;
};

Expected expected(const RunCase& run, const Format& f) {
    Expected e;
    if (!run.finds) return e;
    const std::vector<std::string> roots = run.sub_only ? std::vector<std::string>{f.roots.back()} : f.roots;
    for (const std::string& root : roots)
        for (const Planted& p : containers::planted()) {
            if (!tested(run, f, p)) continue;
            ++e.tested;
            if (p.infected) e.infected.push_back(f.file + root + "/" + p.path);
        }
    return e;
}

std::string closing(unsigned long long processed, unsigned long long infected, unsigned long long cleaned) {
    return "\n" + std::to_string(processed) + " file(s) processed.\n" + std::to_string(infected) +
           " file(s) infected.\n" + std::to_string(cleaned) + " file(s) cleaned.\n";
}

bool cleans(const RunCase& run, const Format& f) { return run.cleaning && f.cleaned_in_place; }

void check_quarnel(const RunCase& run, const Format& f, const testsupport::RunResult& r) {
    const Expected e = expected(run, f);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ctest_support::quarnel_infected(r.out), e.infected) << r.out;
    EXPECT_EQ(ctest_support::quarnel_not_cleaned(r.out),
              run.cleaning && !cleans(run, f) ? e.infected : std::vector<std::string>{});
    // A nested tree not entered leaves its container to be tested as a file.
    if (run.finds) {
        const std::string tail = closing(e.tested, e.infected.size(), cleans(run, f) ? e.infected.size() : 0);
        EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
            << "want the closing lines" << tail << "\nin\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Cannot"), std::string::npos) << r.out;
}

void check_dervane(const RunCase& run, const Format& f, const testsupport::RunResult& r) {
    const Expected e = expected(run, f);
    EXPECT_EQ(r.status, 1) << r.err;
    // A removal takes the place of the finding on the file's row.
    EXPECT_EQ(ctest_support::dervane_infected(r.out), cleans(run, f) ? std::vector<std::string>{} : e.infected)
        << r.out;
    EXPECT_EQ(ctest_support::dervane_removed(r.out), cleans(run, f) ? e.infected : std::vector<std::string>{});
    EXPECT_EQ(ctest_support::dervane_not_removed(r.out),
              run.cleaning && !cleans(run, f) ? e.infected : std::vector<std::string>{});
    const dervane_test::Totals totals = dervane_test::totals(r.out);
    EXPECT_TRUE(totals.found) << r.out;
    EXPECT_EQ(totals.scanned, e.tested);
    EXPECT_EQ(totals.infected, e.infected.size());
    if (run.cleaning) {
        EXPECT_EQ(totals.cleaned.value_or(99), cleans(run, f) ? e.infected.size() : 0u);
    }
}

class Formats : public ::testing::TestWithParam<Format> {};

TEST_P(Formats, EachRunFindsThePlantedProgramsByTheirNamesAndWritesOnlyWhereItCleans) {
    const Format& f = GetParam();
    testsupport::TempDir t;
    containers::write_tree(t / "tree");
    testsupport::make_dirs(t / "here");
    const std::string why = containers::make_container(f, t / "tree", t / "here");
    if (!why.empty()) GTEST_SKIP() << why;

    std::vector<RunCase> all = runs();
    if (f.nested) all.insert(all.end(), nested_runs().begin(), nested_runs().end());
    // The copy reads the image: its times are set back after.
    containers::shell(t.path(), "cp -p here/" + f.file + " pristine && touch -r pristine here/" + f.file);
    const auto before = ctest_support::states(t / "here");
    for (const RunCase& run : all) {
        SCOPED_TRACE(run.label);
        const std::vector<std::string> words = words_for(run, f);
        const testsupport::RunResult r =
            run.dervane ? ctest_support::dervane(words, t / "here") : ctest_support::quarnel(words, t / "here");
        ASSERT_TRUE(ctest_support::ended_normally(r)) << r.status << r.setup_error << r.err;
        if (run.dervane) check_dervane(run, f, r);
        else check_quarnel(run, f, r);
        // A cleaning in place writes the image's bytes, never its mode;
        // the next run starts from the image as it was.
        const std::string written = f.file + ": bytes changed; " + f.file + ": mtime moved; ";
        EXPECT_EQ(ctest_support::changes(before, ctest_support::states(t / "here"), f.own_reader && !cleans(run, f)),
                  cleans(run, f) ? written : "");
        if (cleans(run, f)) containers::shell(t.path(), "cp -p pristine here/" + f.file);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, Formats, ::testing::ValuesIn(containers::formats()),
                         [](const ::testing::TestParamInfo<Format>& p) { return p.param.name; });

}  // namespace
