#pragma once
// The replay programs' table of fuzz targets (generated per program by fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavio::fuzz {

struct ReplayTarget {
  std::string_view name;
  int (*run)(const uint8_t* data, size_t size);
};

const std::vector<ReplayTarget>& replay_targets();

}  // namespace tavio::fuzz
