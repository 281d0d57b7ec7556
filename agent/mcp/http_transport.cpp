// An MCP server over HTTP: each message is one POST to the entry's address; an answer comes as
// a JSON body or as an event stream.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "http/http_client.hpp"
#include "mcp/transport.hpp"

namespace tavio::mcp {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";

}  // namespace

struct HttpTransport::Posted {
  long status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> session_id;
};

// Throws std::runtime_error when no response came (the reason as the HTTP client gives it)
// and Cancelled on a stop.
asio::awaitable<HttpTransport::Posted> HttpTransport::post(const json& message, std::chrono::milliseconds timeout,
                                                           std::stop_token stop) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = config_.url;
  request.timeout = timeout;
  request.body = dump_ascii(message);
  // The configured headers, less those this client sets itself.
  for (const auto& [name, value] : config_.headers) {
    if (iequals(name, "Content-Type") || iequals(name, "Accept")) continue;
    if (!session_id_.empty() && iequals(name, SESSION_HEADER)) continue;
    request.headers.emplace_back(name, value);
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (!session_id_.empty()) request.headers.emplace_back(SESSION_HEADER, session_id_);
  const http::HttpResponse response = co_await http::http_request(std::move(request), stop);
  if (response.cancelled || stop.stop_requested()) throw Cancelled{};
  if (!response.ok()) throw std::runtime_error(response.error);
  Posted posted;
  posted.status = response.status;
  posted.body = response.body;
  posted.content_type = response.header("Content-Type").value_or("");
  posted.session_id = response.header(SESSION_HEADER);
  co_return posted;
}

asio::awaitable<Handshake> HttpTransport::open(std::stop_token stop) {
  Handshake h;
  try {
    const json initialize = initialize_request();
    const Posted init = co_await post(initialize, options_.http_connect, stop);
    if (init.status != 200) {
      LOG_ERROR("MCP {}: initialize failed: {}", config_.name, init.status);
      co_return h;
    }
    if (init.session_id && !init.session_id->empty()) session_id_ = *init.session_id;
    // Whatever the server answers to the notification (202, or anything) is not looked at.
    const json initialized = initialized_notification();
    try {
      co_await post(initialized, options_.http_connect, stop);
    } catch (const std::runtime_error&) {
    }
    const json list = tools_list_request();
    const Posted listed = co_await post(list, options_.http_connect, stop);
    h.connected = true;
    if (listed.status == 200) {
      const std::optional<json> answer = answer_from_body(listed.body, listed.content_type, LIST_ID);
      h.tools = answer ? listed_tools(*answer) : json::array();
    }
  } catch (const std::exception& e) {
    LOG_ERROR("MCP {}: connection failed: {}", config_.name, e.what());
    h = Handshake{};
  }
  co_return h;
}

asio::awaitable<std::string> HttpTransport::call(std::string tool, json arguments, std::stop_token stop) {
  try {
    const json request = tools_call_request(tool, arguments);
    const Posted answered = co_await post(request, options_.call, stop);
    // The body is read whatever the status.
    const std::optional<json> answer = answer_from_body(answered.body, answered.content_type, CALL_ID);
    co_return answer ? call_text(*answer) : std::string();
  } catch (const std::exception& e) {
    co_return std::string("MCP error: ") + e.what();
  }
}

}  // namespace tavio::mcp
