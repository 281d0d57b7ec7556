#pragma once
// The command groups the page may call, each added to a Bridge by one function.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_config.hpp"
#include "lib/bridge.hpp"

namespace tavio::shell {

// Listeners registered by pages, by event name and window.
class EventBus {
 public:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::string window;
  };
  std::uint32_t listen(std::string event, std::string window);
  // False when no listener of `window` has that id.
  bool unlisten(std::uint32_t id, std::string_view window);
  // Forgets every listener of a window (its page was replaced).
  void forget_window(std::string_view window);
  // Listeners of `event`, all of them or only those of window `target`.
  std::vector<Listener> listeners(std::string_view event, std::optional<std::string_view> target) const;

 private:
  std::uint32_t next_id_ = 1;
  std::vector<Listener> listeners_;
};

// Event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// The sidecar group's rule for opening an address: it begins with "mailto:", "tel:",
// "http://" or "https://", followed by a word character.
bool url_allowed_to_open(std::string_view url);

void add_sidecar_commands(Bridge& bridge, const SidecarConfig& config);
void add_process_commands(Bridge& bridge);
void add_dialog_commands(Bridge& bridge);
void add_app_commands(Bridge& bridge, const AppIdentity& identity);
void add_event_commands(Bridge& bridge, std::shared_ptr<EventBus> bus);
void add_path_commands(Bridge& bridge, const AppIdentity& identity, std::string executable_dir);
void add_window_commands(Bridge& bridge);
void add_webview_commands(Bridge& bridge);
// The application's own command: answers the agent's port, allowed for every window.
void add_agent_port_command(Bridge& bridge);

}  // namespace tavio::shell
