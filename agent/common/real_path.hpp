#pragma once
// Resolved paths and the one rule that confines a path to the project root: every file the
// agent writes, and every path a tool reads, passes it.
#include <string>
#include <string_view>

namespace tavio {

// Like a non-strict realpath: symbolic links of the existing part are followed, "." and ".."
// removed, and the components that do not exist are kept as written. `path` must be absolute.
std::string resolve_path(std::string_view path);
// The same for `path` taken from `base`, a folder already resolved as above: the result is that
// of resolve_path on the two joined, without looking at the components of `base` again.
std::string resolve_path_from(std::string_view base, std::string_view path);

// The project root made absolute and fully resolved; an empty root is the working directory.
std::string resolved_root(const std::string& root);

// True when the resolved `path` is `root` or lies beneath it (`root` resolved too).
bool is_inside(std::string_view path, std::string_view root);

// Removes "." and ".." and duplicate slashes without looking at the disk (absolute paths).
std::string normalize_path(std::string_view path);

// `path` relative to the directory `base`, both absolute, lexically ("." for the same path).
std::string relative_path(std::string_view path, std::string_view base);

// A path confined to a project root: a relative path joins the root; both are resolved; the
// path is inside when it is the resolved root or lies beneath it ("/root2" is not below "/root").
struct ConfinedPath {
  std::string path;  // resolved
  std::string root;  // resolved
  bool inside = false;
};
// `path` must hold no NUL byte.
ConfinedPath confine_path(const std::string& path, const std::string& root);

}  // namespace tavio
