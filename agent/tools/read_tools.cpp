// The list_directory and read_file tools.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "common/utf8.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {
namespace {

constexpr std::size_t LIST_LIMIT = 100;
constexpr long long READ_LIMIT = 500;

// Python-style slice bound: negative counts from the end; clipped to [0, size].
long long slice_bound(long long v, long long size) {
  if (v < 0) v += size;
  return std::clamp(v, 0LL, size);
}

}  // namespace

std::string tool_list_directory(const json& args, const std::string& root) {
  const std::string dir = validate_path(string_arg(args, "path").value_or(root), root);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "Directory not found: " + dir;

  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) throw std::runtime_error(os_error(dir, errno));
  struct Entry {
    std::string name;
    bool folder;  // known from the folder itself to be a folder (not a link to one)
    bool operator<(const Entry& other) const { return name < other.name; }
  };
  std::vector<Entry> entries;
  while (const dirent* de = ::readdir(handle.get())) {
    if (de->d_name[0] != '.') entries.push_back({de->d_name, de->d_type == DT_DIR});  // also drops "." and ".."
  }
  std::sort(entries.begin(), entries.end());

  std::vector<std::string> rendered;
  rendered.reserve(entries.size());
  const int dir_fd = ::dirfd(handle.get());  // names are looked up in the open folder, not from the root again
  for (const auto& [name, folder] : entries) {
    // A folder needs no size, so only the other entries (and file systems that leave the
    // type unknown) cost a look-up.
    if (folder) {
      rendered.push_back(name + "/");
      continue;
    }
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) throw std::runtime_error(os_error(join_path(dir, name), errno));
    if (S_ISDIR(st.st_mode)) {
      rendered.push_back(name + "/");
    } else {
      rendered.push_back(name + " (" + std::to_string(st.st_size) + " bytes)");
    }
  }
  if (rendered.empty()) return "(empty directory)";
  std::string out;
  for (std::size_t i = 0; i < rendered.size() && i < LIST_LIMIT; ++i) {
    if (i) out += '\n';
    out += rendered[i];
  }
  return sanitize_utf8(out);
}

std::string tool_read_file(const json& args, const std::string& root) {
  const std::string path = validate_path(string_arg(args, "absolute_path").value_or(""), root);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "File not found: " + path;
  const long long offset = integer_arg(args, "offset", 0);
  const long long limit = integer_arg(args, "limit", READ_LIMIT);

  std::string text;
  try {
    text = read_text(path);
  } catch (const std::exception& e) {
    return "Error reading " + path + ": " + e.what();
  }
  const std::vector<std::string_view> lines = split_lines(text);
  const long long total = static_cast<long long>(lines.size());
  const long long first = slice_bound(offset, total);
  const long long last = slice_bound(offset + limit, total);

  std::string out = "File: " + path + " (" + std::to_string(total) + " lines, showing " +
                    std::to_string(offset + 1) + "-" + std::to_string(std::min(offset + limit, total)) + ")\n";
  char number[32];
  for (long long i = first; i < last; ++i) {
    std::snprintf(number, sizeof number, "%4lld | ", offset + 1 + (i - first));
    out += number;
    out += lines[static_cast<std::size_t>(i)];
  }
  return out;
}

}  // namespace tavio::tools::detail
