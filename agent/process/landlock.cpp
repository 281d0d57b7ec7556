// The Landlock rules of a sandbox policy, and the ruleset the kernel makes of them.
#include <linux/landlock.h>

#include "process/sandbox_internal.hpp"
#include "process/sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavio::process {
namespace {

// Rights by the ABI that brought them; the system headers may predate the later ones.
constexpr unsigned long long FS_WRITE_FILE = 1ULL << 1;
constexpr unsigned long long FS_REMOVE_DIR = 1ULL << 4;
constexpr unsigned long long FS_REMOVE_FILE = 1ULL << 5;
constexpr unsigned long long FS_MAKE_ALL = (1ULL << 6) | (1ULL << 7) | (1ULL << 8) | (1ULL << 9) | (1ULL << 10) |
                                           (1ULL << 11) | (1ULL << 12);  // char, dir, reg, sock, fifo, block, sym
constexpr unsigned long long FS_REFER = 1ULL << 13;                     // ABI 2
constexpr unsigned long long FS_TRUNCATE = 1ULL << 14;                  // ABI 3

// Rights that apply to a file itself (the others only to what a folder holds).
constexpr unsigned long long FILE_RIGHTS = FS_WRITE_FILE | FS_TRUNCATE;

}  // namespace

LandlockRules landlock_rules(const SandboxPolicy& policy, int abi) {
  LandlockRules out;
  if (abi < 1 || policy.mode == SandboxMode::off) return out;
  // Reading, listing and executing are never governed: they stay as the user's rights allow.
  // ABI 5's device ioctl right is left alone too: it is no write, and governing it would refuse
  // a terminal's ioctls to a program that only reads.
  out.handled = FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_ALL;
  if (abi >= 2) out.handled |= FS_REFER;
  if (abi >= 3) out.handled |= FS_TRUNCATE;
  for (const std::string& dir : policy.writable_dirs) out.rules.push_back({dir, out.handled});
  for (const std::string& file : policy.writable_files) out.rules.push_back({file, out.handled & FILE_RIGHTS});
  return out;
}

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

int make_landlock_ruleset(const LandlockRules& rules, std::string& error) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rules.handled;
  const int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (fd < 0) {
    error = std::string("landlock_create_ruleset: ") + std::strerror(errno);
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (const LandlockRule& rule : rules.rules) {
    const int path_fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (path_fd < 0) continue;  // gone since the policy was made: nothing to open up
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rule.allowed;
    beneath.parent_fd = path_fd;
    const long rc = ::syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    const int err = errno;
    ::close(path_fd);
    if (rc != 0) {
      error = "landlock_add_rule " + rule.path + ": " + std::strerror(err);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace tavio::process
