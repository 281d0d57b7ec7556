#pragma once
// Helpers shared by the planner's sources.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavio::planner {

// `s` without leading and trailing white space.
std::string trim(std::string_view s);

// The string members of a step's "files" (nothing when it holds no list).
std::vector<std::string> step_files(const json& step);

// `items` joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace tavio::planner
