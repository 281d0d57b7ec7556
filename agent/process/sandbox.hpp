#pragma once
// The confinement of the programs the model starts. A policy (mode and writable folders) is
// built from the session's mode and the project; prepare_confinement turns it, in the agent,
// into what the kernel needs (a Landlock ruleset and, offline, a seccomp filter) or, where the
// kernel offers no Landlock, into a bubblewrap command in front of the program. The runner
// (start_child) then starts the program confined; everything it starts inherits the
// confinement, and nothing inside can lift it. Reading stays allowed wherever the user may read.
#include <linux/filter.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::process {

enum class SandboxMode {
  project,  // writes only in the project, the temporary folder, the user's caches and a few devices
  offline,  // as project, and no IPv4/IPv6 socket can be made
  off,      // no confinement
};

inline constexpr SandboxMode DEFAULT_SANDBOX_MODE = SandboxMode::project;

// "project", "offline", "off" (exactly, lower case); nullopt for anything else.
std::optional<SandboxMode> parse_sandbox_mode(std::string_view word);
std::string_view sandbox_mode_name(SandboxMode mode);

struct SandboxPolicy {
  SandboxMode mode = DEFAULT_SANDBOX_MODE;
  // Folders beneath which writing is allowed, and single device files that may be written;
  // each resolved (links followed) and existing when the policy was built.
  std::vector<std::string> writable_dirs;
  std::vector<std::string> writable_files;
  bool network = true;
};

// Where the environment puts the folders a policy opens; empty values take the fallbacks
// ($TMPDIR else /tmp; $XDG_CACHE_HOME else $HOME/.cache; $HOME/.npm).
struct SandboxPlaces {
  std::string tmpdir;
  std::string xdg_cache_home;
  std::string home;
  static SandboxPlaces from_environment();
};

// The policy of `mode` for a command in `project`: the project, the temporary folder, the
// cache folders, /dev/pts writable; /dev/null, /dev/zero, /dev/tty writable as files. Paths
// that do not exist are left out; a link is replaced by what it points to.
SandboxPolicy sandbox_policy(SandboxMode mode, const std::string& project, const SandboxPlaces& places);

// What the running system offers to confine a program.
struct SandboxMechanisms {
  int landlock_abi = 0;  // 0: no Landlock
  bool seccomp = false;  // seccomp filters with SECCOMP_RET_ERRNO
  std::string bwrap;     // a bubblewrap that can run here, or empty
  std::string why_not;   // for the log: what is missing, when something is
};

// Looked up once per process (bubblewrap is looked for, and tried with a run of `true`, only
// when the kernel lacks something); the test override below replaces it.
SandboxMechanisms sandbox_mechanisms();

// For tests only: stands in for what the kernel offers (a kernel without Landlock, a system
// without bubblewrap); nullopt goes back to the real lookup.
void set_sandbox_mechanisms_for_testing(std::optional<SandboxMechanisms> mechanisms);

// ---- the Landlock rules of a policy (landlock.cpp) ----

struct LandlockRule {
  std::string path;
  unsigned long long allowed = 0;
};

struct LandlockRules {
  unsigned long long handled = 0;  // the file-system rights the ruleset governs
  std::vector<LandlockRule> rules;
};

// The rights a ruleset of Landlock ABI `abi` governs for `policy` (every right that writes,
// removes, makes, truncates or moves a file that the ABI knows; never reading or executing), and
// one rule per writable path granting them (files get the subset that applies to files).
LandlockRules landlock_rules(const SandboxPolicy& policy, int abi);

// ---- the offline filter (seccomp_filter.cpp) ----

// A seccomp program for this machine's architecture: socket() of any family but AF_UNIX and
// AF_NETLINK fails with EPERM, io_uring_setup() fails with EPERM (its rings can make sockets),
// calls of another ABI (x32, a 32-bit program) end the process. Everything else is allowed.
std::vector<sock_filter> offline_filter();

// ---- a prepared confinement ----

class Confinement {
 public:
  enum class Kind { none, landlock, bwrap, unavailable };

  Confinement() = default;
  Confinement(Confinement&& other) noexcept;
  Confinement& operator=(Confinement&& other) noexcept;
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
  ~Confinement();

  Kind kind() const { return kind_; }
  // Why the program cannot be confined (unavailable), or why the ruleset could not be made.
  const std::string& reason() const { return reason_; }
  // bwrap: the command to put in front of the program's argument list.
  const std::vector<std::string>& wrapper() const { return wrapper_; }

  // landlock: confines the calling thread (and what it starts from then on) with system calls
  // only: no new privileges, the ruleset, the filter. 0, or the errno of the call that failed.
  int confine_this_thread() const;

 private:
  friend Confinement prepare_confinement(const SandboxPolicy& policy, const SandboxMechanisms& mechanisms);
  Kind kind_ = Kind::none;
  int ruleset_fd_ = -1;
  std::vector<sock_filter> filter_;
  std::vector<std::string> wrapper_;
  std::string reason_;
};

// Builds, in the agent, what confining a program under `policy` takes: a Landlock ruleset (and
// the offline filter when the policy has no network and seccomp is there), else a bubblewrap
// command, else `unavailable` with the reason. Mode off gives `none`.
Confinement prepare_confinement(const SandboxPolicy& policy, const SandboxMechanisms& mechanisms);

// The bubblewrap command that gives `policy`: the whole tree read-only, the writable folders
// bound writable, a fresh /dev, no network namespace of the host when offline.
std::vector<std::string> bwrap_wrapper(const SandboxPolicy& policy, const std::string& bwrap);

}  // namespace tavio::process
