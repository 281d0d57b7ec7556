#pragma once
// Start-up of tavio-code: the builder that collects command groups and the setup hook, the
// context built on its own thread, the window, the agent launch, the event loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_config.hpp"
#include "lib/bridge.hpp"

namespace tavio::shell {

class ShellApp;
class EventBus;

// Adds a command group to the bridge once the context is known.
using Plugin = std::function<void(Bridge&, const AppContext&)>;
// Runs once on the main thread right after the windows exist; a returned text is fatal.
using SetupHook = std::function<std::optional<std::string>(ShellApp&)>;

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& commands(Plugin commands);
  AppBuilder& setup(SetupHook hook);
  // The bridge as the windows get it: the core command groups, then the plugins in the order
  // they were registered, then the event commands on `bus`.
  Bridge make_bridge(const AppContext& context, std::shared_ptr<EventBus> bus) const;
  // Initialises GTK, creates the windows, calls the setup hook and runs the event loop.
  // Returns the process's exit status; fatal errors are printed on standard error.
  int run(const AppContext& context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
};

// The framework's core command groups (application, events, paths, windows, webviews) and the
// three plugins, in the order they are registered.
Plugin core_commands();
Plugin sidecar_plugin();
Plugin process_plugin();
Plugin dialog_plugin();

// Builds the context on a thread named "tavio-context" with an 8 MiB stack and waits for it.
struct ContextResult {
  std::optional<AppContext> context;
  bool thread_failed = false;  // the thread could not be created
  std::string error;
};
ContextResult build_context_on_thread(const AssetTable& assets);

// Tavio Code's builder: the sidecar, process and dialog plugins, get_agent_port, and the
// agent launch as setup hook.
AppBuilder app_builder();

// The program: start-up sequence, event loop; returns the exit status.
int run();

}  // namespace tavio::shell
