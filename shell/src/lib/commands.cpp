/*
 * Registers the commands the page can call, group by group, on a Bridge. Each add_*_commands
 * function stores lambdas that read their arguments, ask the Host to act or look something up, and
 * answer through call.respond; a failure is thrown with fail and answered by Bridge::invoke. State
 * needed later is captured by value, and the event commands share one EventBus, in which listen
 * records who wants an event and emit looks them up. Except for get_agent_port, each command here
 * also needs an entry in the permissions table before a window can use it.
 */
#include "lib/commands.hpp"

#include <glib.h>

#include <algorithm>
#include <limits>

#include "lib/paths.hpp"

namespace tavio::shell {
namespace {

// Plain ASCII ranges, independent of the locale; the bytes of multi-byte UTF-8 characters do not
// match.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Json point_json(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json monitor_json(const MonitorInfo& m) {
  return Json{{"name", m.name},
              {"position", point_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

// The window a call is about: "label" when given, else the calling window.
std::string target_window(const Call& call) {
  // An empty string counts as given and is looked up as a label; only a missing or null "label"
  // falls back to the caller.
  auto label = optional_string_arg(call, "label");
  return label ? *label : std::string(call.window);
}

WindowInfo window_or_fail(const Call& call) {
  const std::string label = target_window(call);
  auto info = call.host.window_info(label);
  // A label the host does not know is the caller's mistake, hence InvalidArgs rather than Failed.
  if (!info) fail(ErrorKind::InvalidArgs, "window not found: " + label);
  return *info;
}

std::vector<FileFilter> filters_arg(const Call& call) {
  std::vector<FileFilter> out;
  const Json* v = optional_arg(call, "filters");
  if (v == nullptr) return out;
  const std::string bad = "invalid args for command " + std::string(call.command) +
                          ": filters must be a list of {name, extensions} with string extensions";
  if (!v->is_array()) fail(ErrorKind::InvalidArgs, bad);
  for (const auto& f : *v) {
    // contains comes before each [] because reading a missing key of a const JSON object is
    // undefined. An empty extensions list is accepted.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array()) {
      fail(ErrorKind::InvalidArgs, bad);
    }
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) fail(ErrorKind::InvalidArgs, bad);
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Shared by the three message dialog commands, which differ only in their buttons and in how they
// answer. A missing title or label becomes an empty string, so the host sees no difference between
// absent and "", and a missing kind becomes "info".
MessageDialogRequest message_request(const Call& call, MessageDialogRequest::Buttons buttons) {
  MessageDialogRequest r;
  r.buttons = buttons;
  r.message = string_arg(call, "message");
  r.title = optional_string_arg(call, "title").value_or("");
  r.kind = optional_string_arg(call, "kind").value_or("info");
  if (r.kind != "info" && r.kind != "warning" && r.kind != "error") {
    fail(ErrorKind::InvalidArgs, "invalid args for command " + std::string(call.command) +
                                     ": kind must be \"info\", \"warning\" or \"error\"");
  }
  r.ok_label = optional_string_arg(call, "okLabel").value_or("");
  r.cancel_label = optional_string_arg(call, "cancelLabel").value_or("");
  return r;
}

}  // namespace

// ---- events ----

std::uint32_t EventBus::listen(std::string event, std::string window) {
  // Neither unlisten nor forget_window gives ids back, so, short of the counter wrapping, a stale
  // id does not hit a newer listener. Listening twice to the same event makes two entries and so
  // two deliveries.
  const std::uint32_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(window)});
  return id;
}

bool EventBus::unlisten(std::uint32_t id, std::string_view window) {
  // Both must match: a valid id paired with the wrong window removes nothing.
  const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [&](const Listener& l) { return l.id == id && l.window == window; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void EventBus::forget_window(std::string_view window) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<EventBus::Listener> EventBus::listeners(std::string_view event,
                                                    std::optional<std::string_view> target) const {
  // The result holds copies in registration order, so a caller can loop over it while listeners
  // come and go.
  std::vector<Listener> out;
  for (const auto& l : listeners_) {
    if (l.event == event && (!target || l.window == *target)) out.push_back(l);
  }
  return out;
}

bool valid_event_name(std::string_view name) {
  // The empty name is tested separately because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_word_char(c) || c == '-' || c == '/' || c == ':';
  });
}

bool url_allowed_to_open(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // The size test guards the index behind it: "mailto:" has 7 characters and nothing after them,
    // so it is refused, while "mailto:a" passes. Any other scheme, and a plain file path, reaches
    // the final false.
    if (url.starts_with(prefix)) return url.size() > prefix.size() && is_word_char(url[prefix.size()]);
  }
  return false;
}

// ---- sidecar processes ----

void add_sidecar_commands(Bridge& bridge, const SidecarConfig& config) {
  bridge.add("sidecar:open", [enabled = config.open_enabled](Call& call) {
    const std::string url = string_arg(call, "path");
    // Any non-null "with" is refused, even when the address itself would pass.
    if (optional_arg(call, "with") != nullptr) {
      fail(ErrorKind::NotAllowed, "opening with a chosen program is not allowed");
    }
    if (!enabled || !url_allowed_to_open(url)) {
      fail(ErrorKind::NotAllowed, "the address is not allowed to be opened: " + url);
    }
    // open_external gives back an error text on failure and nothing on success, which is then
    // answered with null.
    if (auto error = call.host.open_external(url)) fail(ErrorKind::Failed, "cannot open " + url + ": " + *error);
    call.respond(Json());
  });

  // Programs may start only when the scope names them; no program is in the scope.
  auto start_program = [scope = config.program_scope](Call& call) {
    const std::string program = string_arg(call, "program");
    // Called for its type check alone; the list itself is not used.
    if (optional_arg(call, "args") != nullptr) string_list_arg(call, "args");
    // With an empty scope each program ends here as NotAllowed. Naming one in the scope would only
    // change the answer to the Failed below, since nothing here starts a process.
    if (std::find(scope.begin(), scope.end(), program) == scope.end()) {
      fail(ErrorKind::NotAllowed, "program not allowed by the sidecar scope: " + program);
    }
    fail(ErrorKind::Failed, "starting programs from the page is not supported: " + program);
  };
  bridge.add("sidecar:execute", start_program);
  bridge.add("sidecar:spawn", start_program);

  // Only programs started through spawn could be written to or ended, and none can be.
  auto child_command = [](Call& call) {
    // 0 and negative ids fail as out of range inside the reader; a missing one comes back empty
    // and gets its own message.
    const auto pid = optional_int_arg(call, "pid", 1, std::numeric_limits<std::int32_t>::max());
    if (!pid) fail(ErrorKind::InvalidArgs, "invalid args for command " + std::string(call.command) + ": pid is required");
    fail(ErrorKind::Failed, "no process with id " + std::to_string(*pid) + " was started by the page");
  };
  bridge.add("sidecar:stdin_write", child_command);
  bridge.add("sidecar:kill", child_command);
}

// ---- process ----

void add_process_commands(Bridge& bridge) {
  bridge.add("process:exit", [](Call& call) {
    const auto code = optional_int_arg(call, "code", std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
    // The answer goes out before the exit is requested; the other way round the process could end
    // without one. A missing code means 0, and the 32-bit range lets the value fit the cast to
    // int.
    call.respond(Json());
    call.host.exit(static_cast<int>(code.value_or(0)));
  });
  bridge.add("process:restart", [](Call& call) {
    // Here the answer must wait, because restart can report an error and the bridge passes on only
    // the first answer: a success sent early would hide the failure.
    if (auto error = call.host.restart()) fail(ErrorKind::Failed, "cannot restart: " + *error);
    call.respond(Json());
  });
}

// ---- native dialogs ----

void add_dialog_commands(Bridge& bridge) {
  bridge.add("dialog:open", [](Call& call) {
    FileDialogRequest r;
    r.directory = bool_arg(call, "directory", false);
    r.multiple = bool_arg(call, "multiple", false);
    r.title = optional_string_arg(call, "title").value_or("");
    r.default_path = optional_string_arg(call, "defaultPath").value_or("");
    r.filters = filters_arg(call);
    // Copied out because the callback may run after r is gone.
    const bool multiple = r.multiple;
    // The callback takes its own copy of respond, since call ends when invoke returns and the user
    // may still be choosing.
    call.host.file_dialog(call.window, r, [respond = call.respond, multiple](auto chosen) {
      // Cancelling and an empty choice both answer null. With multiple set the answer is a list
      // even for one path; without it, a bare string.
      if (!chosen || chosen->empty()) return respond(Json());
      if (multiple) return respond(Json(*chosen));
      respond(Json(chosen->front()));
    });
  });
  bridge.add("dialog:save", [](Call& call) {
    FileDialogRequest r;
    // directory and multiple stay at their defaults here, even if the page sends them.
    r.save = true;
    r.title = optional_string_arg(call, "title").value_or("");
    r.default_path = optional_string_arg(call, "defaultPath").value_or("");
    r.filters = filters_arg(call);
    call.host.file_dialog(call.window, r, [respond = call.respond](auto chosen) {
      if (!chosen || chosen->empty()) return respond(Json());
      respond(Json(chosen->front()));
    });
  });
  bridge.add("dialog:message", [](Call& call) {
    // message_request is evaluated before the host is called, so bad arguments open no dialog. How
    // the user closes it does not matter: the answer is null.
    call.host.message_dialog(call.window, message_request(call, MessageDialogRequest::Buttons::Ok),
                             [respond = call.respond](bool) { respond(Json()); });
  });
  bridge.add("dialog:ask", [](Call& call) {
    call.host.message_dialog(call.window, message_request(call, MessageDialogRequest::Buttons::YesNo),
                             [respond = call.respond](bool yes) { respond(Json(yes)); });
  });
  bridge.add("dialog:confirm", [](Call& call) {
    call.host.message_dialog(call.window, message_request(call, MessageDialogRequest::Buttons::OkCancel),
                             [respond = call.respond](bool ok) { respond(Json(ok)); });
  });
}

// ---- application information ----

void add_app_commands(Bridge& bridge, const AppIdentity& identity) {
  // The lambdas copy the strings, so identity need not outlive this registration.
  bridge.add("app:name", [v = identity.product_name](Call& call) { call.respond(Json(v)); });
  bridge.add("app:version", [v = identity.version](Call& call) { call.respond(Json(v)); });
  bridge.add("app:identifier", [v = identity.identifier](Call& call) { call.respond(Json(v)); });
  // Asked of the host at call time, unlike the values above, which are fixed at registration.
  bridge.add("app:framework_version", [](Call& call) { call.respond(Json(call.host.engine_version())); });
  // The program is run from a build or an install tree, never from a platform bundle.
  bridge.add("app:bundle_type", [](Call& call) { call.respond(Json()); });
}

// ---- events ----

void add_event_commands(Bridge& bridge, std::shared_ptr<EventBus> bus) {
  // Shared by listen, emit and emit_to; a name with a space, such as "file changed", is refused.
  auto event_arg = [](const Call& call) {
    std::string name = string_arg(call, "event");
    if (!valid_event_name(name)) {
      fail(ErrorKind::InvalidArgs, "invalid args for command " + std::string(call.command) +
                                       ": event names may hold only letters, digits, \"-\", \"/\", \":\" and \"_\"");
    }
    return name;
  };
  auto deliver = [bus](Call& call, const std::string& event, std::optional<std::string_view> target) {
    // A missing payload and an explicit null look the same here, and listeners receive null for
    // both.
    const Json* payload = optional_arg(call, "payload");
    // Without a target the listeners of every window are meant. The loop runs over copies from the
    // bus, so a delivery may change the registrations. Each message carries the listener's own id,
    // and having no listener is no error.
    for (const auto& l : bus->listeners(event, target)) {
      call.host.deliver_event(l.window, Json{{"event", event}, {"id", l.id}, {"payload", payload ? *payload : Json()}});
    }
  };

  bridge.add("event:listen", [bus, event_arg](Call& call) {
    const std::string event = event_arg(call);
    const std::string window = target_window(call);
    const auto labels = call.host.window_labels();
    // Keeps the bus from taking a registration for a label the host does not list at this moment.
    if (std::find(labels.begin(), labels.end(), window) == labels.end()) {
      fail(ErrorKind::InvalidArgs, "window not found: " + window);
    }
    // The page must keep this id, as unlisten needs it.
    call.respond(Json(bus->listen(event, window)));
  });
  bridge.add("event:unlisten", [bus](Call& call) {
    const auto id = optional_int_arg(call, "id", 1, std::numeric_limits<std::uint32_t>::max());
    if (!id) fail(ErrorKind::InvalidArgs, "invalid args for command event:unlisten: id is required");
    // The label must be the one the listener was registered for. The result is ignored, so an
    // unknown or already removed id is answered with null as well.
    bus->unlisten(static_cast<std::uint32_t>(*id), target_window(call));
    call.respond(Json());
  });
  bridge.add("event:emit", [event_arg, deliver](Call& call) {
    const std::string event = event_arg(call);
    deliver(call, event, std::nullopt);
    call.respond(Json());
  });
  bridge.add("event:emit_to", [event_arg, deliver](Call& call) {
    const std::string target = string_arg(call, "target");
    const std::string event = event_arg(call);
    // The view points at target, which lives until the delivery is done. A label that no listener
    // was registered for matches nothing, and the call still succeeds.
    deliver(call, event, std::string_view(target));
    call.respond(Json());
  });
}

// ---- paths ----

void add_path_commands(Bridge& bridge, const AppIdentity& identity, std::string executable_dir) {
  paths::Identity app{identity.identifier, std::move(executable_dir)};
  bridge.add("path:resolve_directory", [app](Call& call) {
    const std::string name = string_arg(call, "directory");
    const auto known = paths::base_directory_names();
    // An unknown name is a bad argument; a known one that has no directory on this desktop passes
    // here and becomes Failed below.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      fail(ErrorKind::InvalidArgs, "invalid args for command path:resolve_directory: unknown directory " + name);
    }
    auto base = paths::base_directory(name, app);
    if (!base) fail(ErrorKind::Failed, "the " + name + " directory is not defined on this desktop");
    const auto rest = optional_string_arg(call, "path");
    // An empty "path" counts as none, so the base directory comes back unjoined.
    call.respond(Json(rest && !rest->empty() ? paths::join({*base, *rest}) : *base));
  });
  bridge.add("path:resolve", [](Call& call) {
    const auto parts = string_list_arg(call, "paths");
    // GLib allocates this string, so it is freed once resolve has built its result. It is read on
    // each call because the working directory can change.
    gchar* cwd = g_get_current_dir();
    const std::string resolved = paths::resolve(parts, cwd);
    g_free(cwd);
    call.respond(Json(resolved));
  });
  bridge.add("path:normalize", [](Call& call) { call.respond(Json(paths::normalize(string_arg(call, "path")))); });
  bridge.add("path:join", [](Call& call) { call.respond(Json(paths::join(string_list_arg(call, "paths")))); });
  bridge.add("path:dirname", [](Call& call) { call.respond(Json(paths::dirname(string_arg(call, "path")))); });
  bridge.add("path:extname", [](Call& call) { call.respond(Json(paths::extname(string_arg(call, "path")))); });
  bridge.add("path:basename", [](Call& call) {
    const std::string path = string_arg(call, "path");
    call.respond(Json(paths::basename(path, optional_string_arg(call, "ext").value_or(""))));
  });
  bridge.add("path:is_absolute",
             [](Call& call) { call.respond(Json(paths::is_absolute(string_arg(call, "path")))); });
}

// ---- windows ----

void add_window_commands(Bridge& bridge) {
  // bridge is captured by reference only for the registrations below; the stored handler keeps
  // just read. Since read is a plain function pointer, the lambdas passed in must not capture
  // anything. Each query accepts "label" and fails for an unknown window.
  auto query = [&bridge](std::string name, Json (*read)(const WindowInfo&)) {
    bridge.add(std::move(name), [read](Call& call) { call.respond(read(window_or_fail(call))); });
  };
  query("window:title", [](const WindowInfo& w) { return Json(w.title); });
  query("window:theme", [](const WindowInfo& w) { return Json(w.theme); });
  query("window:inner_size", [](const WindowInfo& w) { return size_json(w.inner_size); });
  query("window:outer_size", [](const WindowInfo& w) { return size_json(w.outer_size); });
  query("window:inner_position", [](const WindowInfo& w) { return point_json(w.inner_position); });
  query("window:outer_position", [](const WindowInfo& w) { return point_json(w.outer_position); });
  query("window:scale_factor", [](const WindowInfo& w) { return Json(w.scale_factor); });
  // The answer is null when the host reports no monitor for the window.
  query("window:current_monitor", [](const WindowInfo& w) { return w.monitor ? monitor_json(*w.monitor) : Json(); });
  query("window:is_maximized", [](const WindowInfo& w) { return Json(w.maximized); });
  query("window:is_minimized", [](const WindowInfo& w) { return Json(w.minimized); });
  query("window:is_fullscreen", [](const WindowInfo& w) { return Json(w.fullscreen); });
  query("window:is_focused", [](const WindowInfo& w) { return Json(w.focused); });
  query("window:is_visible", [](const WindowInfo& w) { return Json(w.visible); });
  query("window:is_decorated", [](const WindowInfo& w) { return Json(w.decorated); });
  query("window:is_resizable", [](const WindowInfo& w) { return Json(w.resizable); });
  query("window:is_maximizable", [](const WindowInfo& w) { return Json(w.maximizable); });
  query("window:is_minimizable", [](const WindowInfo& w) { return Json(w.minimizable); });
  query("window:is_closable", [](const WindowInfo& w) { return Json(w.closable); });

  // This and the next two commands concern the desktop, not one window, so a "label" is ignored.
  bridge.add("window:primary_monitor", [](Call& call) {
    auto m = call.host.primary_monitor();
    call.respond(m ? monitor_json(*m) : Json());
  });
  bridge.add("window:available_monitors", [](Call& call) {
    // Starts as an array so that having no monitors gives [] instead of null.
    Json list = Json::array();
    for (const auto& m : call.host.monitors()) list.push_back(monitor_json(m));
    call.respond(list);
  });
  bridge.add("window:cursor_position", [](Call& call) { call.respond(point_json(call.host.cursor_position())); });
  bridge.add("window:toggle_maximize", [](Call& call) {
    const WindowInfo w = window_or_fail(call);
    // Both flags are needed, so a window of fixed size is refused even when maximizable is set.
    // The current state is not looked at.
    if (!w.maximizable || !w.resizable) fail(ErrorKind::Failed, "the window cannot be maximized");
    // Yields the same label that window_or_fail has just found, so an unknown window has already
    // failed before the host is asked to toggle.
    call.host.toggle_maximize(target_window(call));
    call.respond(Json());
  });
}

// ---- webviews ----

void add_webview_commands(Bridge& bridge) {
  bridge.add("webview:list", [](Call& call) {
    Json list = Json::array();
    // A webview goes by the label of its window, so both fields hold the same text.
    for (const auto& label : call.host.window_labels()) list.push_back(Json{{"label", label}, {"window", label}});
    call.respond(list);
  });
  // Gives the position first and the size second, for the window named by "label" or else the
  // caller.
  auto bounds = [](Call& call) {
    const std::string label = target_window(call);
    auto b = call.host.webview_bounds(label);
    if (!b) fail(ErrorKind::InvalidArgs, "webview not found: " + label);
    return *b;
  };
  bridge.add("webview:position", [bounds](Call& call) { call.respond(point_json(bounds(call).first)); });
  bridge.add("webview:size", [bounds](Call& call) { call.respond(size_json(bounds(call).second)); });
  bridge.add("webview:toggle_devtools", [bounds](Call& call) {
    // Called only for its failure on an unknown label; the bounds are dropped.
    bounds(call);
    call.host.toggle_devtools(target_window(call));
    call.respond(Json());
  });
}

void add_agent_port_command(Bridge& bridge) {
  // With needs_grant false any window may ask, even one with no entry in the permissions table.
  // The port is answered as the number 8083, not as text.
  bridge.add("get_agent_port", [](Call& call) { call.respond(Json(AGENT_PORT)); }, /*needs_grant=*/false);
}

}  // namespace tavio::shell
