// Path confinement and the path arithmetic the tools share.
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

constexpr int MAX_LINKS = 40;

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return path.empty() ? current_dir() : join_path(current_dir(), path);
}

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

std::string resolve_path(std::string_view path) { return resolve_path_from("/", path); }

std::string resolve_path_from(std::string_view base, std::string_view path) {
  std::vector<std::string> todo;
  push_components(path, todo);
  std::string out(base == "/" ? std::string_view() : base);  // resolved so far; "" stands for "/"
  int links = 0;
  std::string target(PATH_MAX, '\0');
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      pop_component(out);
      continue;
    }
    std::string candidate = out + "/" + comp;
    struct stat st {};
    if (links < MAX_LINKS && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
        ++links;
        const std::string_view t(target.data(), static_cast<std::size_t>(n));
        push_components(t, todo);
        if (!t.empty() && t[0] == '/') out.clear();
        continue;
      }
    }
    out = std::move(candidate);
  }
  return out.empty() ? "/" : out;
}

bool is_inside(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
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

std::string resolved_root(const std::string& root) { return resolve_path(absolute(root)); }

}  // namespace detail

std::string validate_path(const std::string& path, const std::string& root) {
  if (path.find('\0') != std::string::npos) throw std::runtime_error("embedded null byte");
  const std::string real_root = detail::resolved_root(root);
  // A relative path goes on from the resolved root rather than resolving the root again.
  const std::string real =
      !path.empty() && path[0] == '/' ? detail::resolve_path(path) : detail::resolve_path_from(real_root, path);
  if (!detail::is_inside(real, real_root)) {
    throw PathError("Path " + real + " is outside project root " + real_root);
  }
  return real;
}

}  // namespace tavio::tools
