// Text measured and fitted in display columns, and names made printable:
// what a text takes on a terminal is worked out here alone.
#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>

#include "console/console.h"
#include "console/console_internal.h"

namespace console {
namespace detail {
namespace {

// The program never sets its locale, and a name is only bytes: they are read
// as UTF-8, which is what the terminals of today show them as.
locale_t utf8_locale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8;
}

}  // namespace

// Splits text into its characters. A byte that begins no character takes one
// column, as the terminal shows a replacement for it; so does a character
// that has no width of its own (never less than the terminal may take).
void split_glyphs(std::string_view text, std::vector<Glyph>& out) {
    out.clear();
    const locale_t none = static_cast<locale_t>(nullptr);
    const locale_t utf8 = utf8_locale();
    const locale_t previous = utf8 != none ? ::uselocale(utf8) : none;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            out.push_back({at, 1, 1});  // ASCII: one column (a control character has no width of its own)
            ++at;
            continue;
        }
        wchar_t wide = 0;
        std::size_t size = utf8 != none ? std::mbrtowc(&wide, text.data() + at, text.size() - at, &state)
                                        : static_cast<std::size_t>(-1);
        int columns = 1;
        if (size == 0 || size > text.size() - at) {
            size = 1;  // not a character (or cut short at the end): one byte, one column
            state = std::mbstate_t{};
        } else {
            const int width = ::wcwidth(wide);
            columns = width < 0 ? 1 : width;
        }
        out.push_back({at, size, columns});
        at += size;
    }
    if (previous != none) ::uselocale(previous);
}

}  // namespace detail

using namespace detail;

// ---- names ----------------------------------------------------------------------

int shorten_to_columns(std::string_view text, int columns, std::string& out) {
    static std::vector<Glyph> glyphs;  // kept for the run: fitting a line costs no allocation
    split_glyphs(text, glyphs);
    int total = 0;
    for (const Glyph& g : glyphs) total += g.columns;
    out.clear();
    if (total <= columns) {
        out.append(text);
        return total;
    }
    // The start and the end of a path say most about it: the middle goes.
    constexpr std::string_view cut = "...";
    const int room = columns > 3 ? columns - 3 : 0;
    int head = 0, tail = 0;
    std::size_t first = 0, last = glyphs.size();
    while (first < last && head + glyphs[first].columns <= room - room / 2) head += glyphs[first++].columns;
    while (last > first && tail + glyphs[last - 1].columns <= room / 2) tail += glyphs[--last].columns;
    while (last < glyphs.size() && glyphs[last].columns == 0) ++last;  // no mark without its letter
    out.append(text.substr(0, first < glyphs.size() ? glyphs[first].begin : text.size()));
    out.append(cut);
    if (last < glyphs.size()) out.append(text.substr(glyphs[last].begin));
    return head + static_cast<int>(cut.size()) + tail;
}

void fit_to_columns(std::string_view text, int columns, std::string& out) {
    const int total = shorten_to_columns(text, columns, out);
    if (total < columns) out.append(static_cast<std::size_t>(columns - total), ' ');
}

void printable(std::string_view text, std::string& out) {
    out.clear();
    const locale_t none = static_cast<locale_t>(nullptr);
    const locale_t utf8 = utf8_locale();
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const locale_t previous = !plain && utf8 != none ? ::uselocale(utf8) : none;
    for (std::size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
            out += b < 0x20 || b == 0x7F ? '?' : text[at];
            ++at;
            continue;
        }
        std::mbstate_t state{};
        wchar_t wide = 0;
        const std::size_t size = utf8 != none ? std::mbrtowc(&wide, text.data() + at, text.size() - at, &state)
                                              : static_cast<std::size_t>(-1);
        if (size == 0 || size > text.size() - at) {
            // A byte that begins no character: one from 0x80 to 0x9F would be
            // a C1 control to a terminal that reads bytes as Latin-1.
            out += b <= 0x9F ? '?' : text[at];
            ++at;
        } else {
            if (wide >= 0x80 && wide <= 0x9F) out += '?';  // a C1 control: one "?" for the character
            else out.append(text.substr(at, size));
            at += size;
        }
    }
    if (previous != none) ::uselocale(previous);
}

std::string printable(std::string_view text) {
    std::string shown;
    printable(text, shown);
    return shown;
}

}  // namespace console
