#include "gateway.hpp"

#include <gtest/gtest.h>

namespace tavio::service {
namespace {

Gateway configured_gateway() {
  return Gateway("http://127.0.0.1:9/v1/chat/completions", "sk-up", 42,
                 ModelMap("base-model", {{"q7-pro", "big-model"}}));
}

json error_of(const GatewayReply& r) { return json::parse(r.body)["error"]; }

TEST(Gateway, WithoutUpstreamEveryRequestGetsTheReason) {
  const Gateway g("", "", 300, ModelMap());
  EXPECT_FALSE(g.configured());
  const auto out = g.prepare(R"({"model":"q7-flash","messages":[]})");
  ASSERT_TRUE(std::holds_alternative<GatewayReply>(out));
  const auto& reply = std::get<GatewayReply>(out);
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(error_of(reply)["message"], "no upstream model configured: set UPSTREAM_URL");
}

TEST(Gateway, RefusesBodiesThatAreNotRequests) {
  const Gateway g = configured_gateway();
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
    UpstreamReply in;
    unsigned status;
    std::string body;  // expected verbatim, or empty to check `message`
    std::string message_start;
  };
  const Case cases[] = {
      {"success passes unchanged", {true, false, 200, "application/json", ok_body, ""}, 200, ok_body, ""},
      {"JSON error passes unchanged", {true, false, 429, "application/json", json_error, ""}, 429, json_error, ""},
      {"HTML error is wrapped", {true, false, 500, "text/html", "<h1>oops</h1>", ""}, 500, "",
       "upstream answered HTTP 500: <h1>oops</h1>"},
      {"JSON without error is wrapped", {true, false, 404, "application/json", "{\"detail\":1}", ""}, 404, "",
       "upstream answered HTTP 404"},
      {"unreachable", {false, false, 0, "", "", "Couldn't connect to server"}, 502, "",
       "upstream unreachable: Couldn't connect to server"},
      {"timeout", {false, true, 0, "", "", "Timeout was reached"}, 504, "", "upstream did not answer within 42 s"},
  };
  for (const auto& c : cases) {
    const GatewayReply r = g.finish(c.in);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    } else {
      const std::string message = error_of(r)["message"];
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    }
  }
  EXPECT_EQ(g.finish({true, false, 200, "", ok_body, ""}).content_type, "application/json");
}

TEST(Gateway, ListsTheOfferedModels) {
  const json list = configured_gateway().models_list();
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 4u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : list["data"]) seen.emplace_back(m["id"], m["upstream_model"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"q7-flash", "base-model"}, {"q7-pro", "big-model"}, {"gpt-oss-20b", "base-model"},
                      {"auto", "base-model"}}));
}

}  // namespace
}  // namespace tavio::service
