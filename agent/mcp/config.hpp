#pragma once
// The project's MCP configuration file `.mcp.json`: the servers it names, read in file order,
// and the file written back from the servers a session holds.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavio::mcp {

inline constexpr std::string_view CONFIG_FILE = ".mcp.json";

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// One server entry. A missing member takes its default; members beyond these are ignored.
struct ServerConfig {
  std::string name;
  std::string type = "http";  // "http" or "stdio"; any other never connects
  std::string url;            // http: where every request is posted
  StringPairs headers;        // http: added to every request, in file order
  std::string command;        // stdio: the program
  std::vector<std::string> args;
  StringPairs env;  // stdio: added to the agent's environment for the child

  bool operator==(const ServerConfig&) const = default;
};

struct ConfigRead {
  bool found = false;                  // the file exists
  std::vector<ServerConfig> servers;   // the entries read, in file order
  std::string error;                   // why reading stopped early; the entries before it stay
};

// Reads `.mcp.json` in `project`. Blocking.
ConfigRead read_config(const std::string& project);

// The file's text for `servers`: only `mcpServers`, entries in the given order, members in the
// order type, url, headers (http) or type, command, args, env (stdio), empty lists and objects
// left out, another type written with `type` alone; 2-space indentation, non-ASCII as \u escapes.
std::string config_text(const std::vector<ServerConfig>& servers);

// Writes the file through the safe write. Blocking.
std::error_code write_config(const std::string& project, const std::vector<ServerConfig>& servers);

}  // namespace tavio::mcp
