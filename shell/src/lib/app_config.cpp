/*
 * Supplies the fixed configuration values and joins them into one AppContext. build_context is the
 * way in: it first has the asset table checked, then calls the four app_* builders and adds
 * pointers to the table and the default icon. The window label set in app_windows is also the key
 * of the grants in app_permissions, so the two must change together. The bridge later asks
 * Permissions::allows, with that label, before it runs a command that needs a grant.
 */
#include "lib/app_config.hpp"

#include <stdexcept>

namespace tavio::shell {

bool Permissions::allows(std::string_view window, std::string_view command) const {
  const auto it = granted.find(window);
  // A window with no entry is refused everything. The map compares with std::less<> and takes the
  // view directly; the inner set does not, hence the temporary string.
  return it != granted.end() && it->second.find(std::string(command)) != it->second.end();
}

AppIdentity app_identity() {
  return {
      .product_name = "Tavio Code",
      .version = "1.0.0",
      .description = "Tavio Code - Visual AI Coding Assistant by Norvale",
      .authors = "Norvale",
      .package_name = "tavio-code",
      .identifier = "com.norvale.TavioCode",
  };
}

std::vector<WindowConfig> app_windows() {
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tavio Code";
  main.width = 1400;
  main.height = 900;
  main.min_width = 900;
  main.min_height = 600;
  return {main};
}

Permissions app_permissions() {
  Permissions p;
  p.granted["main"] = {
      // native dialogs
      "dialog:open", "dialog:save", "dialog:message", "dialog:ask", "dialog:confirm",
      // process
      "process:exit", "process:restart",
      // sidecar processes (kill is not granted)
      "sidecar:open", "sidecar:execute", "sidecar:spawn", "sidecar:stdin_write",
      // application information
      "app:name", "app:version", "app:identifier", "app:framework_version", "app:bundle_type",
      // events
      "event:listen", "event:unlisten", "event:emit", "event:emit_to",
      // paths
      "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname",
      "path:extname", "path:basename", "path:is_absolute",
      // windows: read-only queries and the maximize toggle
      "window:title", "window:theme", "window:inner_size", "window:outer_size", "window:inner_position",
      "window:outer_position", "window:current_monitor", "window:primary_monitor",
      "window:available_monitors", "window:scale_factor", "window:cursor_position", "window:is_maximized",
      "window:is_minimized", "window:is_fullscreen", "window:is_focused", "window:is_visible",
      "window:is_decorated", "window:is_resizable", "window:is_maximizable", "window:is_minimizable",
      "window:is_closable", "window:toggle_maximize",
      // webviews
      "webview:list", "webview:position", "webview:size", "webview:toggle_devtools",
  };
  return p;
}

// With an empty scope sidecar:execute and sidecar:spawn refuse each program they are given, while
// sidecar:open stays usable for addresses that pass its own check.
SidecarConfig app_sidecar_config() { return {.open_enabled = true, .program_scope = {}}; }

AppContext build_context(const AssetTable& assets) {
  if (auto problem = validate_asset_table(assets)) throw std::runtime_error(*problem);
  // Only the address of assets is kept, so the caller's table must outlive the context.
  AppContext ctx{
      .identity = app_identity(),
      .windows = app_windows(),
      .permissions = app_permissions(),
      .sidecar = app_sidecar_config(),
      .assets = &assets,
      .default_icon = &DEFAULT_ICON_RGBA,
  };
  return ctx;
}

}  // namespace tavio::shell
