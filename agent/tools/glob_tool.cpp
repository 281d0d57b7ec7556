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

  // Only the first GLOB_LIMIT paths in order are shown, so only they are kept (a max-heap), with
  // a count of the rest: a pattern over a huge tree costs no memory for what is not shown.
  struct Shown {
    std::string path;
    bool is_dir;
  };
  const auto before = [](const Shown& a, const Shown& b) { return a.path < b.path; };
  std::vector<Shown> shown;
  std::size_t found = 0;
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
    ++found;
    if (shown.size() == GLOB_LIMIT) {
      if (!(e.path < shown.front().path)) return;
      std::pop_heap(shown.begin(), shown.end(), before);
      shown.pop_back();
    }
    shown.push_back({std::move(e.path), e.is_dir});
    std::push_heap(shown.begin(), shown.end(), before);
  });
  std::sort_heap(shown.begin(), shown.end(), before);

  std::string out = "Found " + std::to_string(found) + " file(s) matching \"" + pattern + "\"";
  if (search != real_root) out += " within " + search;
  for (const Shown& s : shown) {
    out += '\n';
    out += relative_path(s.path, real_root);
    if (s.is_dir) out += "/";
  }
  return out;
}

}  // namespace tavio::tools::detail
