#include "support/json_report.h"

#include <sstream>

#include "support/process.h"

namespace testsupport {

namespace {

std::string canonical_filter(const std::vector<std::string>& totals_fields) {
    std::string totals;
    for (const std::string& field : totals_fields) totals += "\\(." + field + ") ";
    return "(keys_unsorted | join(\",\")) + \" \" + (if .type == \"totals\" then \"" + totals +
           "\\(.status)\" else (.path | gsub(\"\\n\"; \"\\\\n\") | gsub(\"\\t\"; \"\\\\t\")) + "
           "(if .outcome then \" \" + .outcome else \"\" end) + "
           "(if .error then \" \" + .error + \": \" + .message else \"\" end) end)";
}

}  // namespace

std::vector<std::string> parsed_json_lines(const std::string& json_lines, const std::vector<std::string>& totals_fields) {
    RunOptions options;
    options.args = {"-r", canonical_filter(totals_fields)};
    options.input = json_lines;
    const RunResult r = run_program("/usr/bin/jq", options);
    if (r.status != 0) return {"jq failed (" + r.err + ") on: " + json_lines};
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
