// Path confinement (the rule itself is common/real_path.hpp) and the path arithmetic the tools share.
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace detail {

// This is a plain substring search over the whole path, so an entry matches wherever its text
// occurs, even inside a longer name.
bool contains_skip_dir(std::string_view path) {
  for (std::string_view s : SKIP_DIRS) {
    if (path.find(s) != std::string_view::npos) return true;
  }
  return false;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // An empty dir gets the slash too, so both "" and "/" joined with "x" give "/x", never "//x".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace detail

std::string validate_path(const std::string& path, const std::string& root) {
  // A std::string can hold bytes after a null, but system calls would end the path there.
  if (path.find('\0') != std::string::npos) throw std::runtime_error("embedded null byte");
  const ConfinedPath c = confine_path(path, root);
  if (!c.inside) throw PathError("Path " + c.path + " is outside project root " + c.root);
  return c.path;
}

}  // namespace tavio::tools
