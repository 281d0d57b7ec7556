// The session's MCP servers by name, in insertion order.
#include "mcp/manager.hpp"

#include <algorithm>
#include <filesystem>

#include "common/blocking.hpp"
#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "mcp/jsonrpc.hpp"

namespace tavio::mcp {
namespace {

// Words of `text` split at runs of white space.
std::vector<std::string> split_blanks(const std::string& text) {
  // Quotes have no special meaning: `prog "a b"` gives the three words `prog`, `"a` and `b"`.
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to close it, so it is added here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

// The pointer is borrowed from servers_; replacing or removing the server can leave it dangling,
// so it should not be kept across an await.
MCPServer* MCPManager::find(const std::string& name) const {
  const auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name() == name; });
  return it == servers_.end() ? nullptr : it->get();
}

void MCPManager::hold(std::shared_ptr<MCPServer> server) {
  for (auto& held : servers_) {
    if (held->name() == server->name()) {
      held->disconnect();  // its child ends now, even while a call of it is still unwinding
      // Assigning into the slot keeps the server's place in the order and the names unique.
      held = std::move(server);
      return;
    }
  }
  servers_.push_back(std::move(server));
}

asio::awaitable<void> MCPManager::load_config(const std::string& project, std::stop_token stop) {
  // The job holds its own copy of the path, because it runs off the event loop and a stop can end
  // the wait before the job is done.
  auto job = [project] { return read_config(project); };
  const ConfigRead read = co_await run_blocking(std::move(job), stop);
  if (!read.found) co_return;
  // Runs before the error is looked at, so the entries read ahead of a fault are held even when
  // the file is broken.
  for (const ServerConfig& c : read.servers) hold(std::make_shared<MCPServer>(c, options_));
  if (!read.error.empty()) {
    LOG_ERROR("MCP: failed to load config: {}", read.error);
    co_return;
  }
  // The count is of all held servers, including those that were not in this file.
  LOG_INFO("MCP: loaded {} servers from {}", servers_.size(), (std::filesystem::path(project) / CONFIG_FILE).string());
}

asio::awaitable<std::vector<std::string>> MCPManager::connect_all(std::stop_token stop) {
  const std::vector<std::shared_ptr<MCPServer>> held = servers_;  // the list may change meanwhile
  std::vector<std::string> names;
  for (const auto& server : held) {
    // A stop between two servers throws: the ones already connected stay so, but their names are
    // not returned.
    throw_if_stopped(stop);
    if (co_await server->connect(stop)) names.push_back(server->name());
  }
  co_return names;
}

asio::awaitable<bool> MCPManager::add_server(const std::string& name, const std::string& type,
                                             const std::string& target, std::stop_token stop) {
  ServerConfig c;
  c.name = name;
  c.type = type;
  // An unknown type, or a blank stdio target, leaves the address or command empty; it is up to
  // connect to answer false.
  if (type == "http") {
    c.url = target;
  } else if (type == "stdio") {
    std::vector<std::string> words = split_blanks(target);
    if (!words.empty()) {
      c.command = words.front();
      c.args.assign(words.begin() + 1, words.end());
    }
  }
  auto server = std::make_shared<MCPServer>(std::move(c), options_);
  // Connecting comes before holding, so a failure or a stop leaves a held server of the same name
  // and its child untouched.
  if (!co_await server->connect(stop)) co_return false;  // dropped: a child it had is terminated
  hold(std::move(server));
  co_return true;
}

bool MCPManager::remove_server(const std::string& name) {
  const auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name() == name; });
  if (it == servers_.end()) return false;
  (*it)->disconnect();
  // Erasing drops only the manager's reference. A call under way holds its own, which is why the
  // child is ended by the explicit disconnect before this.
  servers_.erase(it);
  return true;
}

json MCPManager::get_all_tools() const {
  json all = json::array();
  for (const auto& server : servers_) {
    if (!server->connected()) continue;
    for (auto& def : server->get_openai_tools()) all.push_back(std::move(def));
  }
  return all;
}

asio::awaitable<std::string> MCPManager::call_tool(const std::string& full_name, const json& arguments,
                                                   std::stop_token stop) {
  std::vector<std::string> held;
  for (const auto& s : servers_) held.push_back(s->name());
  const RoutedName routed = route_tool_name(full_name, held);
  // Routing failures come back as the call's text and are not thrown.
  if (!routed.error.empty()) co_return routed.error;
  const auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name() == routed.server; });
  // A name that is not held and a held server that is not connected give the same message.
  if (it == servers_.end() || !(*it)->connected()) co_return "MCP server '" + routed.server + "' not connected";
  const std::shared_ptr<MCPServer> server = *it;  // alive until the call ends, even if removed meanwhile
  const std::string text = co_await server->call_tool(routed.tool, arguments, stop);
  // Cuts by code points, so a multi-byte character is not split.
  co_return cp_prefix(text, CALL_TEXT_MAX_CHARS);
}

asio::awaitable<std::error_code> MCPManager::save_config(const std::string& project, std::stop_token stop) {
  std::vector<ServerConfig> configs;
  // The configurations are copied on the event loop, so the job does not touch servers_; servers
  // that are not connected are saved too.
  for (const auto& s : servers_) configs.push_back(s->config());
  auto job = [project, configs = std::move(configs)] { return write_config(project, configs); };
  co_return co_await run_blocking(std::move(job), stop);
}

std::vector<ServerStatus> MCPManager::status() const {
  std::vector<ServerStatus> all;
  for (const auto& s : servers_) all.push_back(s->status());
  return all;
}

}  // namespace tavio::mcp
