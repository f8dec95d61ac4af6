/*
 * Turns a JSON lines report into values that a test can compare, by two separate routes. One hands
 * the whole report to jq through run_program, with a filter built for the totals fields asked for,
 * and splits what jq prints into lines. The other parses each line in this process and takes out
 * the paths byte for byte, decoding base64 where a line carries it. Nothing is kept between calls.
 */
#include "support/json_report.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/process.h"

namespace testsupport {

namespace {

// Each totals field becomes a jq interpolation: {"scanned"} gives "\(.scanned) \(.status)". Field
// names go into the filter unquoted, so they must be plain jq keys. Newlines in paths are escaped
// because jq prints raw text, and one would otherwise split a record in two.
std::string canonical_filter(const std::vector<std::string>& totals_fields) {
    std::string totals;
    for (const std::string& field : totals_fields) totals += "\\(." + field + ") ";
    // The details a cleaning or finding carries beyond its path and outcome
    // (sizes, digests, ranges) are checked against the schema elsewhere.
    return "(keys_unsorted - [\"size\", \"version\", \"sha256_before\", \"sha256_after\", \"written\", "
           "\"fragments_restored\", \"attributes_restored\"] | join(\",\")) + \" \" + "
           "(if .type == \"begin\" then .program elif .type == \"totals\" then \"" + totals +
           "\\(.status)\" else (.path | gsub(\"\\n\"; \"\\\\n\") | gsub(\"\\t\"; \"\\\\t\")) + "
           "(if .outcome then \" \" + .outcome else \"\" end) + "
           "(if .error then \" \" + .error + \": \" + .message else \"\" end) end)";
}

}  // namespace

std::vector<std::string> parsed_json_lines(const std::string& json_lines, const std::vector<std::string>& totals_fields) {
    RunOptions options;
    // The begin record comes first, once; the lines after it are given.
    options.args = {"-n", "-r",
                    "[inputs] | (if length == 0 then [] elif .[0].type == \"begin\" then .[1:] "
                    "else [\"no begin record first\"] + . end) | .[] | if type == \"string\" then . else " +
                        canonical_filter(totals_fields) + " end"};
    // With -n, [inputs] gathers the report into one array, so the filter can look at the first
    // record; an empty report gives no lines.
    options.input = json_lines;
    const RunResult r = run_program("/usr/bin/jq", options);
    if (r.status != 0) return {"jq failed (" + r.err + ") on: " + json_lines};
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string without_begin_record(const std::string& json_lines) {
    // A comparison of text, not of JSON: the type must be the first key, written without blanks.
    if (json_lines.rfind("{\"type\":\"begin\"", 0) != 0) return json_lines;
    const std::size_t end = json_lines.find('\n');
    return end == std::string::npos ? std::string() : json_lines.substr(end + 1);
}

std::string from_base64(const std::string& text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t d = digits.find(c);
        if (d == std::string::npos) continue;  // "=" and anything else
        // Old high bits may pile up in value, since only the lowest ones are read. "TWE=" goes: T
        // and W make 12 bits, 1238, and 1238 >> 4 is 77, "M"; E brings the 4 left to 10, giving
        // 97, "a"; the last 2 bits are dropped.
        value = value << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

std::vector<std::string> exact_paths(const std::string& json_lines, const std::string& type) {
    std::vector<std::string> paths;
    std::istringstream in(json_lines);
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, bad JSON comes back as a discarded value, which the next line
        // passes over.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object() || object.value("type", "") != type) continue;
        paths.push_back(object.contains("path_b64") ? from_base64(object["path_b64"].get<std::string>())
                                                    : object.value("path", ""));
    }
    return paths;
}

}  // namespace testsupport
