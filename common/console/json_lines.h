// Machine-readable reports: one JSON object a line (JSON Lines) on standard
// output, for scripts. Every object has a "type":
//   {"type":"infected","path":P}                       a file found infected
//   {"type":"cleaning","path":P,"outcome":O[,"reason":R]}
//       O "cleaned", "not_cleaned" (the file is as it was) or "write_error"
//       (putting the old bytes back failed too: the file may be damaged)
//   {"type":"error","path":P,"error":E,"message":M}    a path or directory that could not be handled
//   {"type":"totals",...counts...,"status":S}          last, with the exit status
// A path is the name as UTF-8 text; where its bytes are not valid UTF-8,
// each byte that is not is shown as U+FFFD in "path" and the exact bytes are
// given in "path_b64" (base64), so that every name can be told back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace json_lines {

void infected(std::string_view path);
void cleaning(std::string_view path, std::string_view outcome, std::string_view reason = {});
void error(std::string_view path, std::string_view error, std::string_view message);
void totals(std::initializer_list<std::pair<const char*, std::uint64_t>> counts, int status);

// The line for an object, as written (for tests): path fields and the rest.
std::string path_fields_for_test(std::string_view path);

}  // namespace json_lines
