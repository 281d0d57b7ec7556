// The project file tree shown by the UI.
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <sys/stat.h>
#include <thread>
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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

int open_dir_at(int fd, const char* path) { return ::openat(fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A directory whose listing is still to be made: its path from the root, its depth and the
// children of its node, to fill.
struct Pending {
  std::string path;
  int depth;
  std::vector<FileTreeNode>* children;
};

// Lists the directory open at `fd` into `out`. An entry whose type or size cannot be read (a
// dangling symbolic link, say) is listed as a file of size 0. Directories within the depth limit
// are listed in turn, or, given `later`, added to it instead.
void walk(int fd, const std::string& prefix, int depth, int limit, std::vector<FileTreeNode>& out,
          std::vector<Pending>* later = nullptr) {
  std::vector<detail::DirEntry> names;
  detail::read_dir(fd, names);
  std::erase_if(names, [](const detail::DirEntry& e) { return hidden_from_tree(e.name.c_str()); });
  std::sort(names.begin(), names.end(),
            [](const detail::DirEntry& x, const detail::DirEntry& y) { return x.name < y.name; });
  out.reserve(names.size());  // no reallocation below: `later` keeps pointers into it
  for (detail::DirEntry& entry : names) {
    FileTreeNode& node = out.emplace_back();
    if (prefix.empty()) {
      node.path = entry.name;
    } else {
      node.path.reserve(prefix.size() + 1 + entry.name.size());
      node.path.append(prefix).append(1, '/').append(entry.name);
    }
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
      if (later) {
        later->push_back({node.path, depth + 1, &node.children});
      } else {
        const Fd child(open_dir_at(fd, entry.name.c_str()));
        if (child.get() >= 0) walk(child.get(), node.path, depth + 1, limit, node.children);
      }
    }
    node.name = std::move(entry.name);
  }
}

void walk_pending(int root_fd, const Pending& p, int limit, std::vector<Pending>* later = nullptr) {
  const Fd fd(open_dir_at(root_fd, p.path.c_str()));
  if (fd.get() >= 0) walk(fd.get(), p.path, p.depth, limit, *p.children, later);
}

// Big trees are listed by several threads: the first levels by this one, breadth first, until
// there are enough directories to share; then each thread takes whole directories from those.
void walk_tree(int root_fd, int limit, std::vector<FileTreeNode>& tree) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<Pending> pending;
  walk(root_fd, "", 0, limit, tree, &pending);
  for (int level = 1; level < 3 && !pending.empty() && pending.size() < 4 * threads; ++level) {
    std::vector<Pending> next;
    for (const Pending& p : pending) walk_pending(root_fd, p, limit, &next);
    pending = std::move(next);
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  const auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < pending.size();) walk_pending(root_fd, pending[i], limit);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mu);
      failure = std::current_exception();
      next = pending.size();
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads && t < pending.size(); ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there are do the work.
  }
  work();
  for (auto& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<FileTreeNode> build_file_tree(const std::string& root, int depth_limit) {
  std::vector<FileTreeNode> tree;
  if (root.empty() || depth_limit < 0) return tree;
  try {
    const Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) walk_tree(fd.get(), depth_limit, tree);
  } catch (...) {
    tree.clear();
  }
  return tree;
}

}  // namespace tavio::tools
