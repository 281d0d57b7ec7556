/*
 * Assembles the shell from plugins and runs it. An AppBuilder only stores callables; run() sets up
 * GTK, lets the callables fill a Bridge, creates the windows, calls the setup hook and enters the
 * event loop. One EventBus is shared by the event commands and the ShellApp, so both see the same
 * listeners. The context comes from outside run() and can be built beforehand by
 * build_context_on_thread(), which blocks its caller until the result is ready.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>

#include "lib/commands.hpp"
#include "lib/sidecar.hpp"
#include "lib/window.hpp"

namespace tavio::shell {

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Shares the list with plugin(), so calls to both keep their relative order.
AppBuilder& AppBuilder::commands(Plugin commands) { return plugin(std::move(commands)); }

// Holds a single hook; a second call replaces the first.
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

int AppBuilder::run(const AppContext& context) {
  const std::string app_name = context.identity.product_name;
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(app_name.c_str());
  // The shell reads nothing from its command line, so GTK gets none of it either.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "error while running %s: cannot open display: %s\n", app_name.c_str(),
                 display != nullptr ? display : "(none)");
    return 1;
  }

  auto bus = std::make_shared<EventBus>();
  const Bridge bridge = make_bridge(context, bus);
  // Declared after the bridge and the bus handle, so it is destroyed before them on every return
  // path.
  ShellApp app(context, bridge, bus);
  app.create_windows();
  if (setup_) {
    // A returned text ends the start-up with status 1 before the loop is entered, although the
    // windows already exist.
    if (auto fatal = setup_(app)) {
      std::fprintf(stderr, "%s\n", fatal->c_str());
      return 1;
    }
  }
  return app.run_loop();
}

Bridge AppBuilder::make_bridge(const AppContext& context, std::shared_ptr<EventBus> bus) const {
  Bridge bridge(context.permissions);
  core_commands()(bridge, context);
  for (const auto& p : plugins_) p(bridge, context);
  add_event_commands(bridge, std::move(bus));
  return bridge;
}

Plugin core_commands() {
  return [](Bridge& bridge, const AppContext& context) {
    add_app_commands(bridge, context.identity);
    const ExecutableDir exe = executable_dir();
    // A failed lookup is not fatal here: the path commands get an empty directory. launch_agent()
    // does its own lookup and reports the failure.
    add_path_commands(bridge, context.identity, exe.dir.value_or(""));
    add_window_commands(bridge);
    add_webview_commands(bridge);
  };
}

Plugin sidecar_plugin() {
  return [](Bridge& bridge, const AppContext& context) { add_sidecar_commands(bridge, context.sidecar); };
}

Plugin process_plugin() {
  return [](Bridge& bridge, const AppContext&) { add_process_commands(bridge); };
}

Plugin dialog_plugin() {
  return [](Bridge& bridge, const AppContext&) { add_dialog_commands(bridge); };
}

namespace {

// Lives on the stack of build_context_on_thread(), which joins the thread before returning, so the
// pointer given to the thread stays valid.
struct ContextJob {
  const AssetTable* assets;
  ContextResult result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "tavio-context");
  // An exception leaving a thread's start function would terminate the process, so each one is
  // turned into error text for the caller.
  try {
    job->result.context = build_context(*job->assets);
  } catch (const std::exception& e) {
    job->result.error = e.what();
  } catch (...) {
    job->result.error = "unknown error";
  }
  return nullptr;
}

}  // namespace

ContextResult build_context_on_thread(const AssetTable& assets) {
  ContextJob job{&assets, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size has to be in the attributes before pthread_create(); they can be destroyed
  // right after it without affecting the thread.
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    job.result.thread_failed = true;
    job.result.error = "unable to create thread with 8MiB stack";
    return std::move(job.result);
  }
  // After the join no other thread touches `job`, so its result can be moved out without a lock.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

AppBuilder app_builder() {
  AppBuilder builder;
  builder.plugin(sidecar_plugin()).plugin(process_plugin()).plugin(dialog_plugin());
  builder.commands([](Bridge& bridge, const AppContext&) { add_agent_port_command(bridge); });
  // The text from launch_agent() passes straight through as the hook's result, so a failed agent
  // launch is fatal to run().
  builder.setup([](ShellApp&) { return launch_agent(); });
  return builder;
}

}  // namespace tavio::shell
