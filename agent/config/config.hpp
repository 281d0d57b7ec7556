#pragma once
// The user's preferences in ~/.tavio-code/config.json ($HOME read on every call).
// Every read falls back to the defaults silently; every failed write is ignored.
#include <string>

#include "common/json.hpp"

namespace tavio::config {

// The file's object with missing default keys added ("locale" "en", "sequential_mode" false,
// "first_run" true); the defaults when the file is missing or not a JSON object. Never writes.
json load_config();

// Creates the folder when needed and writes `config` indented by 2, ASCII-escaped.
void save_config(const json& config);

std::string get_locale();
void set_locale(const std::string& locale);
bool get_sequential_mode();
void set_sequential_mode(bool on);
// The sandbox mode of the model's commands as stored ("project", "offline", "off"); "project"
// when the key is missing or not a string. The caller judges the word.
std::string get_sandbox_mode();
void set_sandbox_mode(const std::string& mode);

// The agent's own folder in the home folder, ~/.tavio-code, for the current $HOME: the
// configuration file and the stores of other modules live below it.
std::string tavio_home();

// Path of the configuration file for the current $HOME.
std::string config_path();

}  // namespace tavio::config
