/*
 * Checks how a Gateway turns a client's chat body into an upstream request, and an upstream's
 * outcome back into a client answer, without opening a connection. prepare() returns a variant,
 * either a PreparedRequest ready to be sent or a GatewayReply that refuses the body, so the tests
 * ask which one they hold before reading it. finish(), finish_stream(), read_test_chat() and
 * read_models() are fed UpstreamReply values written by hand, which lets time-outs and failed
 * connections be tested without a server. The other tests cover the limits on JSON nesting and
 * value count, and the list of offered models.
 */
#include "gateway.hpp"

#include "chat/event_stream.hpp"

#include <gtest/gtest.h>

namespace tavio::service {
namespace {

// The map has a default, base-model, and one entry of its own, q7-pro to big-model, so a test can
// tell a mapped name from the fallback. The URL and key are compared as text and never used to
// connect.
UpstreamConfig configured_upstream() {
  return UpstreamConfig{"http://127.0.0.1:9/v1/chat/completions", "sk-up", ModelMap("base-model", {{"q7-pro", "big-model"}})};
}

// 42 is the time limit in seconds that prepare() must copy into the upstream request's timeout_s.
Gateway configured_gateway() { return Gateway(configured_upstream(), 42); }

// Indexing the freshly parsed, non-const value gives null when an object has no "error", so a
// missing error shows up as a failed comparison.
json error_of(const GatewayReply& r) { return json::parse(r.body)["error"]; }

TEST(Gateway, WithoutUpstreamEveryRequestGetsTheReasonAndThePage) {
  Gateway g(UpstreamConfig{}, 300);
  EXPECT_FALSE(g.configured());
  // Captures g by reference, so the second call sees the settings page set after the first. The
  // lambda returns a string, which rules out ASSERT_TRUE in it; if the variant holds the other
  // type, std::get throws and the test fails there.
  const auto refused = [&] {
    const auto out = g.prepare(R"({"model":"q7-flash","messages":[]})");
    EXPECT_TRUE(std::holds_alternative<GatewayReply>(out));
    const auto& reply = std::get<GatewayReply>(out);
    EXPECT_EQ(reply.status, 503u);
    return error_of(reply)["message"].get<std::string>();
  };
  EXPECT_EQ(refused(), "no upstream model configured: set UPSTREAM_URL");
  // The page's address extends the hint but does not configure anything: the second refusal is
  // still a 503.
  g.set_settings_page("http://[::1]:8082/dashboard/model");
  EXPECT_EQ(refused(), "no upstream model configured: set UPSTREAM_URL or open http://[::1]:8082/dashboard/model");

  // Configures the same object that has just refused twice, so nothing from its unconfigured state
  // may linger.
  g.configure(configured_upstream());
  EXPECT_TRUE(g.configured());
  const auto out = g.prepare(R"({"model":"q7-pro","messages":[]})");
  ASSERT_TRUE(std::holds_alternative<PreparedRequest>(out)) << "settings made while running apply to the next request";
  EXPECT_EQ(std::get<PreparedRequest>(out).upstream_model, "big-model");
}

TEST(Gateway, RefusesBodiesThatAreNotRequests) {
  const Gateway g = configured_gateway();
  // The bodies fail at different stages: the first two do not parse, the array and the string are
  // valid JSON but not objects, and the last is an object whose model is a number. A body with no
  // model at all is accepted, as the next test shows.
  for (const char* body : {"", "not json", "[1,2]", "\"text\"", R"({"model": 7})"}) {
    const auto out = g.prepare(body);
    ASSERT_TRUE(std::holds_alternative<GatewayReply>(out)) << body;
    EXPECT_EQ(std::get<GatewayReply>(out).status, 400u) << body;
    EXPECT_TRUE(error_of(std::get<GatewayReply>(out))["message"].is_string());
  }
}

TEST(Gateway, MapsTheModelAndKeepsEverythingElse) {
  const Gateway g = configured_gateway();
  const std::string body =
      R"({"model":"q7-pro","messages":[{"role":"user","content":"ol\u00e1"}],"stream":false,)"
      R"("temperature":0.7,"max_tokens":32768,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})";
  const auto out = g.prepare(body);
  ASSERT_TRUE(std::holds_alternative<PreparedRequest>(out));
  const auto& p = std::get<PreparedRequest>(out);
  EXPECT_EQ(p.requested_model, "q7-pro");
  EXPECT_EQ(p.upstream_model, "big-model");
  EXPECT_EQ(p.upstream.url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(p.upstream.api_key, "sk-up");
  EXPECT_EQ(p.upstream.timeout_s, 42);
  json sent = json::parse(p.upstream.body);
  json expected = json::parse(body);
  expected["model"] = "big-model";
  EXPECT_EQ(sent, expected);

  // Without a model in the body, the map's default is written into the one sent upstream.
  const auto bare = g.prepare(R"({"messages":[]})");
  ASSERT_TRUE(std::holds_alternative<PreparedRequest>(bare));
  EXPECT_EQ(json::parse(std::get<PreparedRequest>(bare).upstream.body)["model"], "base-model");
}

TEST(Gateway, UpstreamOutcomesBecomeClientAnswers) {
  const Gateway g = configured_gateway();
  const std::string ok_body = R"({"choices":[{"message":{"content":"hi"}}],"model":"big-model"})";
  const std::string json_error = R"({"error":{"message":"rate limited","type":"rate_limit"}})";
  struct Case {
    const char* what;
    // Filled by position: whether an answer arrived, whether the wait timed out, then the HTTP
    // status, content type, body and transport error text. The time-out rows add the limit in
    // seconds, which is the 42 quoted in their message.
    UpstreamReply in;
    unsigned status;
    std::string body;  // expected verbatim, or empty to check `message`
    std::string message_start;
  };
  // Whether an error is wrapped depends on its body, not on its status: the 429 has an "error"
  // object and passes byte for byte, while the 404 with {"detail":1} has none and gets one. Both
  // keep the upstream's status. Where no answer came there is no status to keep, so the gateway
  // gives 502 for a failed connection and 504 for a time-out.
  const Case cases[] = {
      {"success passes unchanged", {true, false, 200, "application/json", ok_body, ""}, 200, ok_body, ""},
      {"JSON error passes unchanged", {true, false, 429, "application/json", json_error, ""}, 429, json_error, ""},
      {"HTML error is wrapped", {true, false, 500, "text/html", "<h1>oops</h1>", ""}, 500, "",
       "upstream answered HTTP 500: <h1>oops</h1>"},
      {"JSON without error is wrapped", {true, false, 404, "application/json", "{\"detail\":1}", ""}, 404, "",
       "upstream answered HTTP 404"},
      {"unreachable", {false, false, 0, "", "", "Couldn't connect to server"}, 502, "",
       "upstream unreachable: Couldn't connect to server"},
      {"timeout", {false, true, 0, "", "", "Timeout was reached", 42}, 504, "", "upstream did not answer within 42 s"},
  };
  for (const auto& c : cases) {
    const GatewayReply r = g.finish(c.in);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    } else {
      const std::string message = error_of(r)["message"];
      // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
      // test; the message may go on after the expected part.
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    }
  }
  // An upstream that names no content type has its answer labelled as JSON.
  EXPECT_EQ(g.finish({true, false, 200, "", ok_body, ""}).content_type, "application/json");

  // Given the client's model, a successful answer names it instead of the upstream's.
  EXPECT_EQ(json::parse(g.finish({true, false, 200, "application/json", ok_body, ""}, "q7-pro").body),
            json::parse(R"({"choices":[{"message":{"content":"hi"}}],"model":"q7-pro"})"));
  // The asked model must not disturb what cannot be renamed: text that is not JSON, and an error,
  // come back exactly as they were.
  EXPECT_EQ(g.finish({true, false, 200, "text/plain", "plain text", ""}, "q7-pro").body, "plain text");
  EXPECT_EQ(g.finish({true, false, 429, "application/json", json_error, ""}, "q7-pro").body, json_error);
}

// A streamed request goes upstream as it came, with the model mapped; the gateway notes that it
// is one, and whether the usage was asked for at its end.
TEST(Gateway, NotesStreamedRequestsAndTheUsageTheyAskFor) {
  const Gateway g = configured_gateway();
  struct Case {
    const char* body;
    bool stream;
    bool usage;
  };
  // Only a JSON true turns streaming on: the text "yes" counts as no stream, yet is forwarded
  // unchanged. A wish for usage counts only together with a stream, hence the fourth row expects
  // false although include_usage is true.
  const Case cases[] = {
      {R"({"model":"q7-pro","messages":[],"stream":true,"stream_options":{"include_usage":true}})", true, true},
      {R"({"model":"q7-pro","messages":[],"stream":true})", true, false},
      {R"({"model":"q7-pro","messages":[],"stream":true,"stream_options":{"include_usage":false}})", true, false},
      {R"({"model":"q7-pro","messages":[],"stream":false,"stream_options":{"include_usage":true}})", false, false},
      {R"({"model":"q7-pro","messages":[],"stream":"yes"})", false, false},
      {R"({"model":"q7-pro","messages":[]})", false, false},
  };
  for (const auto& c : cases) {
    const auto out = g.prepare(c.body);
    ASSERT_TRUE(std::holds_alternative<PreparedRequest>(out)) << c.body;
    const auto& p = std::get<PreparedRequest>(out);
    EXPECT_EQ(p.stream, c.stream) << c.body;
    // The flag is kept in both the prepared request and the upstream request inside it, and the
    // two must agree.
    EXPECT_EQ(p.upstream.stream, c.stream) << c.body;
    EXPECT_EQ(p.include_usage, c.usage) << c.body;
    json expected = json::parse(c.body);
    expected["model"] = "big-model";
    EXPECT_EQ(json::parse(p.upstream.body), expected) << c.body;
  }
}

// A client that asked for a stream and got one whole answer back: a chat completion becomes a
// stream under the asked model; failures and anything else are answered as they would be to a
// request without a stream.
TEST(Gateway, WholeAnswersToStreamedRequests) {
  const Gateway g = configured_gateway();
  // finish_stream() is given this prepared request along with the answer; it carries the model
  // name the client used, q7-pro, which has to replace big-model in the events.
  const auto prepared = g.prepare(R"({"model":"q7-pro","messages":[],"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_TRUE(std::holds_alternative<PreparedRequest>(prepared));
  const PreparedRequest& call = std::get<PreparedRequest>(prepared);
  const std::string completion =
      R"({"model":"big-model","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
      R"("usage":{"total_tokens":3}})";
  const std::string quota = R"({"error":{"message":"quota"}})";

  const GatewayReply streamed = g.finish_stream({true, false, 200, "application/json", completion, ""}, call);
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  chat::EventStreamReader reader;
  std::vector<std::string> events;
  reader.feed(streamed.body, events);
  // The events are read by position below, so their number is asserted first. The text comes
  // first, the usage third, and the end mark last; that mark is not JSON and is compared as plain
  // text.
  ASSERT_EQ(events.size(), 4u) << streamed.body;
  EXPECT_EQ(json::parse(events[0])["choices"][0]["delta"]["content"], "hi");
  EXPECT_EQ(json::parse(events[0])["model"], "q7-pro");
  EXPECT_EQ(json::parse(events[2])["usage"]["total_tokens"], 3);
  EXPECT_EQ(events[3], "[DONE]");

  struct Case {
    const char* what;
    UpstreamReply in;
    unsigned status;
    std::string body;  // expected verbatim, or empty to check `message`
    std::string message_start;
  };
  // The second row is a 200 whose body holds no completion: there is nothing to turn into events,
  // so it passes unchanged. In each row the content type must be JSON, since that is how a client
  // that expected events can tell it got none.
  const Case cases[] = {
      {"error status", {true, false, 429, "application/json", quota, ""}, 429, quota, ""},
      {"success that is no completion", {true, false, 200, "application/json", quota, ""}, 200, quota, ""},
      {"unreachable", {false, false, 0, "", "", "Couldn't connect to server"}, 502, "", "upstream unreachable: "},
      {"time-out", {false, true, 0, "", "", "Timeout was reached", 42}, 504, "", "upstream did not answer within 42 s"},
  };
  for (const auto& c : cases) {
    const GatewayReply r = g.finish_stream(c.in, call);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.content_type, "application/json") << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    } else {
      const std::string message = error_of(r)["message"];
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    }
  }
}

TEST(Gateway, ListsTheOfferedModels) {
  const json list = configured_gateway().models_list();
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 4u);
  // A vector of pairs keeps the order of the list, so the order in which models are offered is
  // checked too.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : list["data"]) seen.emplace_back(m["id"], m["upstream_model"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"q7-flash", "base-model"}, {"q7-pro", "big-model"}, {"gpt-oss-20b", "base-model"},
                      {"auto", "base-model"}}));
}

TEST(Gateway, NestingAndValuesAreCountedOutsideStrings) {
  // One level over the limit of 128, with `at_limit` as its counterpart that must still pass.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 129; ++i) s += "{\"a\":";
    return s + "1" + std::string(129, '}');
  }();
  // Depth is the largest number of brackets open at once, not the number opened: the last row
  // opens 200 in two runs, but never more than 100 together, and passes.
  const std::pair<std::string, bool> table[] = {
      {at_limit, false},
      {deep, true},
      {objects, true},
      {"[" + std::string(200, '{') + "]", true},  // unclosed counts too
      {"[\"" + std::string(300, '[') + "\"]", false},  // brackets inside a string
      {"[\"\\\"" + std::string(300, '[') + "\"]", false},  // after an escaped quote, still inside
      {std::string(100, '[') + std::string(100, ']') + std::string(100, '[') + std::string(100, ']'), false},
  };
  for (const auto& [text, exceeds] : table) {
    EXPECT_EQ(json_shape(text).depth > MAX_JSON_DEPTH, exceeds) << text.substr(0, 40);
  }

  EXPECT_EQ(json_shape(R"({"a":[1,2,{"b":"x,y,[z"}],"c":null})").values, 6u)
      << "two objects, an array and three commas; the string's commas and bracket do not count";
  std::string many = "[";
  // By the same count, the bracket and 1,000,000 commas make 1,000,001, one over the limit.
  for (std::size_t i = 0; i < MAX_JSON_VALUES; ++i) many += "0,";
  many += "0]";
  EXPECT_EQ(json_shape_problem(many), "holds more than 1000000 values");
  EXPECT_EQ(json_shape_problem(std::string(129, '[')), "nests deeper than 128 levels");
  // 1 << 20 is 1,048,576 commas, more than the value limit, but they stand inside a string and so
  // count for nothing.
  EXPECT_EQ(json_shape_problem(R"({"content":")" + std::string(1 << 20, ',') + R"("})"), std::nullopt);
}

TEST(Gateway, RefusesDeeplyNestedBodiesBeforeParsing) {
  const Gateway g = configured_gateway();
  std::string body = R"({"model":"q7-flash","messages":[{"role":"user","content":"hi","extra":)";
  // The three brackets already open in the body bring the depth to 203. The rest is a well-formed
  // chat, so the nesting is the one reason to refuse it.
  body += std::string(200, '[') + std::string(200, ']') + "}]}";
  const auto out = g.prepare(body);
  ASSERT_TRUE(std::holds_alternative<GatewayReply>(out));
  EXPECT_EQ(std::get<GatewayReply>(out).status, 400u);
  EXPECT_EQ(error_of(std::get<GatewayReply>(out))["message"], "request body nests deeper than 128 levels");
}

TEST(Gateway, TestChatAndModelListRequestsAndTheirAnswers) {
  const UpstreamConfig c = configured_upstream();
  // Called without a Gateway object: the configuration is passed in, so settings can be tried
  // before any gateway uses them. The model still goes through that configuration's map.
  const UpstreamRequest chat = Gateway::test_chat_request(c, "q7-pro", 60);
  EXPECT_EQ(chat.method, UpstreamRequest::Method::post);
  EXPECT_EQ(chat.url, c.url);
  EXPECT_EQ(chat.api_key, "sk-up");
  const json sent = json::parse(chat.body);
  EXPECT_EQ(sent["model"], "big-model");
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["content"], "Hello") << "a one-word chat";

  const UpstreamRequest list = Gateway::models_request(c, 15);
  EXPECT_EQ(list.method, UpstreamRequest::Method::get);
  // The address is derived from the chat URL by putting models in place of chat/completions,
  // keeping host, port and /v1.
  EXPECT_EQ(list.url, "http://127.0.0.1:9/v1/models");

  const Gateway g = configured_gateway();
  // `text` has two roles: the model's reply when `ok` is true, the error to show when it is false.
  // The content type is empty in these replies, so the body alone has to decide.
  const auto answered = g.read_test_chat({true, false, 200, "", R"({"choices":[{"message":{"content":"Hi!"}}]})", ""}, "m");
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.text, "Hi!");
  const auto refused = g.read_test_chat({true, false, 401, "", R"({"error":{"message":"bad key"}})", ""}, "m");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "bad key");
  // A 200 is not enough for `ok`; the body must also contain a chat reply.
  const auto odd = g.read_test_chat({true, false, 200, "", R"({"object":"list"})", ""}, "m");
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(g.read_test_chat({false, false, 0, "", "", "Couldn't connect to server"}, "m").text,
            "upstream unreachable: Couldn't connect to server");

  struct Case {
    const char* what;
    UpstreamReply in;
    std::vector<std::string> ids;  // empty with `error_start` set: an error
    const char* error_start;
  };
  // Two shapes are accepted, an object with "data" and a bare array of names. In the first row the
  // entries with an empty id and with no id are skipped, so four entries give a and b.
  const Case cases[] = {
      {"OpenAI list", {true, false, 200, "", R"({"data":[{"id":"a","object":"model"},{"id":""},{"x":1},{"id":"b"}]})", ""},
       {"a", "b"}, nullptr},
      {"bare list of names", {true, false, 200, "", R"(["a","b"])", ""}, {"a", "b"}, nullptr},
      {"not a list", {true, false, 200, "", R"({"models":"x"})", ""}, {}, "the upstream's answer is not a model list"},
      {"error status", {true, false, 404, "", "no such route", ""}, {}, "upstream answered HTTP 404: no such route"},
      {"unreachable", {false, false, 0, "", "", "Couldn't connect to server"}, {}, "upstream unreachable"},
  };
  for (const auto& c : cases) {
    // The variant holds an error text or the models as JSON objects. Bare names must come back as
    // objects as well, because the loop below reads an id from each entry.
    const auto read = Gateway::read_models(c.in);
    if (c.error_start != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.what;
      EXPECT_EQ(std::get<std::string>(read).rfind(c.error_start, 0), 0u) << c.what << ": " << std::get<std::string>(read);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::vector<json>>(read)) << c.what;
    std::vector<std::string> ids;
    for (const auto& m : std::get<std::vector<json>>(read)) ids.push_back(m["id"]);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

TEST(Gateway, ModelListPutsTheUpstreamsModelsAfterTheOfferedOnes) {
  // q7-flash is already among the offered models and must not appear twice; llama3 is new, so it
  // follows the four offered ones, at index 4.
  const std::vector<json> upstream = {{{"id", "llama3"}, {"object", "model"}, {"owned_by", "library"}},
                                      {{"id", "q7-flash"}, {"object", "model"}}};
  const json list = configured_gateway().models_list(upstream);
  std::vector<std::string> ids;
  for (const auto& m : list["data"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"q7-flash", "q7-pro", "gpt-oss-20b", "auto", "llama3"}));
  EXPECT_EQ(list["data"][4]["owned_by"], "library") << "the upstream's entries are passed as they are";
}

}  // namespace
}  // namespace tavio::service
