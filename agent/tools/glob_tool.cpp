// The glob tool.
#include <algorithm>

#include "tools/glob.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {
namespace {
constexpr std::size_t GLOB_LIMIT = 100;
}  // namespace

std::string tool_glob(const json& args, const std::string& root) {
  const std::string pattern = string_arg(args, "pattern").value_or("**/*");
  const std::string search = validate_path(string_arg(args, "path").value_or(root), root);
  const std::string real_root = resolved_root(root);

  std::vector<GlobEntry> matches;
  GlobOptions options;
  options.root = real_root;
  options.skip_dir = [](const std::string& p) { return contains_skip_dir(p); };
  glob_walk(search, pattern, options, [&](GlobEntry&& e) {
    if (contains_skip_dir(e.path)) return;
    if (!e.confined) {
      try {
        validate_path(e.path, real_root);
      } catch (const PathError&) {
        return;
      }
    }
    matches.push_back(std::move(e));
  });
  std::sort(matches.begin(), matches.end(), [](const GlobEntry& a, const GlobEntry& b) { return a.path < b.path; });

  std::string out = "Found " + std::to_string(matches.size()) + " file(s) matching \"" + pattern + "\"";
  if (search != real_root) out += " within " + search;
  for (std::size_t i = 0; i < matches.size() && i < GLOB_LIMIT; ++i) {
    out += '\n';
    out += relative_path(matches[i].path, real_root);
    if (matches[i].is_dir) out += "/";
  }
  return out;
}

}  // namespace tavio::tools::detail
