/*
 * Keeps the preferences in one JSON file and holds no copy in memory. Getters load the whole file
 * and pick one key; setters load it, change one key and write the whole object back, so keys
 * unknown here survive. Loading fills in missing defaults, which the getters rely on.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "common/safe_write.hpp"

namespace tavio::config {
namespace {

namespace fs = std::filesystem;

const json& defaults() {
  static const json value = {{"locale", "en"}, {"sequential_mode", false}, {"first_run", true}};
  return value;
}

std::string home_dir() {
  // An empty HOME counts as unset; the password database is asked next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace

std::string tavio_home() { return home_dir() + "/.tavio-code"; }

std::string config_path() { return tavio_home() + "/config.json"; }

json load_config() {
  std::ifstream in(config_path(), std::ios::binary);
  if (!in) return defaults();
  std::stringstream text;
  text << in.rdbuf();
  // Without exceptions a syntax error yields a discarded value, which is not an object, so the
  // next check covers it too.
  json config = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) return defaults();
  for (const auto& [key, value] : defaults().items()) {
    // Only absent keys are filled. A present value of the wrong type stays, so getters check types
    // themselves.
    if (!config.contains(key)) config[key] = value;
  }
  return config;
}

void save_config(const json& config) {
  // A preference that cannot be stored is only lost for the next start; the old file stays whole.
  (void)write_file_safely(config_path(), dump_ascii_pretty(config), {.make_parents = true});
}

std::string get_locale() {
  const json config = load_config();
  // Indexing a const object needs the key to exist; load_config guarantees that for default keys.
  const json& locale = config["locale"];
  return locale.is_string() ? locale.get<std::string>() : defaults()["locale"].get<std::string>();
}

void set_locale(const std::string& locale) {
  json config = load_config();
  config["locale"] = locale;
  save_config(config);
}

bool get_sequential_mode() {
  const json config = load_config();
  const json& mode = config["sequential_mode"];
  return mode.is_boolean() ? mode.get<bool>() : defaults()["sequential_mode"].get<bool>();
}

void set_sequential_mode(bool on) {
  json config = load_config();
  config["sequential_mode"] = on;
  save_config(config);
}

std::string get_sandbox_mode() {
  const json config = load_config();
  const auto it = config.find("sandbox");
  // "sandbox" is not among the defaults, hence find instead of indexing.
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string("project");
}

void set_sandbox_mode(const std::string& mode) {
  json config = load_config();
  config["sandbox"] = mode;
  save_config(config);
}

}  // namespace tavio::config
