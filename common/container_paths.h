// Paths inside a container: components split by "/", empty ones (a leading,
// trailing or doubled "/") dropped. Shared by the containers, which each
// decide which components they refuse.
#pragma once

#include <string_view>
#include <vector>

namespace dos::detail {

inline std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

}  // namespace dos::detail
