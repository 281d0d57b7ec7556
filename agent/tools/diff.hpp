#pragma once
// Unified diff between two texts cut into lines (each line keeping its line end).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavio::tools::detail {

// Pairs (index in a, index in b) of one longest common subsequence of `a` and `b`, in order
// (Myers' O(ND) algorithm in linear space, after dropping lines that occur on one side only).
std::vector<std::pair<int, int>> common_lines(const std::vector<std::string_view>& a,
                                              const std::vector<std::string_view>& b);

// The diff from `a` to `b`: "--- {label}", "+++ {label}", then hunks with `context` lines of
// context and standard "@@ -start,count +start,count @@" headers; each diff line written once,
// without its line end, joined by "\n". Equal inputs give "".
std::string unified_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         std::string_view label, int context = 3);

}  // namespace tavio::tools::detail
