#pragma once
// Recursive project watcher: an inotify thread that first adds a watch to every folder of the
// project that is not ignored (a big project takes a while; the caller does not wait for it),
// then, for every change not under an ignored folder, (re)arms a 0.5 s debounce timer on the event loop; when it fires, `refresh` runs on
// the event loop. A burst of changes therefore gives one refresh after its last event.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/asio.hpp"

namespace tavio::watcher {

// True when any "/"-separated component of `path` is "vendor", "__pycache__", "node_modules",
// ".git", ".venv" or ".cache".
bool should_ignore(std::string_view path);

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Stops the notifier thread without waiting for it. A refresh already scheduled still runs.
  virtual void stop() = 0;
  // True once every folder that was there at the start is watched.
  virtual bool ready() const = 0;
};

// Starts watching `root` recursively; returns null when `root` is empty or not a folder.
// Logs "File watcher started: %s". `refresh` is called on `loop`, never on the notifier thread.
std::unique_ptr<FileWatcher> start_watcher(asio::any_io_executor loop, const std::string& root,
                                           std::function<void()> refresh);

}  // namespace tavio::watcher
