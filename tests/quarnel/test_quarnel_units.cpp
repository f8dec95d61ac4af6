// Quarnel's pieces in-process: the masked detection patterns against the
// entry sequences, the cleaning planned and applied on an image in memory,
// and the ".EXE" test on the paths the walk builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pe/infection_layout.h"
#include "quarnel_support.h"
#include "scanner/cleaning.h"
#include "scanner/walk.h"
#include "scanner/headers.h"
#include "support/temp_files.h"

namespace {

// The patterns are the first 16 bytes of each entry sequence: equal bytes
// match, and a change of any one of the 16 bytes does not.
TEST(DetectionPattern, IsTheFirst16BytesOfEitherSequence) {
    for (std::size_t which = 0; which < cih::entry_sequence_count; ++which) {
        cih::EntrySequence seq;
        cih::unmask_entry_sequence(which, seq);
        std::uint8_t bytes[quarnel::pattern_size];
        std::copy(seq.begin(), seq.begin() + quarnel::pattern_size, bytes);
        cih::wipe_sequence(seq);
        EXPECT_TRUE(quarnel::entry_matches_pattern(bytes)) << "sequence " << which;
        for (std::size_t i = 0; i < quarnel::pattern_size; ++i) {
            for (const int flip : {0x01, 0x80, 0xFF}) {
                bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ flip);
                EXPECT_FALSE(quarnel::entry_matches_pattern(bytes)) << "sequence " << which << " byte " << i;
                bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ flip);
            }
        }
    }
}

// On an image in memory the plan reads the same values and applying it gives
// the same bytes as the cleaning of the file.
TEST(Planner, InMemoryPlanAndApply) {
    fixtures::InfectionResult layout;
    const fixtures::Bytes image = qtest::infected_image(1, &layout);
    quarnel::CleaningPlan plan;
    ASSERT_EQ(quarnel::plan_cleaning(image, plan), quarnel::PlanError::none);
    EXPECT_EQ(plan.virus_entry, layout.virus_entry);
    EXPECT_EQ(plan.wipe_end, 0x400u);
    EXPECT_EQ(plan.restored_entry_point, layout.original_entry_point);
    EXPECT_TRUE(std::equal(image.begin() + plan.virus_entry, image.begin() + plan.wipe_end, plan.old_bytes.begin()));
    fixtures::Bytes cleaned = image;
    quarnel::apply_cleaning(cleaned, plan);
    EXPECT_EQ(cleaned, qtest::quarnel_cleaned(image, layout));

    // Too short to hold the headers: an answer, not a read past the end.
    for (std::size_t n : {0u, 63u, 64u, 0x80u + 136u}) {
        EXPECT_EQ(quarnel::plan_cleaning(std::span(image.data(), n), plan), quarnel::PlanError::not_an_exe) << n;
    }
}

// A listing's entries stand right after the head, ahead of the directories
// still waiting from earlier listings; only they are tested. (Walking the
// waiting directories again for every listing made a wide tree quadratic.)
TEST(ListedFiles, OnlyTheEntriesOfTheLatestListingAreWalked) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "A.EXE", qtest::clean_image());
    testsupport::write_bytes(dir / "B.EXE", qtest::clean_image());
    quarnel::entry_node* head = quarnel::make_entry_node(0);
    ASSERT_NE(head, nullptr);
    // Listed just now: A.EXE and the directory SUB; waiting beyond them: B.EXE
    // (a file where only directories wait, so that a walk past the listing shows).
    quarnel::entry_node* a = quarnel::make_entry_node(dir / "A.EXE", false, {}, dos::attr_archive);
    quarnel::entry_node* sub = quarnel::make_entry_node(dir / "SUB", false, {}, dos::attr_directory);
    quarnel::entry_node* b = quarnel::make_entry_node(dir / "B.EXE", false, {}, dos::attr_archive);
    head->next = a;
    a->next = sub;
    sub->next = b;
    quarnel::ScanCounts counts;
    EXPECT_EQ(quarnel::scan_listed_files(counts, false, head, 2), 1u);
    EXPECT_EQ(head->next, sub);
    EXPECT_EQ(sub->next, b);
    quarnel::free_entry_list(head);
}

// A directory taken from the list that has since been swapped for a link is
// not entered through it; the same path as typed by the user is followed.
TEST(ListedFiles, ADirectoryThatBecameALinkIsNotEntered) {
    testsupport::TempDir dir;
    qtest::mkdir(dir / "REAL");
    testsupport::write_bytes(dir / "REAL/X.EXE", qtest::clean_image());
    ASSERT_EQ(::symlink("REAL", (dir / "WAS_A_DIR").c_str()), 0);
    for (const bool from_list : {true, false}) {
        quarnel::entry_node* head = quarnel::make_entry_node(0);
        ASSERT_NE(head, nullptr);
        std::string search_path = from_list ? dir / "WAS_A_DIR" : dir / "WAS_A_DIR/";
        quarnel::ScanCounts counts;
        EXPECT_EQ(quarnel::list_directory(counts, head, false, search_path, from_list), from_list ? 0 : 1) << search_path;
        quarnel::free_entry_list(head);
    }
}

struct ExtensionCase {
    std::string text;
    std::size_t first;
    bool exe;
};

class Extension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(Extension, OnlyExactlyDotExeInAnyCase) {
    EXPECT_EQ(quarnel::has_exe_extension(GetParam().text, GetParam().first), GetParam().exe) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Extension,
    ::testing::Values(ExtensionCase{.text = "A.EXE", .first = 0, .exe = true},
                      ExtensionCase{.text = "a.exe", .first = 0, .exe = true},
                      ExtensionCase{.text = "a.ExE", .first = 0, .exe = true},
                      ExtensionCase{.text = "A.EX", .first = 0, .exe = false},
                      ExtensionCase{.text = "A.EXEC", .first = 0, .exe = false},
                      ExtensionCase{.text = "A.EXE.BAK", .first = 0, .exe = false},
                      ExtensionCase{.text = "README", .first = 0, .exe = false},
                      ExtensionCase{.text = ".EXE", .first = 0, .exe = true},
                      ExtensionCase{.text = "DIR.EXE/README", .first = 1, .exe = false},
                      ExtensionCase{.text = "DIR.EXE\\README", .first = 1, .exe = false},
                      ExtensionCase{.text = "D/X.EXE", .first = 1, .exe = true},
                      // The first character of a whole path is never looked at.
                      ExtensionCase{.text = ".EXE", .first = 1, .exe = false},
                      ExtensionCase{.text = "", .first = 0, .exe = false}));

}  // namespace
