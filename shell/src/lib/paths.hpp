#pragma once
// POSIX path helpers offered to the page; they behave as the usual posix path functions of
// JavaScript runtimes do, so page code gets the answers it expects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::shell::paths {

std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// Absolute and normalized, from right to left until a part is absolute, then from `cwd`.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::string_view suffix = {});
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

struct Identity {
  std::string identifier;  // names the application's own folders
  std::string executable_dir;
};

// A well-known folder by its name ("home", "config", "appData", "download", ...); nullopt for
// an unknown name or a folder the desktop does not define.
std::optional<std::string> base_directory(std::string_view name, const Identity& app);
// The names base_directory() knows.
const std::vector<std::string_view>& base_directory_names();

}  // namespace tavio::shell::paths
