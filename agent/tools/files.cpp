// The diff and the write of a proposed whole file.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/safe_write.hpp"
#include "tools/diff.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Creates `dir` and its missing parents.
void make_dirs(const std::string& dir) {
  // Recurses upward until a directory exists, then creates on the way back: with "/a" present,
  // "/a/b/c" stops at "/a", then makes "/a/b" and "/a/b/c".
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(detail::os_error(dir, ENOTDIR));
    return;
  }
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
  // Another process may create the directory between the stat above and this call, so EEXIST
  // counts as success.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw std::runtime_error(detail::os_error(dir, errno));
}

}  // namespace

FileDiff get_file_diff(const std::string& path, const std::string& content, const std::string& root) {
  FileDiff d;
  d.path = validate_path(path, root);
  d.relative_path = detail::relative_path(d.path, detail::resolved_root(root));
  struct stat st {};
  // A directory or other non-regular file at the path counts as new too, so nothing is read and
  // the original stays empty.
  d.is_new = !(::stat(d.path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  if (!d.is_new) {
    try {
      d.original = detail::read_text(d.path);
    } catch (const std::exception&) {
      // An existing file that cannot be read is diffed as if it were empty, while is_new stays
      // false.
      d.original.clear();
    }
  }
  d.modified = content;
  d.diff = detail::unified_diff(detail::split_lines(d.original), detail::split_lines(d.modified), d.relative_path);
  std::size_t start = 0;
  while (start < d.diff.size()) {
    std::size_t end = d.diff.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = d.diff.size();
    const std::string_view line(d.diff.data() + start, end - start);
    if (starts_with(line, "+") && !starts_with(line, "+++")) ++d.additions;
    if (starts_with(line, "-") && !starts_with(line, "---")) ++d.deletions;
    start = end + 1;
  }
  return d;
}

std::string apply_file_write(const std::string& path, const std::string& content, const std::string& root) {
  const std::string target = validate_path(path, root);
  const std::size_t slash = target.rfind('/');
  // The parent must exist before the write; a failure here throws before the target is touched.
  if (slash != std::string::npos && slash > 0) make_dirs(target.substr(0, slash));
  if (const std::error_code ec = write_file_safely(target, content)) {
    throw std::runtime_error(detail::os_error(target, ec.value()));
  }
  return "File written: " + detail::relative_path(target, detail::resolved_root(root));
}

}  // namespace tavio::tools
