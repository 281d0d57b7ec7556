/*
 * Checks the request text, the answer reader, the caching round writer and whole trips over HTTP
 * to a scripted local server. Many tests are tables of cases run under SCOPED_TRACE, so that a
 * failure names its case. The network tests drive a coroutine to its end with `run` and then look
 * at the result and at what the server recorded. The fixture saves and restores the shared
 * settings, because tests change them to show what a target takes from them and when.
 */
#include "chat/chat_client.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "chat/round_body.hpp"
#include "chat/targets.hpp"
#include "testing/scripted_chat_server.hpp"

namespace tavio::chat {
namespace {

using testing::ScriptedChatServer;

// Runs one coroutine to its end on an io_context of its own and returns its value. The optional is
// needed because a type such as ChatResult has no default constructor. Capturing by reference
// works because io.run() returns only when the work is done, while `out` and `body` are still
// alive.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await body()); }, asio::detached);
  io.run();
  return std::move(*out);
}

using tavio::testing::LogCapture;

// The settings in force for one test, restored afterwards.
class ChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the changes below, so that TearDown puts back what was in force.
    saved_ = settings();
    settings().model = "test-model";
    settings().proxy_api_key.clear();
  }
  void TearDown() override { settings() = saved_; }

 private:
  Settings saved_;
};

// The shapes the agent's requests take.
ChatTarget round_like(long long max_tokens = 32768) {
  ChatTarget t;
  // A placeholder: tests that post put the scripted server's address here first.
  t.url = "http://127.0.0.1:1/unused";
  t.model = "test-model";
  t.stream_false = true;
  t.temperature = 0.7;
  t.max_tokens = max_tokens;
  return t;
}

// Two entries, so entries appended by the writer test start at index 2.
const json kMessages = json::array({json{{"role", "system"}, {"content", "sys"}}, json{{"role", "user"}, {"content", "hi"}}});

TEST_F(ChatClientTest, RequestBodiesHaveTheirMembersInOrder) {
  const json tools = json::array({json{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
  ChatTarget planner;
  planner.model = "auto";
  planner.temperature = 0.3;
  planner.top_p = 0.95;
  planner.max_tokens = 200;
  // With no option set the body must close right after the messages, without a trailing comma.
  ChatTarget bare;
  bare.model = "m";
  struct Case {
    const char* name;
    json body;
    std::string expected;
  };
  const std::string messages = dump_ascii(kMessages);
  const std::vector<Case> cases = {
      {"round without tools", request_body(round_like(), kMessages, json::array()),
       R"({"model":"test-model","messages":)" + messages +
           R"(,"stream":false,"temperature":0.7,"max_tokens":32768})"},
      {"round with null tools", request_body(round_like(100), kMessages, json()),
       R"({"model":"test-model","messages":)" + messages + R"(,"stream":false,"temperature":0.7,"max_tokens":100})"},
      {"round with tools", request_body(round_like(), kMessages, tools),
       R"({"model":"test-model","messages":)" + messages +
           R"(,"stream":false,"temperature":0.7,"max_tokens":32768,"tools":)" + dump_ascii(tools) + "}"},
      {"sampling with top_p", request_body(planner, kMessages),
       R"({"model":"auto","messages":)" + messages + R"(,"temperature":0.3,"top_p":0.95,"max_tokens":200})"},
      {"nothing but the model", request_body(bare, json::array({json{{"role", "user"}, {"content", "\xc3\xa9"}}})),
       R"({"model":"m","messages":[{"role":"user","content":"\u00e9"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_ascii(c.body), c.expected);
  }
}

// One writer over the rounds of a turn must give, every round, the body written afresh by the
// JSON library from a body object, whatever changed in between (entries changed in place are
// named to it, as the turn does).
TEST_F(ChatClientTest, BodyWriterReusesOnlyWhatIsUnchanged) {
  // Builds the body without request_text, so a mistake shared by that function and the writer
  // would still show. It dereferences temperature and max_tokens and fixes stream to false, so it
  // fits only targets shaped like those of round_like.
  const auto fresh = [](const ChatTarget& target, const json& messages, const json& tools) {
    json body = {{"model", target.model}, {"messages", messages}, {"stream", false},
                 {"temperature", *target.temperature}, {"max_tokens", *target.max_tokens}};
    if (tools.is_array() && !tools.empty()) body["tools"] = tools;
    return body.dump(-1, ' ', true, json::error_handler_t::replace);
  };
  const json tools = json::array({json{{"type", "function"}, {"function", {{"name", "glob"}}}}});
  json messages = kMessages;
  json offered = tools;
  ChatTarget target = round_like(1000);
  RoundBodyWriter writer;
  // The steps share the messages, tools, target and writer, and each starts from what the one
  // before left. Their order matters: messages[3] exists only after the step that appends entries.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"first round", [] {}},
      {"nothing changed", [] {}},
      {"entries appended", [&] {
         messages.push_back(json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}});
         messages.push_back(json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "r\xc3\xa9sultat \"1\"\n"}});
       }},
      {"content changed, same length", [&] {
         // Index 3 is the tool entry, after two starting messages and the assistant's. The new
         // text is as long as the old one, so a size check could not notice the change;
         // rewritten(3) is what drops the cached text.
         messages[2 + 1]["content"] = "r\xc3\xa9sultat \"2\"\n";
         writer.rewritten(3);
       }},
      {"content shortened in place", [&] {
         messages[3]["content"] = "[truncated] r\xc3\xa9s...";
         writer.rewritten(3);
       }},
      {"member added to an entry", [&] {
         messages[1]["name"] = "x";
         writer.rewritten(1);
       }},
      {"a position past the list named", [&] { writer.rewritten(99); }},
      {"model changed", [&] { target.model = "other-model"; }},
      {"tools withdrawn and max_tokens changed", [&] {
         offered = json::array();
         target.max_tokens = 32768;
       }},
      {"list replaced by a shorter one", [&] {
         messages = json::array({json{{"role", "user"}, {"content", "summary"}}});
         // The writer holds four entries here and the new list has one, which write would notice
         // by itself. A replacement at least as long as the old list would get the old texts
         // without this call. It also drops the cached tools text, so the last step has to write
         // the tools again.
         writer.reset();
       }},
      {"list grown again", [&] { messages.push_back(json{{"role", "assistant"}, {"content", "ok"}}); }},
      {"tools offered again", [&] { offered = tools; }},
  };
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change();
    // In builds with assertions, write also compares its result with request_text, so each step is
    // checked twice.
    EXPECT_EQ(writer.write(target, messages, offered), fresh(target, messages, offered));
  }
}

TEST_F(ChatClientTest, ReadsAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;
    std::string finish_reason;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments (ids checked apart)
    bool has_choices = true;
  };
  // The tool call case holds three forms of arguments: text is kept as it is, absent arguments
  // read as "", and an object becomes the JSON text {"pattern":"*.py"}. Its last call has no name,
  // which reads as "" too. Both forms of missing choices must still be ok() and leave the finish
  // reason empty.
  const std::vector<Case> cases = {
      {"text", R"({"choices":[{"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})", "Hello",
       "stop", {}},
      {"null content, finish reason length",
       R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})", "", "length", {}},
      {"absent content and finish reason", R"({"choices":[{"message":{}}]})", "", "stop", {}},
      {"null finish reason", R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})", "x", "stop", {}},
      {"tool calls",
       R"({"choices":[{"message":{"content":null,"tool_calls":[
          {"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},
          {"type":"function","function":{"name":"glob"}},
          {"id":"","function":{"arguments":{"pattern":"*.py"}}}]},"finish_reason":"tool_calls"}]})",
       "", "tool_calls", {{"read_file", R"({"path":"a"})"}, {"glob", ""}, {"", R"({"pattern":"*.py"})"}}},
      {"no choices", R"({"id":"x","object":"chat.completion"})", "", "", {}, false},
      {"empty choices", R"({"choices":[]})", "", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatResult r = parse_chat_answer(200, c.body);
    // The message after << is evaluated only on failure; on a good result error() would throw, as
    // the variant holds an answer.
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_EQ(r.answer().content, c.content);
    EXPECT_EQ(r.answer().finish_reason, c.finish_reason);
    EXPECT_EQ(r.answer().has_choices, c.has_choices);
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
    // count.
    ASSERT_EQ(r.answer().tool_calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(r.answer().tool_calls[i].name, c.calls[i].first);
      EXPECT_EQ(r.answer().tool_calls[i].arguments, c.calls[i].second);
    }
  }
}

TEST_F(ChatClientTest, MissingToolCallIdsGetFreshRandomIds) {
  // One id is kept, one is absent and one is null; the last two must be replaced alike.
  const ChatResult r = parse_chat_answer(
      200, R"({"choices":[{"message":{"tool_calls":[{"id":"keep"},{"function":{"name":"a"}},{"id":null}]}}]})");
  ASSERT_TRUE(r.ok());
  const auto& calls = r.answer().tool_calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "keep");
  const std::regex form("call_[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(calls[1].id, form)) << calls[1].id;
  EXPECT_TRUE(std::regex_match(calls[2].id, form)) << calls[2].id;
  // Equal ids within one answer would make its two calls indistinguishable.
  EXPECT_NE(calls[1].id, calls[2].id);
}

TEST_F(ChatClientTest, FailuresNameTheStatusAndTheServiceMessage) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    ChatErrorKind kind;
    std::vector<std::string> mentions;
  };
  // The status alone does not decide the kind: a 200 that carries only an error is a proxy error,
  // while a 200 that cannot be read as an object is a connection error. An empty 404 body leaves
  // just "HTTP 404".
  const std::vector<Case> cases = {
      {"error object", 500, R"({"error":{"message":"upstream exploded","type":"server_error"}})", ChatErrorKind::Proxy,
       {"HTTP 500", "upstream exploded"}},
      {"error text", 429, R"({"error":"slow down"})", ChatErrorKind::Proxy, {"HTTP 429: slow down"}},
      {"detail", 422, R"({"detail":"bad field"})", ChatErrorKind::Proxy, {"HTTP 422: bad field"}},
      {"not JSON error page", 502, "<html>Bad Gateway</html>", ChatErrorKind::Proxy,
       {"HTTP 502", "<html>Bad Gateway</html>"}},
      {"empty error body", 404, "", ChatErrorKind::Proxy, {"HTTP 404"}},
      {"error object with success status", 200, R"({"error":{"message":"model not found"}})", ChatErrorKind::Proxy,
       {"HTTP 200", "model not found"}},
      {"success body that is not JSON", 200, "hello there", ChatErrorKind::Connection,
       {"not JSON", "HTTP 200", "hello there"}},
      {"success body that is not an object", 200, "[1,2]", ChatErrorKind::Connection, {"not a JSON object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatResult r = parse_chat_answer(c.status, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().status, c.status);
    for (const auto& m : c.mentions) EXPECT_NE(r.error().description.find(m), std::string::npos) << r.error().description;
    const std::string prefix = c.kind == ChatErrorKind::Proxy ? "Proxy error: " : "Connection error: ";
    EXPECT_EQ(r.error().prefixed(), prefix + r.error().description);
  }
}

TEST_F(ChatClientTest, LongErrorPagesAreCut) {
  const ChatResult r = parse_chat_answer(503, std::string(5000, 'x'));
  ASSERT_FALSE(r.ok());
  // The excerpt limit is 300 and "HTTP 503: " adds 10 characters, so 400 leaves some room while
  // 5000 would clearly fail.
  EXPECT_LT(r.error().description.size(), 400u);
}

TEST_F(ChatClientTest, AssistantMessageForm) {
  ChatAnswer a;
  // Without calls the tool_calls member is left out altogether, not written as an empty array.
  EXPECT_EQ(dump_ascii(assistant_message(a)), R"({"role":"assistant","content":null})");
  a.content = "text";
  a.tool_calls = {{"call_1", "read_file", R"({"path":"x"})"}};
  // The arguments remain JSON text inside JSON, which is why their quotes appear escaped.
  EXPECT_EQ(dump_ascii(assistant_message(a)),
            R"({"role":"assistant","content":"text","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}}]})");
}

TEST_F(ChatClientTest, RandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string h = random_hex(12);
    ASSERT_EQ(h.size(), 12u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  // Twelve hex digits give about 2.8e14 values and 50 draws make 1225 pairs, so a repeat by chance
  // is about 4 in 1e12.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(ChatClientTest, RoundTripThroughTheService) {
  // The steps are answered in order, one for each post below.
  ScriptedChatServer server(json::array({
      json{{"content", "done"}, {"finish_reason", "length"}},
      json{{"tool_calls", json::array({json{{"id", "t1"}, {"name", "glob"}, {"arguments", {{"pattern", "*"}}}}})}},
  }));
  ChatTarget target = round_like(1000);
  target.url = server.url();
  const json tools = json::array({json{{"type", "function"}, {"function", {{"name", "glob"}}}}});

  // The default `tools` is a temporary that is gone once post_chat returns; this works because the
  // body has been written by then.
  const ChatResult first = run<ChatResult>([&] { return post_chat(target, kMessages); });
  ASSERT_TRUE(first.ok()) << first.error().description;
  EXPECT_EQ(first.answer().content, "done");
  EXPECT_EQ(first.answer().finish_reason, "length");

  const ChatResult second = run<ChatResult>([&] { return post_chat(target, kMessages, tools); });
  ASSERT_TRUE(second.ok()) << second.error().description;
  ASSERT_EQ(second.answer().tool_calls.size(), 1u);
  EXPECT_EQ(second.answer().tool_calls[0].id, "t1");
  EXPECT_EQ(second.answer().tool_calls[0].arguments, R"({"pattern":"*"})");
  // The script names no finish reason for this step, and the reader's own default is "stop", so
  // this value comes from the server's answer.
  EXPECT_EQ(second.answer().finish_reason, "tool_calls");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // Compares the bytes received with the text written, so nothing on the way may reformat the
  // body.
  EXPECT_EQ(requests[0].body, request_text(target, kMessages));
  EXPECT_EQ(requests[1].body, request_text(target, kMessages, tools));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // An empty key must leave the header out, not send an empty bearer token.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

// The target is the request's whole description: the settings in force do not leak into it,
// and the agent's own target takes them as they are when it is made.
TEST_F(ChatClientTest, TargetsCarryAddressKeyAndModel) {
  ScriptedChatServer server(json::array({json{{"content", "ok"}}, json{{"content", "own"}}}));
  // Has to be in place before the first post, because the last check searches what it caught.
  LogCapture log;
  ChatTarget other;
  other.url = server.url();
  other.api_key = "sk-very-secret-42";
  other.model = "other-model";
  // Nothing is expected to answer there, so a good result shows that the post went to the target's
  // own address.
  settings().proxy_url = "http://127.0.0.1:1/never";
  ASSERT_TRUE(run<ChatResult>([&] { return post_chat(other, kMessages); }).ok());

  settings().proxy_url = server.url();
  settings().proxy_api_key = "sk-proxy";
  settings().model = "proxy-model";
  const ChatTarget own = proxy_target();
  // Changed after the target was made and before the post: the request must still carry
  // "proxy-model".
  settings().model = "changed-later";
  ASSERT_TRUE(run<ChatResult>([&] { return post_chat(own, kMessages); }).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-very-secret-42");
  EXPECT_EQ(requests[0].body_json["model"], "other-model");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-proxy");
  EXPECT_EQ(requests[1].body_json["model"], "proxy-model");
  // Both keys start with "sk-", so one search covers them.
  EXPECT_EQ(log.text().find("sk-"), std::string::npos) << log.text();
}

TEST_F(ChatClientTest, ServiceAndTransportFailures) {
  // Each post below uses up one step, so the posts have to keep this order.
  ScriptedChatServer server(json::array({
      testing::error_step(503, "overloaded"),
      json{{"raw", "this is not json"}},
      json{{"body", {{"id", "no-choices"}}}},
      json{{"content", "late"}, {"delay_ms", 3000}},
  }));
  auto post = [&](std::chrono::milliseconds timeout) {
    ChatTarget target = round_like();
    target.url = server.url();
    target.timeout = timeout;
    return run<ChatResult>([&] { return post_chat(target, kMessages); });
  };

  // Thirty seconds is far more than a prompt answer needs; only the delayed step is meant to run
  // out of time.
  const ChatResult proxy = post(std::chrono::seconds(30));
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().prefixed(), "Proxy error: HTTP 503: overloaded");

  const ChatResult garbled = post(std::chrono::seconds(30));
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().kind, ChatErrorKind::Connection);
  EXPECT_NE(garbled.error().description.find("this is not json"), std::string::npos);

  const ChatResult empty = post(std::chrono::seconds(30));
  // An object without choices can be read, so it is an answer and not an error.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.answer().has_choices);
  EXPECT_EQ(empty.answer().content, "");
  EXPECT_TRUE(empty.answer().tool_calls.empty());

  // The target is not streamed, so 200 ms limits the whole request and runs out long before the
  // 3000 ms delay.
  const ChatResult timed_out = post(std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, ChatErrorKind::Connection);
  EXPECT_EQ(timed_out.error().status, 0);

  // From here the connection itself must fail. post still asks the server object for its address,
  // so the object has to outlive the stop.
  server.stop();
  const ChatResult refused = post(std::chrono::seconds(30));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ChatErrorKind::Connection);
  EXPECT_TRUE(refused.error().prefixed().starts_with("Connection error: ")) << refused.error().prefixed();
}

}  // namespace
}  // namespace tavio::chat
