#pragma once
// Helpers shared by the planner's sources.
#include "common/strings.hpp"
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavio::planner {

// `s` without leading and trailing white space.
std::string trim(std::string_view s);

// The string members of a step's "files" (nothing when it holds no list).
std::vector<std::string> step_files(const json& step);


}  // namespace tavio::planner
