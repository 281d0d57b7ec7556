#pragma once
// The models the gateway offers and the upstream model each one is sent as.
#include <array>
#include <map>
#include <string>
#include <string_view>

namespace tavio::service {

// The names clients ask for, in the order they are listed.
inline constexpr std::array<std::string_view, 4> OFFERED_MODELS = {"q7-flash", "q7-pro", "gpt-oss-20b", "auto"};

class ModelMap {
 public:
  ModelMap() = default;
  // `fallback` (UPSTREAM_MODEL) serves every offered name without an entry of its own; an
  // empty fallback forwards such names unchanged.
  ModelMap(std::string fallback, std::map<std::string, std::string, std::less<>> overrides);

  // Reads UPSTREAM_MODEL and UPSTREAM_MODEL_<NAME> (the offered name in capitals with "-"
  // as "_", e.g. UPSTREAM_MODEL_Q7_FLASH) through `get`.
  template <class Get>
  static ModelMap from_env(Get&& get) {
    std::map<std::string, std::string, std::less<>> overrides;
    for (auto name : OFFERED_MODELS) {
      auto v = get(env_name(name));
      if (v && !v->empty()) overrides.emplace(std::string(name), *v);
    }
    auto fallback = get(std::string("UPSTREAM_MODEL"));
    return ModelMap(fallback ? *fallback : std::string(), std::move(overrides));
  }

  static std::string env_name(std::string_view offered);

  // The upstream name for a requested model: an offered name is mapped, any other name is
  // forwarded unchanged, and a request without a model counts as "auto".
  std::string upstream_for(std::string_view requested) const;

  bool is_offered(std::string_view name) const;

  // True when this map names the upstream model for `offered` itself (its own entry or the
  // fallback), so a lower layer cannot change it.
  bool sets(std::string_view offered) const;

  // This map over a lower layer of per-name settings (the saved settings under the
  // environment): a name this map does not set takes the lower layer's entry.
  ModelMap over(const std::map<std::string, std::string, std::less<>>& lower) const;

 private:
  std::string fallback_;
  std::map<std::string, std::string, std::less<>> overrides_;
};

}  // namespace tavio::service
