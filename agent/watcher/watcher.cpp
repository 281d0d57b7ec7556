#include "watcher/watcher.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace tavio::watcher {
namespace {

constexpr std::string_view SKIP_DIRS[] = {"vendor", "__pycache__", "node_modules", ".git", ".venv", ".cache"};

constexpr auto DEBOUNCE_DELAY = std::chrono::milliseconds(500);

// Every kind of change to files and folders: creation, deletion, modification, move.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The debounce timer and the refresh; touched on the event loop only. A pending wait keeps it
// alive, so a refresh that was scheduled still runs after the watcher has stopped.
class Debounce : public std::enable_shared_from_this<Debounce> {
 public:
  Debounce(asio::any_io_executor loop, std::function<void()> refresh)
      : timer_(std::move(loop)), refresh_(std::move(refresh)) {}

  asio::any_io_executor executor() { return timer_.get_executor(); }

  // (Re)starts the delay; only the latest arming runs the refresh, even when an earlier wait
  // had already expired and its handler was queued.
  void arm() {
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(DEBOUNCE_DELAY);
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->generation_) return;
      self->run_refresh();
    });
  }

 private:
  void run_refresh() {
    try {
      refresh_();
    } catch (const std::exception& e) {
      LOG_ERROR("File watcher: failed to send tree: {}", e.what());
    } catch (...) {
      LOG_ERROR("File watcher: failed to send tree: {}", "unknown error");
    }
  }

  asio::steady_timer timer_;
  std::function<void()> refresh_;
  std::uint64_t generation_ = 0;
};

// The inotify side. Owned jointly by the FileWatcher handle and the notifier thread, so the
// thread never outlives what it reads. Everything but `mutex_`/`debounce_` and the wake
// descriptor belongs to the notifier thread once it has started.
class Notifier {
 public:
  Notifier(int inotify_fd, int wake_fd, std::string root, std::shared_ptr<Debounce> debounce)
      : fd_(inotify_fd), wake_fd_(wake_fd), root_(std::move(root)), debounce_(std::move(debounce)) {}

  ~Notifier() {
    ::close(fd_);
    ::close(wake_fd_);
  }

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `root_` and every folder below it that is not ignored, then handles events until
  // stopped. Events of the folders watched first wait in the queue meanwhile.
  void run() {
    add_tree(root_, /*follow_top=*/true);
    if (stopped()) return;
    LOG_INFO("File watcher: {} folders watched", paths_.size());
    ready_.store(true, std::memory_order_release);
    handle_events();
  }

  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // Any thread. After it returns no new refresh is scheduled; the thread is woken and exits.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!debounce_) return;
      debounce_.reset();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void handle_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        LOG_ERROR("File watcher: poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0 || stopped()) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        LOG_ERROR("File watcher: read failed: {}", std::strerror(errno));
        return;
      }
      bool changed = false;
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        changed = handle(*event) || changed;
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (changed) schedule_refresh();
    }
  }

 private:
  bool stopped() {
    std::lock_guard lock(mutex_);
    return !debounce_;
  }

  // Re-arms the debounce on the event loop. Posting under the lock means that once stop()
  // has returned nothing new is scheduled.
  void schedule_refresh() {
    std::lock_guard lock(mutex_);
    if (!debounce_) return;
    asio::post(debounce_->executor(), [debounce = debounce_] { debounce->arm(); });
  }

  // Updates the watches for `event`; true when it is a change to report.
  bool handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost, folder creations among them: pick up any folder not yet watched.
      add_tree(root_, /*follow_top=*/true);
      return !should_ignore(root_);
    }
    const auto it = paths_.find(event.wd);
    if (it == paths_.end()) return false;
    if (event.mask & IN_IGNORED) {
      paths_.erase(it);
      return false;
    }
    const std::string path = event.len > 0 ? join(it->second, event.name) : it->second;
    if (event.mask & IN_ISDIR) {
      if (event.mask & IN_MOVED_FROM) forget_tree(path);
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path, /*follow_top=*/false);
    }
    return !should_ignore(path);
  }

  // Watches `top` and the folders below it. Folders created inside a new folder before its
  // watch existed are found by this scan. Symbolic links are not followed (except for the
  // project root itself), and a folder reached twice (a bind mount) is not entered again.
  void add_tree(const std::string& top, bool follow_top) {
    std::unordered_set<int> seen;
    std::vector<std::pair<std::string, bool>> stack{{top, follow_top}};
    std::size_t listed = 0;
    while (!stack.empty()) {
      if (++listed % 256 == 0 && stopped()) return;
      auto [dir, follow] = std::move(stack.back());
      stack.pop_back();
      if (should_ignore(dir)) continue;
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), WATCH_MASK | (follow ? 0 : IN_DONT_FOLLOW));
      if (wd < 0) {
        if (errno == ENOSPC && !limit_logged_) {
          limit_logged_ = true;
          LOG_WARN("File watcher: inotify watch limit reached; folders beyond it are not watched (first: {})", dir);
        }
        continue;
      }
      if (!seen.insert(wd).second) continue;
      const auto [it, inserted] = paths_.emplace(wd, dir);
      if (!inserted && it->second != dir) continue;  // already watched under another path
      list_subfolders(dir, stack);
    }
  }

  static void list_subfolders(const std::string& dir, std::vector<std::pair<std::string, bool>>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      std::string path = join(dir, name);
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) out.emplace_back(std::move(path), false);
    }
    ::closedir(d);
  }

  // Drops the watches of a folder that moved away; if it moved within the tree, its new
  // location is watched afresh by the matching IN_MOVED_TO.
  void forget_tree(const std::string& dir) {
    const std::string prefix = dir + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->second == dir || it->second.starts_with(prefix)) {
        ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const int fd_;
  const int wake_fd_;
  const std::string root_;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> folder
  bool limit_logged_ = false;
  std::atomic<bool> ready_{false};

  std::mutex mutex_;
  std::shared_ptr<Debounce> debounce_;  // null once stopped
};

class InotifyWatcher final : public FileWatcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}
  ~InotifyWatcher() override { notifier_->stop(); }
  void stop() override { notifier_->stop(); }
  bool ready() const override { return notifier_->ready(); }

 private:
  std::shared_ptr<Notifier> notifier_;
};

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool should_ignore(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    for (std::string_view skip : SKIP_DIRS) {
      if (component == skip) return true;
    }
    start = end + 1;
  }
  return false;
}

std::unique_ptr<FileWatcher> start_watcher(asio::any_io_executor loop, const std::string& root,
                                           std::function<void()> refresh) {
  if (root.empty()) return nullptr;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR("File watcher: cannot start for {}: {}", root, std::strerror(errno));
    return nullptr;
  }
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    LOG_ERROR("File watcher: cannot start for {}: {}", root, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }

  auto debounce = std::make_shared<Debounce>(std::move(loop), std::move(refresh));
  auto notifier = std::make_shared<Notifier>(fd, wake_fd, without_trailing_slashes(root), std::move(debounce));
  try {
    std::thread([notifier] { notifier->run(); }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("File watcher: cannot start for {}: {}", root, e.what());
    notifier->stop();
    return nullptr;
  }
  LOG_INFO("File watcher started: {}", root);
  return std::make_unique<InotifyWatcher>(std::move(notifier));
}

}  // namespace tavio::watcher
