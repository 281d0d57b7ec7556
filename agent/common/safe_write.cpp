#include "common/safe_write.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavio {
namespace {

constexpr int MAX_FINAL_LINKS = 40;  // as the kernel allows

std::error_code os_error(int e) { return {e, std::generic_category()}; }

// Follows the symbolic links that `path` itself names (its folders are the kernel's business),
// so that the file they lead to is written and the links stay.
std::error_code follow_final_links(std::string& path) {
  for (int i = 0; i < MAX_FINAL_LINKS; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : os_error(errno);
    if (!S_ISLNK(st.st_mode)) return {};
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) >= sizeof target) return os_error(ENAMETOOLONG);
    std::string next(target, static_cast<std::size_t>(n));
    if (next.empty()) return os_error(ENOENT);
    if (next[0] != '/') {
      const auto slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = std::move(next);
  }
  return os_error(ELOOP);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's file-creation mask, read without changing it (umask(2) cannot only read).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

std::error_code make_folders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : os_error(ENOTDIR);
  const std::string parent = folder_of(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto ec = make_folders(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// The folder's entry for the renamed file reaches the disk too (where the file system can).
void flush_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// For a target in a folder that takes no new file: its own bytes are overwritten, then it is
// cut to the new length.
std::error_code write_in_place(const std::string& target, std::string_view bytes) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::error_code ec = write_all(fd, bytes);
  if (!ec && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) ec = os_error(errno);
  if (!ec && ::fsync(fd) != 0) ec = os_error(errno);
  if (::close(fd) != 0 && !ec) ec = os_error(errno);
  return ec;
}

}  // namespace

std::error_code write_file_safely(const std::string& path, std::string_view bytes, SafeWriteOptions options) {
  if (path.empty() || has_nul(path)) return os_error(path.empty() ? ENOENT : EINVAL);
  std::string target = path;
  if (auto ec = follow_final_links(target)) return ec;
  const std::string dir = folder_of(target);
  if (options.make_parents) {
    if (auto ec = make_folders(dir)) return ec;
  }

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists) {
    if (S_ISDIR(old.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(old.st_mode)) return os_error(EINVAL);  // a device or a pipe is not replaced
    // A file the user may not write stays refused, as opening it for writing would be.
    if (::access(target.c_str(), W_OK) != 0) return os_error(errno);
  }

  std::string temp = (dir == "/" ? std::string() : dir) + "/." + name_of(target) + ".tavio-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (exists && (e == EACCES || e == EPERM)) return write_in_place(target, bytes);
    return os_error(e);
  }
  std::error_code ec = write_all(fd, bytes);
  if (!ec) {
    const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(fd, mode) != 0) ec = os_error(errno);
  }
  if (!ec && exists && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only a privileged process may give a file away; the new file then keeps our own ids.
  }
  if (!ec && ::fsync(fd) != 0) ec = os_error(errno);
  if (::close(fd) != 0 && !ec) ec = os_error(errno);
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = os_error(errno);
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  flush_folder(dir);
  return {};
}

}  // namespace tavio
