// The project file tree shown by the UI.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/glob.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

bool hidden_from_tree(const char* name) {
  static constexpr std::string_view skipped[] = {"vendor", "node_modules", "__pycache__", ".git"};
  if (name[0] == '.') return true;
  return std::find(std::begin(skipped), std::end(skipped), std::string_view(name)) != std::end(skipped);
}

// Lists the directory open at `fd` (taking ownership of it) into `out`. An entry whose type or
// size cannot be read (a dangling symbolic link, say) is listed as a file of size 0.
void walk(int fd, const std::string& prefix, int depth, int limit, std::vector<FileTreeNode>& out) {
  std::vector<detail::DirEntry> names;
  detail::read_dir(fd, names);
  std::erase_if(names, [](const detail::DirEntry& e) { return hidden_from_tree(e.name.c_str()); });
  std::sort(names.begin(), names.end(),
            [](const detail::DirEntry& x, const detail::DirEntry& y) { return x.name < y.name; });
  out.reserve(names.size());
  for (detail::DirEntry& entry : names) {
    FileTreeNode node;
    node.path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    struct stat st {};
    bool is_dir = entry.type == DT_DIR;
    if (!is_dir) {
      if (::fstatat(fd, entry.name.c_str(), &st, 0) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        if (!is_dir) node.size = static_cast<std::uintmax_t>(st.st_size);
      }
    }
    node.is_directory = is_dir;
    if (is_dir && depth + 1 <= limit) {
      const int child = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) walk(child, node.path, depth + 1, limit, node.children);
    }
    node.name = std::move(entry.name);
    out.push_back(std::move(node));
  }
  ::close(fd);
}

}  // namespace

std::vector<FileTreeNode> build_file_tree(const std::string& root, int depth_limit) {
  std::vector<FileTreeNode> tree;
  if (root.empty() || depth_limit < 0) return tree;
  try {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, "", 0, depth_limit, tree);
  } catch (...) {
    tree.clear();
  }
  return tree;
}

}  // namespace tavio::tools
