#pragma once
// Small string helpers shared by the modules.
#include <string>
#include <string_view>
#include <vector>

namespace tavio {

// `items` joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// `s` without the spaces, tabs and line ends around it.
std::string trim(std::string_view s);

// A body shown in a message: undecodable bytes replaced, surrounding blanks dropped, cut to its
// first `max_chars` characters with "..." after a cut.
std::string excerpt(std::string_view body, std::size_t max_chars);

}  // namespace tavio
