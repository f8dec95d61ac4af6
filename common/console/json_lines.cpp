// JSON Lines reports, built with nlohmann::json and written to standard
// output through the console's plain stream. No state kept between calls.
#include "console/json_lines.h"

#include <nlohmann/json.hpp>

#include "console/console.h"

namespace json_lines {
namespace {

using json = nlohmann::ordered_json;

// The length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t least = 0;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) n = 2, least = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, least = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, least = 0x10000;
    else return 0;
    if (text.size() - i < n) return 0;
    std::uint32_t code = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        code = code << 6 | (c & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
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

void put_path(json& object, std::string_view path) {
    std::string text;
    bool exact = true;
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t n = utf8_sequence(path, i);
        if (n == 0) {
            text += "\xEF\xBF\xBD";  // U+FFFD
            exact = false;
            ++i;
        } else {
            text.append(path.substr(i, n));
            i += n;
        }
    }
    object["path"] = std::move(text);
    if (!exact) object["path_b64"] = base64(path);
}

void write(const json& object) { console::out_printf("%s\n", object.dump().c_str()); }

}  // namespace

void infected(std::string_view path) {
    json object = {{"type", "infected"}};
    put_path(object, path);
    write(object);
}

void cleaning(std::string_view path, std::string_view outcome, std::string_view reason) {
    json object = {{"type", "cleaning"}};
    put_path(object, path);
    object["outcome"] = outcome;
    if (!reason.empty()) object["reason"] = reason;
    write(object);
}

void error(std::string_view path, std::string_view error, std::string_view message) {
    json object = {{"type", "error"}};
    put_path(object, path);
    object["error"] = error;
    object["message"] = message;
    write(object);
}

void totals(std::initializer_list<std::pair<const char*, std::uint64_t>> counts, int status) {
    json object = {{"type", "totals"}};
    for (const auto& [name, value] : counts) object[name] = value;
    object["status"] = status;
    write(object);
}

std::string path_fields_for_test(std::string_view path) {
    json object = json::object();
    put_path(object, path);
    return object.dump();
}

}  // namespace json_lines
