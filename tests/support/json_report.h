// The programs' JSON lines as the tests read them: each line through jq, as
// one canonical text line that a test compares whole.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Each JSON line as "KEYS FIELDS": its keys in their order, then the path and
// outcome or error (a newline or tab in the path as "\n" or "\t"), or for the
// totals the values of totals_fields (blank-separated, e.g. "scanned
// infected") and the status. jq fails on any line that is not JSON: the
// lines are then one line that says so, with the text that jq was given.
std::vector<std::string> parsed_json_lines(const std::string& json_lines, const std::vector<std::string>& totals_fields);

}  // namespace testsupport
