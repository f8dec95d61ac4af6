// JSON Lines reports, built with nlohmann::json and written to standard
// output through the console's plain stream. No state kept between calls.
#include "console/json_lines.h"

#include <csignal>
#include <ctime>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "console/report_schema.h"

namespace json_lines {
namespace {

using json = nlohmann::ordered_json;
namespace type = report_schema::type;
namespace field = report_schema::field;

// The length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t least = 0;
    if (b < 0x80) return 1;
    // The lead byte fixes the length and the least code point that needs that length. 0x80 to 0xBF
    // only continue a sequence, 0xC0 and 0xC1 could only spell ASCII in two bytes, and from 0xF5
    // on the code would pass 0x10FFFF, so none of them begins one.
    if (b >= 0xC2 && b <= 0xDF) n = 2, least = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, least = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, least = 0x10000;
    else return 0;
    // A sequence cut short by the end of the text is not valid; this also keeps text[i + k] below
    // within the text.
    if (text.size() - i < n) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. Each continuation byte then adds six.
    std::uint32_t code = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        code = code << 6 | (c & 0x3F);
    }
    // Right in form but still refused: E0 80 80 (code 0, below 0x800, an overlong form), ED A0 80
    // (0xD800, a surrogate) and F4 90 80 80 (0x110000, past the last code point).
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four digits for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes are packed into 24 bits, with missing ones left zero, and cut into four
        // six-bit digits. "M" (0x4D) gives 0x4D0000, digits 19 and 16, then two pads: "TQ==".
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// The text as valid UTF-8: each byte that is not part of a valid sequence
// becomes U+FFFD. False in exact when a byte was replaced.
std::string as_utf8(std::string_view bytes, bool& exact) {
    std::string text;
    exact = true;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            text += "\xEF\xBF\xBD";  // U+FFFD
            exact = false;
            // Going on by a single byte lets a valid sequence right after a bad byte still be
            // found; a cut-off E2 82 becomes two U+FFFD.
            ++i;
        } else {
            text.append(bytes.substr(i, n));
            i += n;
        }
    }
    return text;
}

// A path as text, and its exact bytes in base64 beside it where they are not UTF-8.
void put_named_path(json& object, std::string_view name, std::string_view b64_name, std::string_view path) {
    bool exact = true;
    object[name] = as_utf8(path, exact);
    // The base64 is made from the original bytes, not from the replaced text, which could not be
    // turned back.
    if (!exact) object[b64_name] = base64(path);
}

void put_path(json& object, std::string_view path) { put_named_path(object, field::path, field::path_b64, path); }

// The ordered json keeps fields as they are inserted, so the type comes first in each record.
json record(std::string_view type) { return json{{field::type, type}}; }

// dump() without an indent escapes control characters, so a newline in a path cannot split the
// record and a zero byte cannot end the string early. It throws on invalid UTF-8, which is why
// paths go through as_utf8 first. The "%s" keeps a percent sign in the data from being read as a
// format.
void write(const json& object) { console::out_printf("%s\n", object.dump().c_str()); }

}  // namespace

void begin(std::string_view program, std::string_view version, int argc, char** argv) {
    json object = record(type::begin);
    object[field::program] = program;
    object[field::version] = version;
    object[field::schema] = report_schema::number;
    json arguments = json::array();
    bool exact = true;
    // From 1, as argv[0] is the program's name. The arguments have no base64 beside them, so exact
    // is not looked at.
    for (int i = 1; i < argc; ++i) arguments.push_back(as_utf8(argv[i], exact));
    object[field::arguments] = std::move(arguments);
    object[field::started] = utc_time(static_cast<long long>(std::time(nullptr)));
    write(object);
}

void infected(std::string_view path, std::int64_t size, std::string_view version) {
    json object = record(type::infected);
    put_path(object, path);
    // A size of 0 is a real length and is written; only a negative one is left out.
    if (size >= 0) object[field::size] = size;
    if (!version.empty()) object[field::version] = version;
    write(object);
}

void cleaning(std::string_view path, const Cleaning& c) {
    json object = record(type::cleaning);
    put_path(object, path);
    object[field::outcome] = c.outcome;
    if (!c.reason.empty()) object[field::reason] = c.reason;
    if (!c.sha256_before.empty()) object[field::sha256_before] = c.sha256_before;
    if (!c.sha256_after.empty()) object[field::sha256_after] = c.sha256_after;
    json written = json::array();
    for (const auto& [offset, length] : c.written) written.push_back(json::array({offset, length}));
    // Written even when empty, as [], unlike the optional fields around it. A range of 16 bytes at
    // 512 appears as [512,16].
    object[field::written] = std::move(written);
    if (c.fragments_restored >= 0) object[field::fragments_restored] = c.fragments_restored;
    // Three states in one int: -1 leaves the field out, 0 gives false, anything above gives true.
    if (c.attributes_restored >= 0) object[field::attributes_restored] = c.attributes_restored != 0;
    if (!c.container.image.empty()) {
        const dos::ImageAddress& a = c.container;
        bool exact = true;
        json place = json::object();
        place[field::image] = as_utf8(a.image, exact);
        place[field::inside] = as_utf8(a.inside, exact);
        // A volume counts only from 1, whereas 0 is a value to report for the record and the first
        // byte's offset.
        if (a.volume > 0) place[field::volume] = a.volume;
        if (a.record >= 0) place[field::record] = a.record;
        if (a.first_byte_offset >= 0) place[field::first_byte_offset] = a.first_byte_offset;
        object[field::container] = std::move(place);
    }
    if (!c.written_to.empty()) put_named_path(object, field::written_to, field::written_to_b64, c.written_to);
    if (!c.backup.empty()) put_named_path(object, field::backup, field::backup_b64, c.backup);
    write(object);
}

void clean(std::string_view path, std::int64_t size) {
    json object = record(type::clean);
    put_path(object, path);
    if (size >= 0) object[field::size] = size;
    write(object);
}

namespace {

// A record about a path that says why, in a word (the key's value) and in words.
void said_of_path(std::string_view type, std::string_view path, std::string_view key, std::string_view word,
                  std::string_view message) {
    json object = record(type);
    put_path(object, path);
    // The word and the message go in as given, without as_utf8, so they must already be valid
    // UTF-8 or dump() throws.
    object[key] = word;
    object[field::message] = message;
    write(object);
}

}  // namespace

void skipped(std::string_view path, std::string_view reason, std::string_view message) {
    said_of_path(type::skipped, path, field::reason, reason, message);
}

void error(std::string_view path, std::string_view error, std::string_view message) {
    said_of_path(type::error, path, field::error, error, message);
}

void totals(const Totals& t) {
    json object = record(type::totals);
    object[field::scanned] = t.scanned;
    object[field::processed] = t.scanned;
    object[field::infected] = t.infected;
    object[field::cleaned] = t.cleaned;
    object[field::errors] = t.errors;
    object[field::status] = t.status;
    // The field's presence alone tells a script that a signal ended the run.
    if (!t.interrupted.empty()) object[field::interrupted] = t.interrupted;
    write(object);
}

std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    // A signal without a case keeps its number: 12 gives "SIG12".
    default: return "SIG" + std::to_string(signal);
    }
}

std::string utc_time(long long seconds_since_epoch) {
    const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    // A four-digit year takes 20 characters and the ending zero: second 0 gives
    // "1970-01-01T00:00:00Z".
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string path_fields_for_test(std::string_view path) {
    json object = json::object();
    put_path(object, path);
    // Only the path fields, without a type or a newline, and returned instead of written to
    // standard output.
    return object.dump();
}

}  // namespace json_lines
