// Text rules that the platform layer and both programs share: the ASCII
// letter case that options, patterns, answers and names are folded in (no
// other letters are), and what makes a name a pattern.
#pragma once

#include <string_view>

namespace text {

inline constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// A key or byte read as an int; values outside 'a'..'z' (end of input among them) pass as they are.
inline constexpr int ascii_upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

inline constexpr bool has_wildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

}  // namespace text
