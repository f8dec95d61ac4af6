#include "scanner/options.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/console.h"
#include "common/text.h"

namespace quarnel {
namespace {


// Equal when they differ at most in the case of the ASCII letters.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_upper(a[i]) != text::ascii_upper(b[i])) return false;
    }
    return true;
}

bool is_help_word(std::string_view arg) {
    return arg == "/?" || arg == "?" || same_ignoring_case(arg, "/help");
}

// Sets the flag that arg names; false when arg is no option or names one that
// is already set.
bool take_option(std::string_view arg, ModeFlags& flags) {
    bool* flag = nullptr;
    if (same_ignoring_case(arg, "-s")) flag = &flags.recursive_mode;
    else if (same_ignoring_case(arg, "-a")) flag = &flags.all_files_mode;
    else if (same_ignoring_case(arg, "-c")) flag = &flags.clean_mode;
    if (flag == nullptr || *flag) return false;
    *flag = true;
    return true;
}

}  // namespace

bool parse_options(ModeFlags& flags, std::string& search_path, int argc, const char* const* argv) {
    flags = ModeFlags{};
    const int given = argc - 1;
    bool ok = given >= 1 && given <= 4;
    if (ok && given == 1 && is_help_word(argv[1])) ok = false;
    // Every argument before the last must be an option not given before.
    for (int i = 1; ok && i < argc - 1; ++i) ok = take_option(argv[i], flags);
    if (!ok) {
        flags = ModeFlags{};
        print_usage();
        return false;
    }
    search_path.assign(argv[argc - 1]);
    return true;
}

bool typed_path_valid(const std::string& search_path) {
    // The empty path names no file; it never stands for the current
    // directory or the root.
    if (!search_path.empty()) return true;
    console::err_printf("quarnel: %s: %s\n", console::printable(search_path).c_str(), std::strerror(ENOENT));
    return false;
}

void print_usage() {
    console::out_printf("usage: Quarnel [-s] [-a] [-c] <dir/file name>\n\n");
    console::out_printf("\t-s   recursive search\n");
    console::out_printf("\t-a   test all files\n");
    console::out_printf("\t-c   clean infected files.\n");
    console::out_printf("\n");
}

}  // namespace quarnel
