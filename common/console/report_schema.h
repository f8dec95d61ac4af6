// The one report schema both programs write with --json: every record type,
// field name and value, in one place. docs/report-format.md describes each
// record with an example; a change here is a change there, and the schema
// number goes up when a field changes its meaning or goes away.
#pragma once

#include <string_view>

namespace report_schema {

inline constexpr int number = 1;

// The records, in the order a run writes them: "begin" first, "totals" last.
namespace type {
inline constexpr std::string_view begin = "begin";
inline constexpr std::string_view infected = "infected";
inline constexpr std::string_view cleaning = "cleaning";
inline constexpr std::string_view clean = "clean";      // --report=all
inline constexpr std::string_view skipped = "skipped";  // --report=all
inline constexpr std::string_view error = "error";
inline constexpr std::string_view totals = "totals";
}  // namespace type

namespace field {
inline constexpr std::string_view type = "type";
// begin
inline constexpr std::string_view program = "program";
inline constexpr std::string_view version = "version";  // also the virus version in "infected"
inline constexpr std::string_view schema = "schema";
inline constexpr std::string_view arguments = "arguments";
inline constexpr std::string_view started = "started";
// every record about a path
inline constexpr std::string_view path = "path";
inline constexpr std::string_view path_b64 = "path_b64";
inline constexpr std::string_view size = "size";
// cleaning
inline constexpr std::string_view outcome = "outcome";
inline constexpr std::string_view reason = "reason";
inline constexpr std::string_view sha256_before = "sha256_before";
inline constexpr std::string_view sha256_after = "sha256_after";
inline constexpr std::string_view written = "written";
inline constexpr std::string_view fragments_restored = "fragments_restored";
inline constexpr std::string_view attributes_restored = "attributes_restored";
inline constexpr std::string_view container = "container";  // and its fields:
inline constexpr std::string_view image = "image";
inline constexpr std::string_view inside = "inside";
inline constexpr std::string_view volume = "volume";
inline constexpr std::string_view record = "record";
inline constexpr std::string_view first_byte_offset = "first_byte_offset";
// cleaning into copies (--output-dir) and keeping the file first (--backup-dir)
inline constexpr std::string_view written_to = "written_to";
inline constexpr std::string_view written_to_b64 = "written_to_b64";
inline constexpr std::string_view backup = "backup";
inline constexpr std::string_view backup_b64 = "backup_b64";
// error and skipped
inline constexpr std::string_view error = "error";
inline constexpr std::string_view message = "message";
// totals
inline constexpr std::string_view scanned = "scanned";
inline constexpr std::string_view processed = "processed";  // the older name of "scanned", same value
inline constexpr std::string_view infected = "infected";
inline constexpr std::string_view cleaned = "cleaned";
inline constexpr std::string_view errors = "errors";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view interrupted = "interrupted";
}  // namespace field

// "outcome" of a cleaning record.
namespace outcome {
inline constexpr std::string_view cleaned = "cleaned";
inline constexpr std::string_view not_cleaned = "not_cleaned";  // the file is as it was
inline constexpr std::string_view write_error = "write_error";  // putting the old bytes back failed too
}  // namespace outcome

// "error" of an error record.
namespace error {
inline constexpr std::string_view no_such_path = "no_such_path";
inline constexpr std::string_view not_a_file = "not_a_file";
inline constexpr std::string_view cannot_read_list = "cannot_read_list";
inline constexpr std::string_view cannot_open = "cannot_open";
inline constexpr std::string_view cannot_read_directory = "cannot_read_directory";
inline constexpr std::string_view cannot_read = "cannot_read";
inline constexpr std::string_view nested_too_deep = "nested_too_deep";
inline constexpr std::string_view insufficient_memory = "insufficient_memory";
inline constexpr std::string_view write_error = "write_error";  // the report itself could not be written
}  // namespace error

// The "reason" of a skipped record (--report=all) is the "error" of the
// error record said for the same file just before it: cannot_open,
// cannot_read or nested_too_deep.

}  // namespace report_schema
