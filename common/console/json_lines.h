// Machine-readable reports: one JSON object a line (JSON Lines) on standard
// output, for scripts, in the one schema of report_schema.h (described with
// an example of each record in docs/report-format.md):
//   begin     first: the program, its version, the schema, the arguments, the start (UTC)
//   infected  a file found infected: its size, the virus version where known
//   cleaning  what a cleaning did: outcome, reason, the file's SHA-256 before
//             and after, the byte ranges written and left, ...
//   clean     (--report=all) a file examined and not infected
//   skipped   (--report=all) a file not examined, and why
//   error     a path, directory or file that could not be handled
//   totals    last, with the counts and the exit status (and the signal
//             that ended the run, if one did)
// A path is the name as UTF-8 text; where its bytes are not valid UTF-8,
// each byte that is not is shown as U+FFFD in "path" and the exact bytes are
// given in "path_b64" (base64), so that every name can be told back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_types.h"

namespace json_lines {

// The first record: program and version, the arguments after the program's
// name, and the time now.
void begin(std::string_view program, std::string_view version, int argc, char** argv);
// size: the file's length, left out when below 0 (it could not be had);
// version: the virus version where the program names it, else empty.
void infected(std::string_view path, std::int64_t size, std::string_view version = {});

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [offset, length]

struct Cleaning {
    std::string_view outcome;         // report_schema::outcome
    std::string reason;               // why not cleaned; empty when cleaned
    std::string sha256_before;        // hex; empty when the file could not be read whole
    std::string sha256_after;         // hex; empty likewise
    Ranges written;                   // the ranges written and left so
    int fragments_restored = -1;      // where the program restores fragments; -1: not given
    int attributes_restored = -1;     // 1 or 0 where the program puts them back; -1: not given
    dos::ImageAddress container;      // where the file lies in an image or archive; image "": on the host
    std::string written_to;           // --output-dir: the copy the cleaning was written to; "": none
    std::string backup;               // --backup-dir: where the file's bytes were kept first; "": none
};
void cleaning(std::string_view path, const Cleaning& cleaning);

void clean(std::string_view path, std::int64_t size);
void skipped(std::string_view path, std::string_view reason, std::string_view message);
void error(std::string_view path, std::string_view error, std::string_view message);

struct Totals {
    std::uint64_t scanned = 0;
    std::uint64_t infected = 0;
    std::uint64_t cleaned = 0;
    std::uint64_t errors = 0;
    int status = 0;
    std::string_view interrupted;  // the signal's name ("SIGINT") when one ended the run
};
void totals(const Totals& totals);

// The name a signal is reported by: "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", else "SIG" and its number.
std::string signal_name(int signal);
// The time as the begin record gives it: "YYYY-MM-DDTHH:MM:SSZ", UTC.
std::string utc_time(long long seconds_since_epoch);

// The line for an object, as written (for tests): path fields and the rest.
std::string path_fields_for_test(std::string_view path);

}  // namespace json_lines
