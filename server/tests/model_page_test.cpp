// The dashboard's model page and its API: the owner sets, tests and lists the upstream service;
// the gateway uses what was saved at once; the key never comes back.
#include "test_http.hpp"
#include "testing/http_server.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace tavio::service::test {
namespace {

using tavio::testing::TestHttpServer;

// The fake accepts only this key, and the tests also search replies and the log for it to show
// that it doesn't leak.
const std::string GOOD_KEY = "sk-good-0123456789abcdef";
// Four bullets (U+2022) and the last four characters of GOOD_KEY; if the key's ending changes,
// this must change with it.
const std::string HINT = "\u2022\u2022\u2022\u2022cdef";

// An OpenAI-compatible service: chats answer "Ready" and /models lists two models, for callers
// with GOOD_KEY; others get 401 with an error message.
class FakeUpstream {
 public:
  // One recorded request. A request without an Authorization header leaves authorization empty,
  // and a body that isn't JSON becomes a discarded json value.
  struct Seen {
    std::string method, target, authorization;
    json body;
  };

  FakeUpstream()
      : server_([this](tavio::testing::Request req) -> asio::awaitable<tavio::testing::Response> {
          co_return answer(req);
        }) {}

  std::string base() const { return server_.url("/v1"); }
  // Returns a copy made under the lock, so a test can inspect the requests while the server may
  // still be recording another.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  tavio::testing::Response answer(const tavio::testing::Request& req) {
    // The last argument turns parse exceptions off, so a GET with an empty body is recorded
    // instead of throwing inside the handler.
    Seen s{std::string(req.method_string()), std::string(req.target()), "", json::parse(req.body(), nullptr, false)};
    if (auto it = req.find(boost::beast::http::field::authorization); it != req.end()) s.authorization = it->value();
    const bool allowed = s.authorization == "Bearer " + GOOD_KEY;
    {
      // Recording comes before the key check, so refused requests are visible too; the removed-key
      // test reads the empty Authorization of a request that got 401.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    if (!allowed) return tavio::testing::make_response(401, R"({"error":{"message":"invalid api key"}})");
    if (s.method == "GET" && s.target == "/v1/models") {
      return tavio::testing::make_response(
          200, R"({"object":"list","data":[{"id":"llama3:8b","object":"model"},{"id":"qwen2.5-coder","object":"model"}]})");
    }
    if (s.method == "POST" && s.target == "/v1/chat/completions") {
      return tavio::testing::make_response(200, R"({"choices":[{"message":{"role":"assistant","content":"Ready"}}]})");
    }
    return tavio::testing::make_response(404, R"({"error":{"message":"no such route"}})");
  }

  // The handler uses the mutex and the list, so server_ is declared after both: it is built last
  // and destroyed first, and no request can touch a member that is already gone.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  TestHttpServer server_;
};

// Each test gets its own data directory and fake upstream. The service is declared last, so it is
// destroyed before the directory and the upstream it works with.
class ModelPageTest : public ::testing::Test {
 protected:
  // May be called again within a test to restart on the same directory. The old service is
  // destroyed before the new one is built, so two never share the data; adjust runs last and can
  // override any default set here.
  void start(const std::function<void(ServiceOptions&)>& adjust = {}) {
    svc.reset();
    ServiceOptions o;
    o.data_dir = dir.path();
    o.failure_floor_ms = 0;
    o.accounts.cost = PasswordCost::minimal();
    if (adjust) adjust(o);
    svc = std::make_unique<RunningService>(std::move(o));
  }
  unsigned short port() const { return svc->port(); }
  // Signs in and returns the session token. It uses EXPECT because gtest's ASSERT macros need a
  // function returning void; after a failed sign-in the test goes on, with an empty token if the
  // reply has none.
  std::string token_of(const json& credentials) {
    const auto r = post_json(port(), "/api/tavio/auth", credentials);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.js().value("token", "");
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  HttpReply get_settings(const std::string& token) {
    return http_request(port(), "GET", "/api/tavio/upstream", "", bearer(token));
  }
  // The JSON content type is required: the cross-site test shows the same route refusing other
  // types even with the owner's token.
  HttpReply put_settings(const std::string& token, const json& body) {
    auto headers = bearer(token);
    headers.emplace_back("Content-Type", "application/json");
    return http_request(port(), "PUT", "/api/tavio/upstream", dump_ascii(body), headers);
  }
  // Passes no session token, so the Authorization header the upstream records must come from the
  // gateway's own settings.
  HttpReply chat(const std::string& model) {
    return post_json(port(), "/q7/v1/chat/completions",
                     {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  }
  std::string settings_file() const { return dir.path() + "/upstream.json"; }

  TempDir dir;
  FakeUpstream upstream;
  std::unique_ptr<RunningService> svc;
};

TEST_F(ModelPageTest, OnlyTheOwnerReadsOrChangesTheSettings) {
  start();
  const std::string owner = token_of(OWNER);
  const json second = {{"email", "second@example.com"}, {"password", "second-password"}};
  ASSERT_EQ(post_json(port(), "/api/tavio/users", second, bearer(owner)).status, 201u);
  const std::string other = token_of(second);

  // A usable address and key, so a refusal below is about who is asking and not about the values.
  const json change = {{"url", upstream.base()}, {"api_key", GOOD_KEY}};
  const std::tuple<const char*, const char*> routes[] = {
      {"GET", "/api/tavio/upstream"},
      {"PUT", "/api/tavio/upstream"},
      {"POST", "/api/tavio/upstream/test"},
      {"POST", "/api/tavio/upstream/models"},
  };
  // A missing or unknown token gives 401, while a valid token of an account that isn't the owner
  // gives 403. With four routes this makes twelve requests.
  const std::pair<const char*, unsigned> callers[] = {{"", 401}, {"garbage", 401}, {"other", 403}};
  for (auto [method, target] : routes) {
    for (auto [who, status] : callers) {
      // The content type is right for every caller, so it can't be the cause of a refusal.
      Headers headers = {{"Content-Type", "application/json"}};
      if (std::string(who) == "other") headers.emplace_back("Authorization", "Bearer " + other);
      if (std::string(who) == "garbage") headers.emplace_back("Authorization", "Bearer tvs_garbage");
      const auto r = http_request(port(), method, target, dump_ascii(change), headers);
      EXPECT_EQ(r.status, status) << method << " " << target << " by " << (*who ? who : "nobody");
      EXPECT_TRUE(r.js()["error"].is_string()) << r.body;
    }
  }
  EXPECT_EQ(http_request(port(), "GET", "/api/tavio/upstream", "", bearer(other)).js()["error"],
            "Only the owner account can change the model service");
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing was saved";
  // The test and models routes call the upstream when the owner uses them, so an empty record
  // shows that the caller was checked first.
  EXPECT_TRUE(upstream.seen().empty()) << "nothing reached the upstream";
  EXPECT_FALSE(svc->service().upstream()->configured());
}

TEST_F(ModelPageTest, TheOwnerSavesAndTheGatewayUsesTheSettingsAtOnce) {
  LogCapture log;
  start();
  const std::string owner = token_of(OWNER);
  EXPECT_EQ(chat("q7-flash").status, 503u) << "no upstream yet";

  const auto saved = put_settings(owner, {{"url", upstream.base()}, {"api_key", GOOD_KEY}, {"models", {{"q7-flash", "llama3:8b"}}}});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json s = saved.js();
  EXPECT_EQ(s["url"], upstream.base());
  EXPECT_EQ(s["api_key_set"], true);
  EXPECT_EQ(s["api_key_hint"], HINT);
  EXPECT_EQ(s["configured"], true);
  // Entries follow the order of the offered names, so index 0 is q7-flash and index 1 is q7-pro.
  // Here "model" is the saved choice and "upstream" the name that is really sent; they differ when
  // the environment overrides the page.
  EXPECT_EQ(s["models"][0], (json{{"name", "q7-flash"}, {"model", "llama3:8b"}, {"from_env", false}, {"upstream", "llama3:8b"}}));
  EXPECT_EQ(s["models"][1]["upstream"], "q7-pro") << "a name without a setting is sent as it is";

  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. The file keeps the key
  // across restarts, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(chat("q7-flash").status, 200u);
  auto seen = upstream.seen();
  // Exactly one request: neither the chat answered with 503 nor the save itself contacted the
  // upstream.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.back().target, "/v1/chat/completions");
  EXPECT_EQ(seen.back().body["model"], "llama3:8b");
  EXPECT_EQ(seen.back().authorization, "Bearer " + GOOD_KEY);

  // An empty key field keeps the key; other fields change.
  const auto kept = put_settings(owner, {{"url", upstream.base()}, {"api_key", ""}, {"models", {{"q7-flash", ""}, {"q7-pro", "qwen2.5-coder"}}}});
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(kept.js()["api_key_hint"], HINT);
  ASSERT_EQ(chat("q7-pro").status, 200u);
  EXPECT_EQ(upstream.seen().back().body["model"], "qwen2.5-coder");
  EXPECT_EQ(upstream.seen().back().authorization, "Bearer " + GOOD_KEY);

  // An unusable change is refused and leaves the saved settings as they were.
  const auto refused = put_settings(owner, {{"url", "ftp://example.com/v1"}, {"api_key", "sk-other-0123456789"}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.js()["error"], "The address must start with http:// or https://");
  // The refused body also carried a new key ending in 6789. The old hint shows that a bad address
  // rejects the whole change, not just the address.
  EXPECT_EQ(get_settings(owner).js()["api_key_hint"], HINT);

  // The upstream's models join the gateway's list.
  const auto models = http_request(port(), "GET", "/q7/v1/models");
  ASSERT_EQ(models.status, 200u);
  const json list = models.js();
  std::vector<std::string> ids;
  for (const auto& m : list["data"]) ids.push_back(m["id"]);
  // The four offered names come first in their fixed order, followed by the two ids the fake
  // lists.
  EXPECT_EQ(ids, (std::vector<std::string>{"q7-flash", "q7-pro", "gpt-oss-20b", "auto", "llama3:8b", "qwen2.5-coder"}));
  EXPECT_EQ(list["data"][1]["upstream_model"], "qwen2.5-coder");

  // Saved settings outlive the service.
  start();
  // Signing in again keeps this check independent of whether a session survives a restart.
  const std::string again = token_of(OWNER);
  const auto after = get_settings(again);
  ASSERT_EQ(after.status, 200u);
  EXPECT_EQ(after.js()["url"], upstream.base());
  EXPECT_EQ(after.js()["api_key_hint"], HINT);
  EXPECT_EQ(chat("q7-pro").status, 200u);

  // The key can be removed.
  const auto cleared = put_settings(again, {{"clear_api_key", true}});
  ASSERT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.js()["api_key_set"], false);
  // The 401 comes from the upstream: the request still reached it, without an Authorization
  // header, so clearing the key left the saved address in place.
  EXPECT_EQ(chat("q7-pro").status, 401u);
  EXPECT_EQ(upstream.seen().back().authorization, "");

  for (const auto& reply : {saved, kept, refused, after, cleared}) {
    EXPECT_EQ(reply.body.find(GOOD_KEY), std::string::npos) << "the key never comes back: " << reply.body;
  }
  EXPECT_EQ(log.text().find(GOOD_KEY), std::string::npos) << log.text();
  // Finding this message proves that the log was really captured; otherwise the missing key above
  // could just mean an empty log.
  EXPECT_NE(log.text().find("saved the upstream settings"), std::string::npos) << log.text();
}

TEST_F(ModelPageTest, TestAndListUseTheFormsValuesWithoutSavingThem) {
  LogCapture log;
  start();
  const std::string owner = token_of(OWNER);
  auto headers = bearer(owner);
  const json form = {{"url", upstream.base()}, {"api_key", GOOD_KEY}, {"models", {{"q7-pro", "qwen2.5-coder"}}}};

  json ask = form;
  // The offered name is resolved through the mapping in the form itself, so q7-pro reaches the
  // upstream as qwen2.5-coder although nothing is saved.
  ask["model"] = "q7-pro";
  const auto tested = post_json(port(), "/api/tavio/upstream/test", ask, headers);
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.js(), (json{{"ok", true}, {"model", "qwen2.5-coder"}, {"answer", "Ready"}}));
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].body["model"], "qwen2.5-coder");
  EXPECT_EQ(upstream.seen()[0].body["messages"][0]["content"], "Hello") << "a one-word chat";

  json wrong = ask;
  wrong["api_key"] = "sk-wrong-0123456789abcdef";
  const auto failed = post_json(port(), "/api/tavio/upstream/test", wrong, headers);
  // A failed test is still a successful call: the status is 200, with ok false and the message
  // taken out of the upstream's error JSON. Only an unusable form gives 400.
  ASSERT_EQ(failed.status, 200u) << failed.body;
  EXPECT_EQ(failed.js(), (json{{"ok", false}, {"model", "qwen2.5-coder"}, {"error", "invalid api key"}}));

  const auto listed = post_json(port(), "/api/tavio/upstream/models", form, headers);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(listed.js()["models"], (json::array({"llama3:8b", "qwen2.5-coder"})));
  EXPECT_EQ(upstream.seen().back().target, "/v1/models");
  EXPECT_EQ(upstream.seen().back().method, "GET");
  EXPECT_EQ(upstream.seen().back().authorization, "Bearer " + GOOD_KEY);

  // No key is in the form and none is saved, so the fake answers 401. Unlike the test route,
  // listing reports this as 502 and quotes the upstream's body whole.
  const auto refused = post_json(port(), "/api/tavio/upstream/models", {{"url", upstream.base()}}, headers);
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.js()["error"], "upstream answered HTTP 401: {\"error\":{\"message\":\"invalid api key\"}}");

  // In order: no address in the form or saved, a name that isn't offered, and an address without a
  // scheme. Chats forward unknown names, but this route rejects them.
  const std::pair<json, const char*> unusable[] = {
      {json::object(), "Set the upstream address first"},
      {{{"url", upstream.base()}, {"model", "q7-max"}}, "Unknown model name: q7-max"},
      {{{"url", "localhost:11434"}}, "The address must start with http:// or https://"},
  };
  for (const auto& [body, error] : unusable) {
    const auto r = post_json(port(), "/api/tavio/upstream/test", body, headers);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.js()["error"], error) << body;
  }

  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "testing saves nothing";
  EXPECT_FALSE(svc->service().upstream()->configured());
  EXPECT_EQ(log.text().find(GOOD_KEY), std::string::npos) << log.text();
}

TEST_F(ModelPageTest, EnvironmentSettingsWinOverThePage) {
  start([&](ServiceOptions& o) {
    // The address may already include the chat path. The fake answers chats only at
    // /v1/chat/completions, so appending the path a second time would give 404 below.
    o.upstream_url = upstream.base() + "/chat/completions";
    o.upstream_api_key = GOOD_KEY;
    o.models = ModelMap("", {{"q7-pro", "env-pro"}});
  });
  const std::string owner = token_of(OWNER);
  // Saving succeeds even for values the environment overrides. Had the saved address been used,
  // the chats below would never reach the fake.
  const auto saved = put_settings(owner, {{"url", "http://127.0.0.1:9/v1"},
                                          {"api_key", "sk-saved-0123456789abcdef"},
                                          {"models", {{"q7-flash", "saved-flash"}, {"q7-pro", "saved-pro"}}}});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json s = saved.js();
  EXPECT_EQ(s["url"], upstream.base() + "/chat/completions");
  EXPECT_EQ(s["url_from_env"], true);
  EXPECT_EQ(s["api_key_from_env"], true);
  EXPECT_EQ(s["api_key_hint"], HINT);
  // The environment wins name by name: it sets only q7-pro, so the saved choice for q7-flash still
  // applies.
  EXPECT_EQ(s["models"][0]["from_env"], false);
  EXPECT_EQ(s["models"][0]["upstream"], "saved-flash");
  EXPECT_EQ(s["models"][1]["from_env"], true);
  EXPECT_EQ(s["models"][1]["upstream"], "env-pro");

  ASSERT_EQ(chat("q7-pro").status, 200u);
  EXPECT_EQ(upstream.seen().back().body["model"], "env-pro");
  // The saved key also ends in cdef, so this header, and not the hint, shows which key is in use.
  EXPECT_EQ(upstream.seen().back().authorization, "Bearer " + GOOD_KEY);
  ASSERT_EQ(chat("q7-flash").status, 200u);
  EXPECT_EQ(upstream.seen().back().body["model"], "saved-flash");
}

TEST_F(ModelPageTest, ABrokenSettingsFileIsReportedAndReplacedBySaving) {
  {
    // The JSON stops before the value of api_key, so it can't be parsed. The temporary stream
    // closes at the end of the statement, so the text is on disk before the service starts.
    std::ofstream(settings_file()) << R"({"url": "http://127.0.0.1:9/v1", "api_key": )";
  }
  // Must exist before start(), because the warning is logged while the service starts.
  LogCapture log;
  start();
  EXPECT_NE(log.text().find("ignoring the saved upstream settings"), std::string::npos) << log.text();
  EXPECT_FALSE(svc->service().upstream()->configured());
  const std::string owner = token_of(OWNER);
  // The address in the broken file was complete, yet none of the file is used.
  EXPECT_EQ(get_settings(owner).js()["url"], "");
  ASSERT_EQ(put_settings(owner, {{"url", upstream.base()}, {"api_key", GOOD_KEY}}).status, 200u);
  EXPECT_EQ(chat("auto").status, 200u);
  EXPECT_EQ(upstream.seen().back().authorization, "Bearer " + GOOD_KEY);
}

// The session token travels in a header that other sites' pages cannot set; besides, changes
// must come as JSON, which a plain cross-site form cannot send, and other origins are refused.
TEST_F(ModelPageTest, CrossSiteRequestsChangeNothing) {
  start();
  const std::string owner = token_of(OWNER);
  const std::string body = dump_ascii(json{{"url", upstream.base()}});
  // Every attempt carries the owner's valid token, so only the content type or the origin can
  // cause the refusal.
  const std::pair<const char*, Headers> attempts[] = {
      {"form post", {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"plain text", {{"Content-Type", "text/plain"}}},
      {"no type", {}},
      {"other origin", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& [what, extra] : attempts) {
    Headers headers = bearer(owner);
    headers.insert(headers.end(), extra.begin(), extra.end());
    const auto r = http_request(port(), "PUT", "/api/tavio/upstream", body, headers);
    EXPECT_TRUE(r.status == 415u || r.status == 403u) << what << ": " << r.status;
  }
  // A browser sends this request by itself before a cross-origin PUT, and without the token; when
  // it is refused, the browser doesn't send the PUT.
  const auto preflight = http_request(port(), "OPTIONS", "/api/tavio/upstream", "",
                                      {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // The service's own page may.
  Headers own = bearer(owner);
  own.emplace_back("Content-Type", "application/json");
  // An origin consists of scheme, host and port, so the port of the running service must be part
  // of it.
  own.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port()));
  // The same body that was refused above is now accepted, so the refusals were not about its
  // content.
  EXPECT_EQ(http_request(port(), "PUT", "/api/tavio/upstream", body, own).status, 200u);
}

}  // namespace
}  // namespace tavio::service::test
