#pragma once
// The native side: GTK windows holding one WebKit view each, the custom scheme that serves the
// embedded UI, the script message handler that carries bridge calls, and the Host operations
// the commands use.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_config.hpp"
#include "lib/bridge.hpp"
#include "lib/commands.hpp"
#include "lib/host.hpp"

namespace tavio::shell {

struct ShellOptions {
  // Where the web engine keeps local storage and caches; empty: the user's data and cache
  // folders, in a subfolder named by the application identifier.
  std::string data_dir, cache_dir;
  // Hands an address to the desktop; empty: the desktop's default handler.
  std::function<std::optional<std::string>(const std::string&)> open_external;
};

class ShellApp final : public Host {
 public:
  // Registers the scheme and message handler on a new web context. GTK must be initialised.
  ShellApp(const AppContext& context, const Bridge& bridge, std::shared_ptr<EventBus> bus, ShellOptions options = {});
  ~ShellApp() override;
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Creates and shows every window of the context, each loading its page.
  void create_windows();
  // Runs the GTK main loop until the last window has closed or exit() was called.
  int run_loop();

  GtkWindow* window(std::string_view label) const;
  WebKitWebView* webview(std::string_view label) const;

  // Host
  std::vector<std::string> window_labels() override;
  std::optional<WindowInfo> window_info(std::string_view label) override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<MonitorInfo> primary_monitor() override;
  Point cursor_position() override;
  void toggle_maximize(std::string_view label) override;
  std::optional<std::pair<Point, Size>> webview_bounds(std::string_view label) override;
  void toggle_devtools(std::string_view label) override;
  void file_dialog(std::string_view label, const FileDialogRequest& request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void message_dialog(std::string_view label, const MessageDialogRequest& request,
                      std::function<void(bool)> done) override;
  void exit(int code) override;
  std::optional<std::string> restart() override;
  std::optional<std::string> open_external(const std::string& uri) override;
  void deliver_event(std::string_view label, const nlohmann::json& event) override;
  std::string engine_version() override;

 private:
  struct View {
    std::string label;
    const WindowConfig* config = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    WebKitUserContentManager* content = nullptr;
    ShellApp* app = nullptr;
  };

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer view);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer view);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer view);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer view);
  static void on_destroy(GtkWidget*, gpointer view);

  View* find(std::string_view label) const;
  void open_new_window_request(const char* uri);

  const AppContext& context_;
  const Bridge& bridge_;
  std::shared_ptr<EventBus> bus_;
  ShellOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;
  int exit_code_ = 0;
  bool loop_running_ = false;
  bool quit_requested_ = false;
};

// The page script that gives the UI its command API (window.__TAVIO_NATIVE__).
extern const char* const BRIDGE_SCRIPT;

}  // namespace tavio::shell
