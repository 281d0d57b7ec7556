// Sandbox modes, policies, what the system offers, and the confinement prepared from them.
#include "process/sandbox.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.hpp"
#include "process/process.hpp"
#include "process/sandbox_internal.hpp"

namespace tavio::process {
namespace {

// Indexed by the numeric value of SandboxMode. parse_sandbox_mode and sandbox_mode_name cast
// between position and enumerator, so this order must follow the enum's.
constexpr std::string_view MODE_NAMES[] = {"project", "offline", "off"};

// An unset variable and an empty one look the same to callers.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The real path of an existing `path`; empty when it does not exist.
std::string real_or_empty(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Entries are compared by real path, so a project reached through a symbolic link to /tmp and /tmp
// itself give one entry. Paths that are absent or of the wrong kind are dropped silently; nothing
// is created.
void add_existing(std::vector<std::string>& into, const std::string& path, bool want_dir) {
  const std::string real = real_or_empty(path);
  if (real.empty()) return;
  struct stat st {};
  // With want_dir false anything but a directory passes, which lets device nodes through.
  if (::stat(real.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != want_dir) return;
  for (const std::string& have : into) {
    if (have == real) return;
  }
  into.push_back(real);
}

// A bubblewrap on PATH that can make its namespaces here (user namespaces may be refused).
std::string working_bwrap(std::string& why_not) {
  std::string found;
  const std::string path = env_or_empty("PATH");
  // The "<=" lets an empty last piece count: "/a:" gives /a/bwrap and then ./bwrap, since an empty
  // PATH entry means the current directory.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string candidate = (end > at ? path.substr(at, end - at) : std::string(".")) + "/bwrap";
    if (::access(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      break;
    }
    at = end + 1;
  }
  if (found.empty()) {
    why_not = "bwrap not found on PATH";
    return {};
  }
  // The probe sets no confinement, so it doesn't depend on the answer being worked out here.
  ProcessSpec probe;
  probe.argv = {found, "--ro-bind", "/", "/", "--dev", "/dev", "true"};
  probe.timeout = std::chrono::seconds(10);
  const ProcessResult r = run_process(probe);
  // A probe killed at its time limit has exit code -1 and is turned down here too.
  if (r.started() && r.exit_code == 0) return found;
  std::string err = r.started() ? r.err : r.start_error;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  why_not = found + " cannot run here: " + (err.empty() ? "exit status " + std::to_string(r.exit_code) : err);
  return {};
}

SandboxMechanisms look_up_mechanisms() {
  SandboxMechanisms m;
  m.landlock_abi = landlock_abi();
  m.seccomp = seccomp_errno_available();
  std::vector<std::string> missing;
  if (m.landlock_abi == 0) missing.push_back("the kernel offers no Landlock");
  if (!m.seccomp) missing.push_back("the kernel offers no seccomp filters");
  // bwrap is looked for only when a kernel mechanism is missing, which spares the probe otherwise.
  // An empty bwrap can therefore also mean that nobody looked.
  if (!missing.empty()) {
    std::string why_bwrap;
    m.bwrap = working_bwrap(why_bwrap);
    if (!why_bwrap.empty()) missing.push_back(why_bwrap);
  }
  for (std::size_t i = 0; i < missing.size(); ++i) m.why_not += (i ? "; " : "") + missing[i];
  return m;
}

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<SandboxMechanisms>& override_value() {
  static std::optional<SandboxMechanisms> v;
  return v;
}

// Limits the warning in prepare_confinement to one per process; the testing setter clears it.
std::atomic<bool> unavailable_logged{false};

}  // namespace

std::optional<SandboxMode> parse_sandbox_mode(std::string_view word) {
  for (std::size_t i = 0; i < std::size(MODE_NAMES); ++i) {
    if (word == MODE_NAMES[i]) return static_cast<SandboxMode>(i);
  }
  return std::nullopt;
}

std::string_view sandbox_mode_name(SandboxMode mode) { return MODE_NAMES[static_cast<std::size_t>(mode)]; }

SandboxPlaces SandboxPlaces::from_environment() {
  return {env_or_empty("TMPDIR"), env_or_empty("XDG_CACHE_HOME"), env_or_empty("HOME")};
}

// Mode off returns with network allowed and empty lists, because prepare_confinement then applies
// nothing.
SandboxPolicy sandbox_policy(SandboxMode mode, const std::string& project, const SandboxPlaces& places) {
  SandboxPolicy p;
  p.mode = mode;
  p.network = mode != SandboxMode::offline;
  if (mode == SandboxMode::off) return p;
  add_existing(p.writable_dirs, project, true);
  // /tmp stands in only for an unset or empty TMPDIR. One that names a missing directory adds no
  // entry.
  add_existing(p.writable_dirs, places.tmpdir.empty() ? "/tmp" : places.tmpdir, true);
  if (!places.xdg_cache_home.empty()) add_existing(p.writable_dirs, places.xdg_cache_home, true);
  else if (!places.home.empty()) add_existing(p.writable_dirs, places.home + "/.cache", true);
  if (!places.home.empty()) add_existing(p.writable_dirs, places.home + "/.npm", true);
  add_existing(p.writable_dirs, "/dev/pts", true);
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/tty"}) add_existing(p.writable_files, device, false);
  return p;
}

SandboxMechanisms sandbox_mechanisms() {
  {
    // The lock covers the override only. The look-up below, which may wait on the probe, runs
    // outside it, once per process; other threads wait for the static to be ready.
    std::lock_guard lock(override_mutex());
    if (override_value()) return *override_value();
  }
  static const SandboxMechanisms real = look_up_mechanisms();
  return real;
}

void set_sandbox_mechanisms_for_testing(std::optional<SandboxMechanisms> mechanisms) {
  std::lock_guard lock(override_mutex());
  override_value() = std::move(mechanisms);
  unavailable_logged = false;
}

// The assignment closes a non-negative ruleset_fd_ in its target, so the members' initial values
// must include a negative one.
Confinement::Confinement(Confinement&& other) noexcept { *this = std::move(other); }

Confinement& Confinement::operator=(Confinement&& other) noexcept {
  if (this != &other) {
    if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
    kind_ = other.kind_;
    ruleset_fd_ = other.ruleset_fd_;
    filter_ = std::move(other.filter_);
    wrapper_ = std::move(other.wrapper_);
    reason_ = std::move(other.reason_);
    // The source gives up the descriptor, so exactly one object closes it.
    other.kind_ = Kind::none;
    other.ruleset_fd_ = -1;
  }
  return *this;
}

Confinement::~Confinement() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
}

// Returns 0 or an errno value. The limits can't be lifted again and pass to whatever the thread
// starts, so call it on a thread that is used for nothing else. For kinds other than landlock it
// does nothing and still returns 0, so success alone doesn't mean confined.
int Confinement::confine_this_thread() const {
  if (kind_ != Kind::landlock) return 0;
  // Must come first: without this flag the kernel refuses both following steps to an unprivileged
  // thread.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd_, 0) != 0) return errno;
  if (!filter_.empty()) return install_seccomp_filter(filter_);
  return 0;
}

Confinement prepare_confinement(const SandboxPolicy& policy, const SandboxMechanisms& mechanisms) {
  Confinement c;
  if (policy.mode == SandboxMode::off) return c;
  // Offline mode relies on the seccomp filter to cut the network, so Landlock without seccomp
  // serves only policies that allow it. Otherwise bubblewrap is tried.
  const bool landlock_serves = mechanisms.landlock_abi > 0 && (policy.network || mechanisms.seccomp);
  if (landlock_serves) {
    std::string error;
    const int fd = make_landlock_ruleset(landlock_rules(policy, mechanisms.landlock_abi), error);
    if (fd >= 0) {
      c.kind_ = Confinement::Kind::landlock;
      c.ruleset_fd_ = fd;
      if (!policy.network) c.filter_ = offline_filter();
      return c;
    }
    // Kept so that, if bubblewrap can't step in, the reason given is this failure and not the
    // general why_not.
    c.reason_ = error;
  }
  if (!mechanisms.bwrap.empty()) {
    c.kind_ = Confinement::Kind::bwrap;
    c.wrapper_ = bwrap_wrapper(policy, mechanisms.bwrap);
    return c;
  }
  c.kind_ = Confinement::Kind::unavailable;
  if (c.reason_.empty()) c.reason_ = mechanisms.why_not.empty() ? "no confinement mechanism" : mechanisms.why_not;
  // exchange returns the old value, so of several threads arriving together only one logs.
  if (!unavailable_logged.exchange(true)) {
    LOG_WARN("Sandbox unavailable, the model's commands are refused: {}", c.reason_);
  }
  return c;
}

// Gives the words to put in front of the program's own argv. bubblewrap applies mounts in the
// order given, so the read-only root comes first and the writable directories are laid over it.
std::vector<std::string> bwrap_wrapper(const SandboxPolicy& policy, const std::string& bwrap) {
  std::vector<std::string> w = {bwrap, "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev"};
  for (const std::string& dir : policy.writable_dirs) {
    // The fresh /dev already holds the writable devices.
    if (dir == "/dev" || dir.rfind("/dev/", 0) == 0) continue;
    w.insert(w.end(), {"--bind", dir, dir});
  }
  if (!policy.network) w.push_back("--unshare-net");
  // Ends bubblewrap's options, so a program name beginning with "-" isn't read as one.
  w.push_back("--");
  return w;
}

}  // namespace tavio::process
