#pragma once
// What the bridge's commands need from the native side: window state, dialogs, leaving the
// process, handing a URI to the desktop, and delivering events to a page. The GTK window
// implements it; tests use a fake.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavio::shell {

struct Point {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};

struct MonitorInfo {
  std::string name;
  Point position;
  Size size;
  double scale_factor = 1.0;
};

struct WindowInfo {
  std::string title;
  std::string theme;  // "light" or "dark"
  Size inner_size, outer_size;
  Point inner_position, outer_position;
  double scale_factor = 1.0;
  bool maximized = false, minimized = false, fullscreen = false, focused = false, visible = false;
  bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  std::optional<MonitorInfo> monitor;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for all
};

struct FileDialogRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

struct MessageDialogRequest {
  enum class Buttons { Ok, YesNo, OkCancel };
  Buttons buttons = Buttons::Ok;
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label, cancel_label;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual std::vector<std::string> window_labels() = 0;
  virtual std::optional<WindowInfo> window_info(std::string_view label) = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual Point cursor_position() = 0;
  virtual void toggle_maximize(std::string_view label) = 0;

  // Position and size of a window's webview inside the window.
  virtual std::optional<std::pair<Point, Size>> webview_bounds(std::string_view label) = 0;
  virtual void toggle_devtools(std::string_view label) = 0;

  // `done` gets the chosen paths, or nullopt when the user cancelled.
  virtual void file_dialog(std::string_view label, const FileDialogRequest& request,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // `done` gets true for OK / Yes.
  virtual void message_dialog(std::string_view label, const MessageDialogRequest& request,
                              std::function<void(bool)> done) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Starts a new instance of the program and ends this one; the error text on failure.
  virtual std::optional<std::string> restart() = 0;
  // Hands a URI to the desktop's default handler (the user's browser for web addresses);
  // the error text on failure.
  virtual std::optional<std::string> open_external(const std::string& uri) = 0;
  // Runs the page's event handler of one listener.
  virtual void deliver_event(std::string_view label, const nlohmann::json& event) = 0;
  // Version of the web engine the window uses.
  virtual std::string engine_version() = 0;
};

}  // namespace tavio::shell
