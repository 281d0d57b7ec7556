/*
 * Translates the model name in a request into the name sent upstream. A name's own entry comes
 * first, then the fallback, then the name itself; over() fills the gaps from a lower layer of
 * settings without changing what this map already sets.
 */
#include "models.hpp"

#include <algorithm>

namespace tavio::service {

ModelMap::ModelMap(std::string fallback, std::map<std::string, std::string, std::less<>> overrides)
    : fallback_(std::move(fallback)), overrides_(std::move(overrides)) {}

// Maps "q7-flash" to UPSTREAM_MODEL_Q7_FLASH; digits pass through unchanged.
std::string ModelMap::env_name(std::string_view offered) {
  std::string out = "UPSTREAM_MODEL_";
  for (char c : offered) {
    if (c == '-' || c == '.') out += '_';
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else out += c;
  }
  return out;
}

bool ModelMap::is_offered(std::string_view name) const {
  return std::find(OFFERED_MODELS.begin(), OFFERED_MODELS.end(), name) != OFFERED_MODELS.end();
}

bool ModelMap::sets(std::string_view offered) const {
  return !fallback_.empty() || overrides_.find(offered) != overrides_.end();
}

ModelMap ModelMap::over(const std::map<std::string, std::string, std::less<>>& lower) const {
  auto merged = overrides_;
  // A fallback already covers each offered name, so the lower layer has no gap left to fill.
  if (fallback_.empty()) {
    for (const auto& [name, model] : lower) {
      // emplace() keeps an existing entry, which is what lets this map win.
      if (is_offered(name) && !model.empty()) merged.emplace(name, model);
    }
  }
  return ModelMap(fallback_, std::move(merged));
}

std::string ModelMap::upstream_for(std::string_view requested) const {
  // Done before the lookup, so a missing model follows the settings for "auto".
  if (requested.empty()) requested = "auto";
  if (!is_offered(requested)) return std::string(requested);
  if (auto it = overrides_.find(requested); it != overrides_.end()) return it->second;
  if (!fallback_.empty()) return fallback_;
  return std::string(requested);
}

}  // namespace tavio::service
