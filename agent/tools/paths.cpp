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
namespace {

// Pushes the components of `path` so that the first one is popped first.
void push_components(std::string_view path, std::vector<std::string>& stack) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) stack.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

void pop_component(std::string& out) {
  const std::size_t slash = out.rfind('/');
  out.resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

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
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string normalize(std::string_view path) {
  std::vector<std::string> todo;
  push_components(path, todo);
  std::string out;
  while (!todo.empty()) {
    const std::string& comp = todo.back();
    if (comp == "..") {
      pop_component(out);
    } else if (comp != ".") {
      out += '/';
      out += comp;
    }
    todo.pop_back();
  }
  return out.empty() ? "/" : out;
}

std::string relative_path(std::string_view path, std::string_view base) {
  const std::string p = normalize(path), b = normalize(base);
  if (p == b) return ".";
  if (is_inside(p, b)) return p.substr(b == "/" ? 1 : b.size() + 1);
  // Climb from `base` to the deepest common directory, then descend.
  std::vector<std::string> pc, bc;
  push_components(p, pc);
  push_components(b, bc);
  std::size_t common = 0;
  while (common < pc.size() && common < bc.size() && pc[pc.size() - 1 - common] == bc[bc.size() - 1 - common]) ++common;
  std::string out;
  for (std::size_t i = common; i < bc.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = pc.size() - common; i-- > 0;) out += (out.empty() ? "" : "/") + pc[i];
  return out;
}

}  // namespace detail

std::string validate_path(const std::string& path, const std::string& root) {
  if (path.find('\0') != std::string::npos) throw std::runtime_error("embedded null byte");
  const ConfinedPath c = confine_path(path, root);
  if (!c.inside) throw PathError("Path " + c.path + " is outside project root " + c.root);
  return c.path;
}

}  // namespace tavio::tools
