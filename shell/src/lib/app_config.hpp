#pragma once
// The application's whole configuration, fixed at build time: identity, the window, the
// permissions granted to the UI, the sidecar settings and the embedded UI.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assets.hpp"

namespace tavio::shell {

inline constexpr std::string_view AGENT_PROGRAM = "tavio-agent";
inline constexpr std::uint16_t AGENT_PORT = 8083;
inline constexpr std::string_view AGENT_START_LINE = "[Tavio Code] Agent sidecar started on port 8083\n";
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8u * 1024u * 1024u;

// The scheme the UI is served from; the page's address is "tavio://localhost/".
inline constexpr std::string_view URI_SCHEME = "tavio";
inline constexpr std::string_view APP_ORIGIN = "tavio://localhost";

inline constexpr std::size_t DEFAULT_ICON_SIZE = 32;
inline constexpr std::size_t DEFAULT_ICON_BYTES = DEFAULT_ICON_SIZE * DEFAULT_ICON_SIZE * 4;
// The built-in default window icon, RGBA, row by row (generated from icons/32x32.png).
extern const std::array<unsigned char, DEFAULT_ICON_BYTES> DEFAULT_ICON_RGBA;

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string description;
  std::string authors;
  std::string package_name;
  std::string identifier;
};

struct WindowConfig {
  std::string label;
  std::string page;  // embedded page the window shows
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorated = true, visible = true, focused = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false;
  bool skip_taskbar = false;
};

// Which bridge commands each window may call. A command that needs no grant (the
// application's own) is allowed everywhere; nothing is denied explicitly.
struct Permissions {
  std::map<std::string, std::set<std::string>, std::less<>> granted;  // window label -> commands
  bool allows(std::string_view window, std::string_view command) const;
};

struct SidecarConfig {
  bool open_enabled = true;
  std::vector<std::string> program_scope;  // programs execute/spawn may start; empty: none
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  Permissions permissions;
  SidecarConfig sidecar;
  const AssetTable* assets = nullptr;
  const std::array<unsigned char, DEFAULT_ICON_BYTES>* default_icon = nullptr;
};

// The identity, window list, permissions and sidecar setting of Tavio Code.
AppIdentity app_identity();
std::vector<WindowConfig> app_windows();
Permissions app_permissions();
SidecarConfig app_sidecar_config();

// Assembles the context around an asset table and checks it; throws std::runtime_error
// with the reason when something is unusable (e.g. the table has no entry page).
AppContext build_context(const AssetTable& assets);

}  // namespace tavio::shell
