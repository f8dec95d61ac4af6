// What one listing of the walk searches for, from the text of the path alone:
// the pattern the find is given, where the names found go, and whether the
// path is listed, looked up by name or taken as a pattern.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "scanner/walk.h"

namespace {

using quarnel::SearchKind;
using quarnel::SearchPlan;

struct SearchCase {
    std::string path;
    bool listed_directory = false;
    SearchPlan plan;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << '"' << c.path << '"' << (c.listed_directory ? " from the list" : " as typed");
}

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, IsWorkedOutFromThePath) {
    const SearchPlan got = quarnel::plan_search(GetParam().path, GetParam().listed_directory);
    const SearchPlan& want = GetParam().plan;
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.pattern, want.pattern);
    EXPECT_EQ(got.base_length, want.base_length);
    EXPECT_EQ(got.add_separator, want.add_separator);
}

constexpr SearchKind listing = SearchKind::listing;
constexpr SearchKind by_name = SearchKind::by_name;
constexpr SearchKind by_pattern = SearchKind::by_pattern;

INSTANTIATE_TEST_SUITE_P(
    Table, Search,
    ::testing::Values(
        // A name is looked up as it stands; a directory found is listed then.
        SearchCase{.path = "T", .plan = {.kind = by_name, .pattern = "T", .base_length = 1}},
        SearchCase{.path = "T/A.EXE", .plan = {.kind = by_name, .pattern = "T/A.EXE", .base_length = 7}},
        // A wildcard before the last separator makes no pattern.
        SearchCase{.path = "T/*/A.EXE", .plan = {.kind = by_name, .pattern = "T/*/A.EXE", .base_length = 9}},
        SearchCase{.path = "T/...", .plan = {.kind = by_name, .pattern = "T/...", .base_length = 5}},
        // A directory the walk found: its entries, whatever its name holds.
        SearchCase{.path = "T",
                   .listed_directory = true,
                   .plan = {.kind = listing, .pattern = "T/*.*", .base_length = 1, .add_separator = true}},
        SearchCase{.path = "T/A*B",
                   .listed_directory = true,
                   .plan = {.kind = listing, .pattern = "T/A*B/*.*", .base_length = 5, .add_separator = true}},
        // "." and ".." are listed as the host resolves them.
        SearchCase{.path = ".", .plan = {.kind = listing, .pattern = "./*.*", .base_length = 1, .add_separator = true}},
        SearchCase{.path = "T/..",
                   .plan = {.kind = listing, .pattern = "T/../*.*", .base_length = 4, .add_separator = true}},
        // A path that ends in a separator is listed without another one.
        SearchCase{.path = "T/", .plan = {.kind = listing, .pattern = "T/*.*", .base_length = 2}},
        SearchCase{.path = "T\\", .plan = {.kind = listing, .pattern = "T\\*.*", .base_length = 2}},
        SearchCase{.path = "/", .plan = {.kind = listing, .pattern = "/*.*", .base_length = 1}},
        // A pattern: the names found take its place in the path.
        SearchCase{.path = "T/*.EXE", .plan = {.kind = by_pattern, .pattern = "T/*.EXE", .base_length = 2}},
        SearchCase{.path = "T/SUB\\A?C", .plan = {.kind = by_pattern, .pattern = "T/SUB\\A?C", .base_length = 6}},
        SearchCase{.path = "*", .plan = {.kind = by_pattern, .pattern = "*", .base_length = 0}},
        SearchCase{.path = "C:*.EXE", .plan = {.kind = by_pattern, .pattern = "C:*.EXE", .base_length = 2}}));

}  // namespace
