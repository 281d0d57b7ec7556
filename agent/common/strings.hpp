#pragma once
// Small string helpers shared by the modules.
#include <string>
#include <string_view>
#include <vector>

namespace tavio {

// `items` joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace tavio
