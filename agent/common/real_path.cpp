/*
 * Brings paths into one canonical form and compares them with a root. Both walkers put the
 * components on a stack, take them off from first to last and build the result in `out`.
 * resolve_path_from asks the disk about links on the way, while normalize_path and relative_path
 * work on the text alone. confine_path has both sides resolved before is_inside sees them, because
 * that test only compares strings.
 */
#include "common/real_path.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tavio {
namespace {

constexpr int MAX_LINKS = 40;

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  // getcwd reports ERANGE when the buffer is too small, so it doubles until the name fits; another
  // failure falls back to "/".
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (path.empty()) return current_dir();
  std::string out = current_dir();
  if (out.back() != '/') out += '/';
  return out + path;
}

// Pushes the components of `path` so that the first one is popped first.
void push_components(std::string_view path, std::vector<std::string>& stack) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    // Empty pieces are skipped: "/a//b/" pushes "b" and then "a", which leaves "a" on top.
    if (end > begin) stack.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

void pop_component(std::string& out) {
  const std::size_t slash = out.rfind('/');
  // "/a" becomes "" and "" stays "", so a ".." at the root goes nowhere.
  out.resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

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
    // A component that lstat cannot find falls through and is kept. The cap ends cycles: a link to
    // itself is followed 40 times, then kept as a plain component.
    if (links < MAX_LINKS && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
        ++links;
        const std::string_view t(target.data(), static_cast<std::size_t>(n));
        // The target's parts go on top of the remaining ones and are resolved next, starting from
        // the link's own folder unless the target is absolute. For "/p/l/x" with l pointing to
        // "../q", `out` runs "/p", "", "/q", "/q/x".
        push_components(t, todo);
        if (!t.empty() && t[0] == '/') out.clear();
        continue;
      }
    }
    out = std::move(candidate);
  }
  return out.empty() ? "/" : out;
}

std::string resolved_root(const std::string& root) { return resolve_path(absolute(root)); }

bool is_inside(std::string_view path, std::string_view root) {
  if (path == root) return true;
  // "/" already ends in the slash that the general test expects after the root, so "/etc" would
  // fail there.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

ConfinedPath confine_path(const std::string& path, const std::string& root) {
  ConfinedPath c;
  c.root = resolved_root(root);
  // A relative path goes on from the resolved root rather than resolving the root again.
  c.path = !path.empty() && path[0] == '/' ? resolve_path(path) : resolve_path_from(c.root, path);
  c.inside = is_inside(c.path, c.root);
  return c;
}

std::string normalize_path(std::string_view path) {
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
    // Popped last, because `comp` refers to this element.
    todo.pop_back();
  }
  return out.empty() ? "/" : out;
}

std::string relative_path(std::string_view path, std::string_view base) {
  const std::string p = normalize_path(path), b = normalize_path(base);
  if (p == b) return ".";
  if (is_inside(p, b)) return p.substr(b == "/" ? 1 : b.size() + 1);
  // Climb from `base` to the deepest common directory, then descend.
  std::vector<std::string> pc, bc;
  push_components(p, pc);
  push_components(b, bc);
  // The first components sit at the back of both stacks, so matching runs from there. From
  // "/a/d/e" to "/a/b/c" one component is common, two are climbed and two descended: "../../b/c".
  std::size_t common = 0;
  while (common < pc.size() && common < bc.size() && pc[pc.size() - 1 - common] == bc[bc.size() - 1 - common]) ++common;
  std::string out;
  for (std::size_t i = common; i < bc.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = pc.size() - common; i-- > 0;) out += (out.empty() ? "" : "/") + pc[i];
  return out;
}

}  // namespace tavio
