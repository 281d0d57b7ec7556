#pragma once
// Process-wide settings, read once at start from the environment. `model` can be replaced
// at run time (every session sees the change); the rest stay fixed.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavio {

struct Settings {
  std::string proxy_url = "http://127.0.0.1:8082/q7/v1/chat/completions";
  std::string proxy_api_key;  // PROXY_API_KEY: sent as a bearer token when set; never logged
  std::string model = "q7-flash";
  long long context_window = 131072;
  std::string agent_host = "127.0.0.1";
  unsigned short agent_port = 8083;
  std::vector<std::string> allowed_origins;  // AGENT_ALLOWED_ORIGINS, plus the shell's own origin
  std::string agent_token;                   // AGENT_TOKEN: required when listening beyond loopback
  // Subagent provider id -> base address that replaces the built-in one (for users behind a
  // gateway, and for tests): TAVIO_PROVIDER_URL_NORVALE, _ANTHROPIC, _OPENAI, _GROQ, _LOCAL.
  // Trailing slashes are dropped; an empty value counts as unset.
  std::map<std::string, std::string> provider_urls;
};

// Reads the environment; returns the error text when a value is unusable
// (e.g. CONTEXT_WINDOW that is not a whole number).
std::optional<std::string> load_settings_from_env(Settings& out);

// The settings in force. Read and written on the event-loop thread only.
Settings& settings();

// The shell page's origin, always allowed to open the WebSocket.
inline constexpr const char* SHELL_ORIGIN = "tavio://localhost";

// The provider ids that have a base-address override setting.
inline constexpr const char* PROVIDER_URL_IDS[] = {"norvale", "anthropic", "openai", "groq", "local"};

}  // namespace tavio
