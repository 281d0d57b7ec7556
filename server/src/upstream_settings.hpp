#pragma once
// The upstream settings the owner sets on the dashboard's model page: the address, the API key
// and the upstream model for each offered name. They are kept in the data folder as
// `upstream.json`, mode 0600 since it holds the key. The environment variables win over them
// field by field (UPSTREAM_URL, UPSTREAM_API_KEY, UPSTREAM_MODEL and UPSTREAM_MODEL_<NAME>).
#include "models.hpp"
#include "options.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavio::service {

struct UpstreamSettings {
  std::string url;      // as entered: a base address ("…/v1") or the chat-completions address
  std::string api_key;  // empty: none
  std::map<std::string, std::string, std::less<>> models;  // offered name -> upstream model

  bool operator==(const UpstreamSettings&) const = default;
};

// What the gateway works with: the environment over the saved settings.
struct UpstreamConfig {
  std::string url;  // the chat-completions address; empty: no upstream
  std::string api_key;
  ModelMap models;

  bool configured() const { return !url.empty(); }
};

inline constexpr const char* UPSTREAM_SETTINGS_FILE = "upstream.json";

std::string upstream_settings_path(const std::string& data_dir);

// The saved settings. A missing file gives empty settings and no problem; a file that cannot be
// read or does not hold the expected JSON gives empty settings and the reason.
struct LoadedSettings {
  UpstreamSettings settings;
  std::string problem;
};
LoadedSettings load_upstream_settings(const std::string& path);

// Writes the settings through a safe write (a temporary file in the same folder, created 0600,
// flushed and renamed over the old file); the file is 0600 afterwards whatever its mode was.
// On failure the old file is left as it was.
std::error_code save_upstream_settings(const std::string& path, const UpstreamSettings& settings);

// The reason settings entered on the page cannot be used, if any: an address that is not http
// or https, a model name that is not offered, control characters, oversized values.
std::optional<std::string> check_upstream_settings(const UpstreamSettings& settings);

// The environment's settings (the upstream fields of `env`) over the saved ones. A saved
// address that is not usable counts as none.
UpstreamConfig effective_upstream(const ServiceOptions& env, const UpstreamSettings& saved);

// How a set key is shown: "••••" followed by its last 4 characters when the key is long enough
// for that to give little away (16 characters or more), else "••••" alone.
std::string key_hint(std::string_view key);

}  // namespace tavio::service
