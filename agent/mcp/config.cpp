/*
 * Reads a project's MCP server list from its JSON config file and writes it back. Reading checks
 * each member's type through small helpers that throw, and read_config turns the exception into an
 * error string in its result. Writing goes the other way: config_text builds the JSON from the
 * server list, and write_config hands it to the safe file writer.
 */
#include "mcp/config.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json.hpp"
#include "common/safe_write.hpp"

namespace fs = std::filesystem;

namespace tavio::mcp {
namespace {

std::string file_path(const std::string& project) { return (fs::path(project) / CONFIG_FILE).string(); }

// Only an absent key gives the fallback. A key that is present with another type, null included,
// throws, and read_config reports the message.
std::string string_member(const json& entry, const char* key, std::string fallback = {}) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not a string");
  return it->get<std::string>();
}

StringPairs string_map(const json& entry, const char* key) {
  StringPairs out;
  const auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (!it->is_object()) throw std::runtime_error(std::string("'") + key + "' is not an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) throw std::runtime_error(std::string("'") + key + "." + k + "' is not a string");
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

std::vector<std::string> string_list(const json& entry, const char* key) {
  std::vector<std::string> out;
  const auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (!it->is_array()) throw std::runtime_error(std::string("'") + key + "' is not a list");
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::runtime_error(std::string("'") + key + "' holds a value that is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

json object_of(const StringPairs& pairs) {
  json o = json::object();
  for (const auto& [k, v] : pairs) o[k] = v;
  return o;
}

}  // namespace

// Distinguishes three outcomes: no file (found stays false), a file that was read, and a file with
// an error. On an error, found is true and servers keeps the entries read before the bad one, so
// callers must check error before relying on the list.
ConfigRead read_config(const std::string& project) {
  ConfigRead r;
  const std::string path = file_path(project);
  std::error_code ec;
  if (!fs::exists(path, ec)) return r;
  r.found = true;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    const json doc = json::parse(text.str());
    if (!doc.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    const auto servers = doc.find("mcpServers");
    // A file without this member is valid: found is set, the list is empty and there is no error.
    if (servers == doc.end()) return r;
    if (!servers->is_object()) throw std::runtime_error("'mcpServers' is not an object");
    for (const auto& [name, entry] : servers->items()) {
      if (!entry.is_object()) throw std::runtime_error("the entry of " + name + " is not an object");
      ServerConfig c;
      c.name = name;
      c.type = string_member(entry, "type", "http");
      c.url = string_member(entry, "url");
      c.headers = string_map(entry, "headers");
      c.command = string_member(entry, "command");
      c.args = string_list(entry, "args");
      c.env = string_map(entry, "env");
      // A later entry of the same name (possible in hand-written files) replaces the earlier.
      std::erase_if(r.servers, [&](const ServerConfig& s) { return s.name == c.name; });
      // Added only once all members have been read, so an entry that throws halfway leaves no
      // partial server behind.
      r.servers.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// Writes only the members that belong to the server's type: a "stdio" server loses any url or
// headers it carries. Names become object keys, so of two servers with the same name the later one
// wins.
std::string config_text(const std::vector<ServerConfig>& servers) {
  json all = json::object();
  for (const ServerConfig& s : servers) {
    json entry = json::object();
    entry["type"] = s.type;
    if (s.type == "http") {
      entry["url"] = s.url;
      if (!s.headers.empty()) entry["headers"] = object_of(s.headers);
    } else if (s.type == "stdio") {
      entry["command"] = s.command;
      if (!s.args.empty()) entry["args"] = s.args;
      if (!s.env.empty()) entry["env"] = object_of(s.env);
    }
    all[s.name] = std::move(entry);
  }
  return dump_ascii_pretty(json{{"mcpServers", std::move(all)}});
}

// The new text is built from servers alone, so pass the full list, not just the changed entries.
std::error_code write_config(const std::string& project, const std::vector<ServerConfig>& servers) {
  return write_file_safely(file_path(project), config_text(servers));
}

}  // namespace tavio::mcp
