#include "base/copy_names.h"

#include <vector>

#include "base/file_types.h"

namespace dos {
namespace {

// Whether text is "p" and digits: the name of a volume after a container's "!".
bool volume_name(std::string_view text) {
    if (text.size() < 2 || text[0] != 'p') return false;
    for (const char c : text.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void add_part(std::vector<std::string_view>& parts, std::string_view part) {
    if (part.empty() || part == "." || part == "..") return;
    parts.push_back(part);
}

}  // namespace

std::string copy_relative_path(std::string_view reported) {
    if (reported.size() >= 2 && (reported[0] == 'C' || reported[0] == 'c') && reported[1] == ':')
        reported.remove_prefix(2);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= reported.size(); ++i) {
        if (i < reported.size() && !is_separator(reported[i])) continue;
        std::string_view part = reported.substr(start, i - start);
        start = i + 1;
        // A container's top ("NAME!", "NAME!p2") is a folder of its own,
        // wherever it is followed by more of the path.
        const std::size_t bang = part.rfind('!');
        const bool more = i < reported.size();
        if (more && bang != std::string_view::npos &&
            (bang + 1 == part.size() || volume_name(part.substr(bang + 1)))) {
            add_part(parts, part.substr(0, bang));
            add_part(parts, part.substr(bang + 1));
            continue;
        }
        add_part(parts, part);
    }
    std::string relative;
    for (const std::string_view part : parts) {
        if (!relative.empty()) relative += '/';
        relative.append(part);
    }
    return relative;
}

}  // namespace dos
