// One MCP server over HTTP against loopback servers: JSON bodies and event streams, the session
// id, the headers sent, the statuses that fail or do not, and stops.
#include <gtest/gtest.h>

#include <mutex>

#include "common/cancel.hpp"
#include "mcp/manager.hpp"
#include "mcp/mcp_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"

namespace tavio::mcp {
namespace {

using namespace test;
using tavio::testing::make_response;
using tavio::testing::Request;
using tavio::testing::Response;
using tavio::testing::TestHttpServer;

// What the server saw of one request.
struct Seen {
  std::string method;  // the JSON-RPC method
  // Null when the message had no id, as with a notification.
  json id;
  std::string accept, session, authorization;
  // A list, so that a Content-Type sent twice shows up as two values.
  std::vector<std::string> content_types;
};

// One event of a stream. dump() without indentation gives a single line, so one "data:" line is
// enough, and the blank line ends the event.
std::string event(const json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

json answer(int id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

const json TWO_TOOLS = json::array({json{{"name", "read_file"}, {"description", "Reads"}}, json{{"name", "write_file"}}});

// An MCP server over HTTP: answers in event streams, gives a session id, and records requests.
// `list_status` is the listing's status (200 answers the tools).
class FakeHttpMcp {
 public:
  // The handler uses `mutex_` and `seen_` through `this`. Members are built in declaration order,
  // so both exist before `server_` can take a request.
  explicit FakeHttpMcp(unsigned list_status = 200, unsigned init_status = 200)
      : server_([this, list_status, init_status](Request r) -> asio::awaitable<Response> {
          co_return handle(std::move(r), list_status, init_status);
        }) {}

  std::string url() const { return server_.url("/mcp"); }
  std::vector<Seen> seen() const {
    // The copy is made under the lock, so a test can walk its list while the handler goes on
    // adding to the original.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Records the request, then answers by method. The answers carry fixed ids (1, 2, 3) instead of
  // echoing the request's, so an event is only accepted if the client sent the id expected for
  // that step.
  Response handle(const Request& r, unsigned list_status, unsigned init_status) {
    const json m = json::parse(r.body());
    Seen s;
    s.method = m.value("method", "");
    s.id = m.contains("id") ? m["id"] : json();
    s.accept = std::string(r[boost::beast::http::field::accept]);
    s.session = std::string(r["Mcp-Session-Id"]);
    s.authorization = std::string(r[boost::beast::http::field::authorization]);
    // Walks all the fields because a lookup by name gives just one value and would hide a second
    // Content-Type.
    for (const auto& field : r) {
      if (boost::beast::iequals(field.name_string(), "content-type")) s.content_types.emplace_back(field.value());
    }
    {
      // Recorded before the answer is chosen, so refused requests count too.
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
    }
    if (s.method == "initialize") {
      if (init_status != 200) return make_response(init_status, "no", "text/plain");
      Response res = make_response(200, event(answer(1, json{{"protocolVersion", "2024-11-05"}})), "text/event-stream");
      // The id is handed out here alone; the client has to remember it for the requests that
      // follow.
      res.set("Mcp-Session-Id", "sess-42");
      return res;
    }
    if (s.method == "notifications/initialized") return make_response(202, "", "text/plain");
    if (s.method == "tools/list") {
      if (list_status != 200) return make_response(list_status, "{\"error\":\"down\"}");
      // Sent ahead of the answer in the same stream. It has a method and no id, so the client must
      // pass over it and go on to the event with id 2.
      const json progress{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", json::object()}};
      return make_response(200, event(progress) + event(answer(2, json{{"tools", TWO_TOOLS}})), "text/event-stream");
    }
    const std::string tool = m["params"].value("name", "");
    if (tool == "json") {
      return make_response(200, answer(3, json{{"content", json::array({json{{"type", "text"}, {"text", "plain json"}}})}}).dump());
    }
    if (tool == "broken") return make_response(500, "<html>oops</html>", "text/html");
    // A well-formed JSON-RPC error under a failing status: the body parses but holds no `result`.
    if (tool == "error") {
      return make_response(500, json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", json{{"code", -1}, {"message", "x"}}}}.dump());
    }
    const std::string text = m["params"]["arguments"].value("text", "");
    // The charset parameter checks that the media type is recognised when more text follows it.
    return make_response(200, event(answer(3, json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}})),
                         "text/event-stream; charset=utf-8");
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  TestHttpServer server_;  // last: stops before what its handler uses goes
};

ServerConfig http_entry(const std::string& name, const std::string& url) {
  ServerConfig c;
  c.name = name;
  c.url = url;
  return c;
}

TEST(McpHttp, EventStreamsAndTheSessionId) {
  testing::LogCapture log;
  asio::io_context io;
  FakeHttpMcp fake;
  ServerConfig c = http_entry("web", fake.url());
  // Authorization must go through as configured. The other two, in unusual case, must give way to
  // the client's own Content-Type and Accept.
  c.headers = {{"Authorization", "Bearer t"}, {"content-type", "text/plain"}, {"ACCEPT", "text/html"}};
  MCPServer s(c, generous_options());
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(log.count("MCP web: connected, 2 tools"), 1) << log.text();
  const ServerStatus st = s.status();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.type, "http");
  EXPECT_EQ(st.tool_names, (std::vector<std::string>{"read_file", "write_file"}));
  EXPECT_EQ(call(io, s, "echo", json{{"text", "over the stream"}}), "over the stream");
  EXPECT_EQ(call(io, s, "json", json::object()), "plain json");

  const std::vector<Seen> seen = fake.seen();
  // An assertion that ends the test, because the loop below indexes five-element lists by the
  // position in `seen`.
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::string> methods = {"initialize", "notifications/initialized", "tools/list", "tools/call",
                                            "tools/call"};
  // The notification has no id, recorded as null. Both calls carry 3, since the id belongs to the
  // kind of request and is not counted up.
  const std::vector<json> ids = {1, nullptr, 2, 3, 3};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].id, ids[i]) << methods[i];
    EXPECT_EQ(seen[i].accept, "application/json, text/event-stream") << methods[i];
    // Comparing the whole list shows that the configured "text/plain" was neither used nor sent
    // beside the client's value.
    EXPECT_EQ(seen[i].content_types, std::vector<std::string>{"application/json"}) << methods[i];
    EXPECT_EQ(seen[i].authorization, "Bearer t") << methods[i];
    // The first request goes out before the server has given an id; from the notification on, each
    // one carries it.
    EXPECT_EQ(seen[i].session, i == 0 ? "" : "sess-42") << methods[i];
  }
}

// A listing status other than 200 is not a failed connection: the body is not read and the server
// counts as connected with no tools.
TEST(McpHttp, ListingThatFailsLeavesTheServerConnectedWithItsTools) {
  testing::LogCapture log;
  asio::io_context io;
  FakeHttpMcp fake(500);
  MCPServer s(http_entry("web", fake.url()), generous_options());
  ASSERT_TRUE(connect(io, s));
  EXPECT_TRUE(s.status().connected);
  EXPECT_EQ(s.status().tools, 0u);
  EXPECT_EQ(log.count("MCP web: connected, 0 tools"), 1) << log.text();
}

TEST(McpHttp, FailedConnections) {
  testing::LogCapture log;
  asio::io_context io;
  {
    FakeHttpMcp refuses(200, 404);
    MCPServer s(http_entry("web", refuses.url()), generous_options());
    EXPECT_FALSE(connect(io, s));
    EXPECT_EQ(log.count("MCP web: initialize failed: 404"), 1) << log.text();
    // A refused initialize ends the handshake, so neither the notification nor the listing is
    // sent.
    EXPECT_EQ(refuses.seen().size(), 1u);
  }
  std::string gone_url;
  {
    FakeHttpMcp gone;
    // The fake is destroyed at the end of this block, which leaves an address where its server no
    // longer runs.
    gone_url = gone.url();
  }
  MCPServer nobody(http_entry("gone", gone_url), generous_options());
  EXPECT_FALSE(connect(io, nobody));
  EXPECT_EQ(log.count("MCP gone: connection failed: "), 1) << log.text();

  // A listing whose body is not JSON.
  TestHttpServer html([](Request r) -> asio::awaitable<Response> {
    if (r.body().find("tools/list") != std::string::npos) co_return make_response(200, "<html>", "text/html");
    // "{}" is enough for initialize, where only the status and the session id are looked at. The
    // listing above has status 200, so its HTML is parsed, and the exception undoes the whole
    // handshake.
    co_return make_response(200, "{}");
  });
  MCPServer s(http_entry("html", html.url("/")), generous_options());
  EXPECT_FALSE(connect(io, s));
  EXPECT_EQ(log.count("MCP html: connection failed: [json.exception.parse_error"), 1) << log.text();
}

// Unlike the listing, a call parses its body even under status 500. HTML then gives the parser's
// message as the call's text, while a JSON-RPC error without `result` gives an empty text.
TEST(McpHttp, CallBodiesAreReadWhateverTheStatus) {
  asio::io_context io;
  FakeHttpMcp fake;
  MCPServer s(http_entry("web", fake.url()), generous_options());
  ASSERT_TRUE(connect(io, s));
  EXPECT_TRUE(call(io, s, "broken", json::object()).starts_with("MCP error: [json.exception.parse_error"));
  EXPECT_EQ(call(io, s, "error", json::object()), "");
}

TEST(McpHttp, CallTimeOutAndStop) {
  asio::io_context io;
  // Calls are answered after a long while.
  TestHttpServer slow([](Request r) -> asio::awaitable<Response> {
    if (r.body().find("tools/call") != std::string::npos) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
      boost::system::error_code ec;
      // The error code form keeps a cancelled wait from throwing inside the handler.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Every request gets id 1, the listing too. That works because a single JSON object is taken
    // as the answer without comparing ids.
    co_return make_response(200, answer(1, json{{"tools", json::array()}}).dump());
  });
  MCPOptions o = generous_options();
  // Only the call limit is shortened; the handshake keeps the generous ones. 200ms runs out long
  // before the 30 second answer.
  o.call = 200ms;
  MCPServer s(http_entry("slow", slow.url("/")), o);
  ASSERT_TRUE(connect(io, s));
  // The call after `<<` runs only if the expectation fails, to show the text.
  EXPECT_TRUE(call(io, s, "x", json::object()).starts_with("MCP error: ")) << call(io, s, "x", json::object());

  // A second server without the 200ms limit, so that the stop after 50ms is what ends the call. It
  // must surface as Cancelled, not as the "MCP error: " text a time out gives.
  MCPServer patient(http_entry("slow", slow.url("/")), generous_options());
  ASSERT_TRUE(connect(io, patient));
  const StopLater stop(50ms);
  EXPECT_THROW(call(io, patient, "x", json::object(), stop.token()), Cancelled);
}

}  // namespace
}  // namespace tavio::mcp
