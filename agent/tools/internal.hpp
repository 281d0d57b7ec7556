#pragma once
// Helpers shared by the tool sources; not part of the module's interface.
#include <chrono>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/real_path.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {

// A path that contains one of these anywhere (as a substring) is dropped by grep_search and glob.
inline constexpr std::string_view SKIP_DIRS[] = {".git", "vendor", "node_modules", "__pycache__"};
bool contains_skip_dir(std::string_view path);

// ---- Paths (paths.cpp) ----

// Resolved paths and the confinement test live in common (real_path.hpp).
using tavio::is_inside;
using tavio::resolve_path;
using tavio::resolve_path_from;
using tavio::resolved_root;

using tavio::relative_path;
inline std::string normalize(std::string_view path) { return normalize_path(path); }

// `dir` + "/" + `name`, without a doubled slash after "/".
std::string join_path(std::string_view dir, std::string_view name);

// ---- Text (text.cpp) ----

// A text file as UTF-8 (undecodable bytes as U+FFFD) with "\r\n" and lone "\r" read as "\n".
std::string read_text(const std::string& path);

// "\r\n" and lone "\r" turned into "\n".
std::string universal_newlines(std::string text);

// The lines of `text`, each keeping its line end ("\n", "\r\n" or a lone "\r").
std::vector<std::string_view> split_lines(std::string_view text);

// `s` without trailing white space (the Unicode white space characters).
std::string_view rstrip_space(std::string_view s);

// The OS reason for `err` after the path: "{path}: No such file or directory".
std::string os_error(const std::string& path, int err);

// ---- Tool arguments (dispatch.cpp) ----

// The string argument `key`; nullopt when absent or null; throws when of another kind.
std::optional<std::string> string_arg(const json& args, const char* key);

// A whole-number argument: a number cut toward zero, or a string of decimal digits with an
// optional sign; `fallback` when absent or null; throws for anything else.
long long integer_arg(const json& args, const char* key, long long fallback);

// ---- The five tools: parsed arguments and the project root in, result text out ----

std::string tool_list_directory(const json& args, const std::string& root);
std::string tool_read_file(const json& args, const std::string& root);
std::string tool_grep_search(const json& args, const std::string& root);
std::string tool_glob(const json& args, const std::string& root);

inline constexpr std::chrono::milliseconds SHELL_TIME_LIMIT{30'000};
// `limit` exists for tests; the tool always runs with SHELL_TIME_LIMIT. The command runs in
// `caller`'s sandbox mode.
std::string tool_run_shell(const json& args, const std::string& root,
                           std::chrono::milliseconds limit = SHELL_TIME_LIMIT, std::stop_token stop = {},
                           const Caller& caller = {});

}  // namespace tavio::tools::detail
