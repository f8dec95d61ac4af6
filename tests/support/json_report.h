// The programs' JSON lines as the tests read them: each line through jq, as
// one canonical text line that a test compares whole, or the exact bytes
// of the paths they name.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The JSON lines after the begin record (a first line that is no begin
// record gives the line "no begin record first"), each as "KEYS FIELDS": its
// keys in their order (but for the details of findings and cleanings: size,
// version, digests, ranges, fragments, attributes), then the path and
// outcome or error (a newline or tab in the path as "\n" or "\t"), or for the
// totals the values of totals_fields (blank-separated, e.g. "scanned
// infected") and the status. jq fails on any line that is not JSON: the
// lines are then one line that says so, with the text that jq was given.
std::vector<std::string> parsed_json_lines(const std::string& json_lines, const std::vector<std::string>& totals_fields);

// The report without its begin record (its arguments and start time differ
// from run to run): what two runs of the same walk must give alike. Text
// that does not begin with one is given as it is.
std::string without_begin_record(const std::string& json_lines);

// The bytes that base64 text stands for (as "path_b64" gives a path that is
// no UTF-8).
std::string from_base64(const std::string& text);
// The exact path of each line of the type ("infected", "error"), in order:
// the bytes of "path_b64" where the line has it, else "path". A line that is
// no JSON is passed over.
std::vector<std::string> exact_paths(const std::string& json_lines, const std::string& type);

}  // namespace testsupport
