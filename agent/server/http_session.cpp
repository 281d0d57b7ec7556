/*
 * Serves one TCP connection in a loop: read a request, answer it through route, and read the next
 * while keep-alive holds. An upgrade request for /ws leaves that loop. refuse_upgrade checks its
 * Origin and token; then either the stream moves into a WebSocketSession, which is awaited to its
 * end, or a 403 is sent and the connection ends. The reason for a refusal goes to the log, not to
 * the client.
 */
#include "server/http_session.hpp"

#include <chrono>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "server/origin.hpp"
#include "server/websocket_session.hpp"

namespace tavio::server {
namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t MAX_HTTP_BODY = 1024 * 1024;

void allow_every_origin(Response& res) { res.set(http::field::access_control_allow_origin, "*"); }

Response make_response(const Request& req, http::status status, const std::string& content_type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "tavio-agent");
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  allow_every_origin(res);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets the length header from the body, so the body must be in place first.
  res.prepare_payload();
  return res;
}

Response route(const Request& req) {
  const std::string_view path = target_path(req.target());
  // Answered before the path is looked at, so a preflight for an unknown path gets 200 too.
  if (req.method() == http::verb::options) {
    Response res = make_response(req, http::status::ok, "text/plain; charset=utf-8", "OK");
    res.set(http::field::access_control_allow_methods, "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    const auto requested = req.find(http::field::access_control_request_headers);
    res.set(http::field::access_control_allow_headers, requested != req.end() ? requested->value() : "*");
    res.set(http::field::access_control_max_age, "600");
    return res;
  }
  if (path == "/health" && (req.method() == http::verb::get || req.method() == http::verb::head)) {
    json body = json::object();
    body["status"] = "ok";
    body["service"] = "tavio-agent";
    return make_response(req, http::status::ok, "application/json", dump_ascii(body));
  }
  if (path == "/health") {
    return make_response(req, http::status::method_not_allowed, "application/json", R"({"detail":"Method Not Allowed"})");
  }
  return make_response(req, http::status::not_found, "application/json", R"({"detail":"Not Found"})");
}

// Empty when the upgrade may proceed, else the reason for refusing it.
std::string refuse_upgrade(const Request& req) {
  const auto& s = settings();
  const auto origin = req.find(http::field::origin);
  const bool has_origin = origin != req.end();
  // An absent Origin and an empty one differ: the first passes, the second must match the list,
  // hence the separate flag.
  if (!origin_allowed(has_origin ? std::string_view(origin->value()) : std::string_view(), has_origin,
                      s.allowed_origins)) {
    return "origin not allowed";
  }
  // An empty agent_token setting turns this check off.
  if (!s.agent_token.empty() && !token_matches(query_param(req.target(), "token"), s.agent_token)) {
    return "missing or wrong token";
  }
  return {};
}

}  // namespace

asio::awaitable<void> serve_http(tcp::socket socket, ServerOptions options) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: bytes read past the end of one request are the start of the next.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // Re-armed each round: the 60 seconds cover reading a request and writing its reply, and
      // running out ends the loop through the catch.
      stream.expires_after(std::chrono::seconds(60));
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_HTTP_BODY);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      Request req = parser.release();

      if (websocket::is_upgrade(req) && target_path(req.target()) == "/ws") {
        const std::string refusal = refuse_upgrade(req);
        if (refusal.empty()) {
          // The stream is moved from here on, so this path returns without touching it again, the
          // shutdown below included.
          auto ws = std::make_shared<WebSocketSession>(std::move(stream), options);
          co_await ws->run(std::move(req));
          co_return;
        }
        LOG_WARN("WebSocket handshake refused: {}", refusal);
        Response res = make_response(req, http::status::forbidden, "application/json", R"({"detail":"Forbidden"})");
        res.keep_alive(false);
        co_await http::async_write(stream, res, asio::use_awaitable);
        break;
      }

      Response res = route(req);
      const bool keep_alive = res.keep_alive();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // Client went away, timed out or sent a malformed request: nothing to answer.
  }
  beast::error_code ec;
  // The error code keeps a socket that is already gone from throwing.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace tavio::server
