// The service over HTTP on loopback, with the scripted chat-completions server as upstream.
#include "test_http.hpp"

#include <future>
#include <gtest/gtest.h>

namespace tavio::service::test {
namespace {

TEST_F(ServiceTest, FirstSignInCreatesTheOwnerAndLaterOnesCheckThePassword) {
  // The service starts without accounts, so the first sign-in with acceptable credentials creates
  // the owner. The same request sent again is then an ordinary password check and must return the
  // same user id.
  start();
  const auto first = sign_in(OWNER);
  ASSERT_EQ(first.status, 200u) << first.body;
  const json j = first.js();
  EXPECT_EQ(j["token"].get<std::string>().rfind("tvs_", 0), 0u);
  EXPECT_EQ(j["user"]["email"], "owner@example.com");
  EXPECT_EQ(j["user"]["name"], "owner");
  EXPECT_EQ(j["user"]["owner"], true);
  EXPECT_FALSE(j.contains("config")) << "no ws_url was set";
  EXPECT_EQ(first.header("content-type"), "application/json");

  const auto again = sign_in(OWNER);
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(again.js()["user"]["id"], j["user"]["id"]);

  // These credentials would have been good enough to create the owner on an empty service. Now
  // that an account exists they are just unknown, and the count stays at 1.
  const auto stranger = sign_in({{"email", "new@example.com"}, {"password", "new-password"}});
  EXPECT_EQ(stranger.status, 401u);
  EXPECT_EQ(stranger.js()["error"], "Invalid email or password");
  EXPECT_EQ(svc->service().accounts().user_count(), 1);
}

TEST_F(ServiceTest, FirstRunRefusesUnusableCredentialsWithoutCreatingAnything) {
  start();
  // Both refusals must leave the service in its first-run state, which the last sign-in proves by
  // still being able to create the owner.
  const auto weak = sign_in({{"email", "owner@example.com"}, {"password", "short"}});
  EXPECT_EQ(weak.status, 400u);
  EXPECT_EQ(weak.js()["error"], "Password must be at least 8 characters");
  const auto bad = sign_in({{"email", "not-an-address"}, {"password", "long-enough"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.js()["error"], "Invalid email address");
  EXPECT_EQ(svc->service().accounts().user_count(), 0);
  EXPECT_EQ(sign_in(OWNER).status, 200u);
}

TEST_F(ServiceTest, SignInFailuresCarryStatusAndError) {
  start();
  // The owner has to exist before the table runs. On an empty service the row with the wrong
  // password would count as a first sign-in, and "nope-nope" is long enough to create the account.
  owner_token();
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    const char* error;
  };
  // A wrong password and an unknown account give the same status and text, so the answer does not
  // reveal which addresses have accounts. A null error means that some text is required but its
  // wording is left open.
  const Case cases[] = {
      {"not JSON", "{email", 400, nullptr},
      {"JSON but not an object", "[1]", 400, nullptr},
      {"no password", R"({"email":"owner@example.com"})", 400, "Email and password required"},
      {"empty password", R"({"email":"owner@example.com","password":""})", 400, "Email and password required"},
      {"key that is not text", R"({"api_key":5})", 400, "API key required"},
      {"wrong password", R"({"email":"owner@example.com","password":"nope-nope"})", 401, "Invalid email or password"},
      {"unknown account", R"({"email":"who@example.com","password":"nope-nope"})", 401, "Invalid email or password"},
      {"unknown key", R"({"api_key":"tav_0123456789ab0123456789abcdefABCDEF0123456789ab"})", 401, "Invalid API key"},
      {"malformed key", R"({"api_key":"tav_short"})", 401, "Invalid API key"},
  };
  for (const auto& c : cases) {
    // The body goes out as raw text because the first row is not JSON at all.
    const auto r = http_request(port(), "POST", "/api/tavio/auth", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.what;
    const json j = r.js();
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << c.what << ": " << r.body;
    if (c.error != nullptr) {
      EXPECT_EQ(j["error"], c.error) << c.what;
    }
    EXPECT_FALSE(j.contains("token")) << c.what;
  }
}

TEST_F(ServiceTest, SignInHandsOutTheOperatorsAgentAddress) {
  // The callback changes the options before the service starts. "config" appears in the answer
  // only because of this; the first test checks that it is absent otherwise.
  start([](ServiceOptions& o) { o.ws_url = "ws://127.0.0.1:9999/ws"; });
  const auto r = sign_in(OWNER);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.js()["config"], (json{{"ws_url", "ws://127.0.0.1:9999/ws"}}));
}

TEST_F(ServiceTest, ValidateAcceptsOnlyLiveTokens) {
  start();
  const std::string token = owner_token();
  const auto ok = validate(token);
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.js()["valid"], true);
  EXPECT_EQ(ok.js()["user"]["email"], "owner@example.com");

  // The second row carries a live token under another scheme, so the scheme alone must cause the
  // refusal. The last keeps the token's length and form and changes a single character.
  const std::pair<const char*, Headers> refused[] = {
      {"no header", {}},
      {"other scheme", {{"Authorization", "Basic " + token}}},
      {"garbage", {{"Authorization", "Bearer garbage"}}},
      // The last character swapped for another one (a random token may end in either).
      {"changed token", {{"Authorization", "Bearer " + token.substr(0, token.size() - 1) + (token.back() == 'x' ? "y" : "x")}}},
  };
  for (const auto& [what, headers] : refused) {
    const auto r = http_request(port(), "POST", "/api/tavio/validate", "", headers);
    EXPECT_EQ(r.status, 401u) << what;
    EXPECT_EQ(r.js()["valid"], false) << what;
  }

  *now += 3600 * 1000;
  // The test's clock, which counts milliseconds, has just been moved on by 3,600,000, one hour.
  // The token accepted above has run out by then, without any real waiting.
  const auto expired = validate(token);
  EXPECT_EQ(expired.status, 401u);
  EXPECT_EQ(expired.js()["valid"], false);
}

TEST_F(ServiceTest, ApiKeysAreShownOnceSignInAndStopWhenRevoked) {
  start();
  const std::string token = owner_token();
  // Listing and creating keys both need a signed-in user, so the same routes are first tried
  // without a token.
  EXPECT_EQ(http_request(port(), "GET", "/api/tavio/keys").status, 401u);
  EXPECT_EQ(post_json(port(), "/api/tavio/keys", {{"label", "x"}}).status, 401u);

  const auto made = post_json(port(), "/api/tavio/keys", {{"label", "laptop"}}, bearer(token));
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string key = made.js()["key"];
  const std::string id = made.js()["id"];
  // A key starts with "tav_" and its id. That part is not secret: the list shows it as the prefix
  // so that the user can tell keys apart, and the id is what DELETE takes.
  EXPECT_EQ(key.rfind("tav_" + id, 0), 0u);

  const auto listed = http_request(port(), "GET", "/api/tavio/keys", "", bearer(token));
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body.find(key), std::string::npos) << "the whole key is never shown again";
  ASSERT_EQ(listed.js()["keys"].size(), 1u);
  EXPECT_EQ(listed.js()["keys"][0]["label"], "laptop");
  EXPECT_EQ(listed.js()["keys"][0]["prefix"], "tav_" + id);

  const auto by_key = sign_in({{"api_key", key}});
  ASSERT_EQ(by_key.status, 200u) << by_key.body;
  EXPECT_EQ(by_key.js()["user"]["email"], "owner@example.com");
  // Signing in with a key gives a token of its own, which is kept here to see what becomes of it
  // when the key is revoked.
  const std::string key_token = by_key.js()["token"];
  EXPECT_EQ(validate(key_token).status, 200u);

  // The two refused deletions come first: had the one without a token removed the key, the real
  // revocation after them would not find it and could not answer 200.
  EXPECT_EQ(http_request(port(), "DELETE", "/api/tavio/keys/" + id).status, 401u);
  EXPECT_EQ(http_request(port(), "DELETE", "/api/tavio/keys/nosuchkey000", "", bearer(token)).status, 404u);
  const auto revoked = http_request(port(), "DELETE", "/api/tavio/keys/" + id, "", bearer(token));
  EXPECT_EQ(revoked.status, 200u) << revoked.body;

  const auto after = sign_in({{"api_key", key}});
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(after.js()["error"], "Invalid API key");
  EXPECT_EQ(validate(key_token).status, 401u) << "a revoked key's sign-ins end with it";
  EXPECT_EQ(validate(token).status, 200u) << "the password sign-in is untouched";
  // A revoked key leaves the list altogether; it is not kept there as an inactive entry.
  EXPECT_TRUE(http_request(port(), "GET", "/api/tavio/keys", "", bearer(token)).js()["keys"].empty());
}

TEST_F(ServiceTest, RepeatedWrongPasswordsLockTheAccountForAGrowingTime) {
  start();
  owner_token();
  const json wrong = {{"email", "owner@example.com"}, {"password", "wrong-password"}};
  // The first five failures are answered as plain wrong passwords; the lock shows from the next
  // attempt on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in(wrong).status, 401u) << "attempt " << i + 1;

  // The password is right this time and is refused all the same, since the lock holds for the
  // account whatever is sent. Retry-After gives the wait in whole seconds and agrees with the
  // message.
  const auto locked = sign_in(OWNER);
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.header("retry-after"), "1");
  EXPECT_EQ(locked.js()["error"], "Too many failed sign-ins. Try again in 1 second.");

  *now += 1000;
  // After one second the lock is over, but the earlier failures are not forgotten: a single
  // further wrong password locks the account again, now for 2 seconds instead of 1.
  EXPECT_EQ(sign_in(wrong).status, 401u);
  const auto longer = sign_in(OWNER);
  EXPECT_EQ(longer.status, 429u);
  EXPECT_EQ(longer.header("retry-after"), "2");
  *now += 2000;
  // Once the 2000 ms have passed the right password works again; waiting is enough, and nothing
  // has to be reset by hand.
  EXPECT_EQ(sign_in(OWNER).status, 200u);
}

TEST_F(ServiceTest, MadeUpAddressesDoNotLockTheOwnerOut) {
  start();
  owner_token();
  // 24 failures are well above the five that lock one account, and they come from the same machine
  // as the owner's sign-in. Each uses another address, so they must not add up against the owner.
  for (int i = 0; i < 24; ++i) {
    const auto r = sign_in({{"email", "made-up-" + std::to_string(i) + "@example.com"}, {"password", "a-guess-" + std::to_string(i)}});
    EXPECT_EQ(r.status, 401u) << i;
    EXPECT_EQ(r.js()["error"], "Invalid email or password");
  }
  EXPECT_EQ(sign_in(OWNER).status, 200u);
}

// Every route but the gateway's chats takes a few kilobytes at most; a larger body is refused
// from its head, before it is read, and nothing of it is acted on.
TEST_F(ServiceTest, SmallRoutesRefuseLargeBodiesBeforeReadingThem) {
  start();
  // Apart from its size this is a valid first sign-in, with a password of 9,216 characters. If any
  // of the refused requests were acted on, the owner would exist, which the user count after the
  // loop would show.
  const std::string big_owner =
      dump_ascii(json{{"email", "owner@example.com"}, {"password", std::string(9 * 1024, 'p')}});
  const std::string head = "POST /api/tavio/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // A chunked body has no Content-Length, so the limit has to hold without an announced size to go
  // by.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < big_owner.size(); at += 1000) {
    const std::string piece = big_owner.substr(at, 1000);
    char size[16];
    // Each chunk starts with its length in hexadecimal: a full piece of 1000 bytes is announced as
    // 3e8. The last piece is usually shorter, which is why the size is taken from the piece.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // A chunk of length zero ends the body.
  chunked += "0\r\n\r\n";
  // The last two rows send a head and no body, so a server that waited for the announced bytes
  // before answering would not get as far as the 413. 33554433 is 32 MiB plus one byte; it shows
  // that the chat route has a limit too, though a much higher one.
  const std::pair<const char*, std::string> table[] = {
      {"a 9 KB sign-in", head + "Content-Length: " + std::to_string(big_owner.size()) + "\r\n\r\n" + big_owner},
      {"the same, chunked", chunked},
      {"1 GB announced, nothing sent", head + "Content-Length: 1073741824\r\n\r\n"},
      {"an oversized chat announced, nothing sent",
       "POST /q7/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554433\r\n\r\n"},
  };
  for (const auto& [what, bytes] : table) {
    const auto r = raw_request(port(), bytes);
    EXPECT_EQ(r.status, 413u) << what;
    EXPECT_EQ(r.js()["error"], "request body too large") << what;
  }
  EXPECT_EQ(svc->service().accounts().user_count(), 0) << "no refused sign-in created the owner";
  EXPECT_EQ(upstream.request_count(), 0u);

  // Below the limits everything is served as before.
  EXPECT_EQ(sign_in(OWNER).status, 200u);
  // The scripted upstream needs an answer ready for the one chat that is let through. Its 200 KiB
  // message is far larger than the sign-in refused above, so the two routes must be held to
  // different limits.
  upstream.add_step({{"content", "read it"}});
  const auto long_chat = chat({{"model", "q7-flash"},
                               {"messages", json::array({{{"role", "user"}, {"content", std::string(200 * 1024, 'x')}}})}});
  EXPECT_EQ(long_chat.status, 200u) << long_chat.body;
}

TEST_F(ServiceTest, DeeplyNestedOrCrowdedBodiesAreRefused) {
  start();
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The same 200 levels are tried in a small body, in one of more than 100 KiB and in bare
  // brackets of 8 MiB. All must get the same answer, so the nesting check may not depend on how
  // large a body is or on how it is then handled. Parsing the last one by plain recursion would
  // need about four million nested calls.
  const std::string small = R"({"model":"q7-flash","messages":[],"x":)" + nested(200) + "}";
  const std::string large = R"({"model":"q7-flash","messages":[],"x":")" + std::string(100 * 1024, 'x') + "\",\"y\":" +
                            nested(200) + "}";
  const std::string huge = nested(4 * 1024 * 1024);
  for (const std::string* body : {&small, &large, &huge}) {
    const auto r = http_request(port(), "POST", "/q7/v1/chat/completions", *body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400u) << body->size();
    EXPECT_EQ(r.js()["error"]["message"], "request body nests deeper than 128 levels") << body->size();
  }
  // Just over a million empty arrays side by side: the depth stays at three, so it is the number
  // of values that must trip the limit.
  std::string crowded = R"({"model":"q7-flash","messages":[],"x":[)";
  for (int i = 0; i < 1'000'000; ++i) crowded += "[],";
  crowded += "[]]}";
  const auto many = http_request(port(), "POST", "/q7/v1/chat/completions", crowded, {{"Content-Type", "application/json"}});
  EXPECT_EQ(many.status, 400u);
  EXPECT_EQ(many.js()["error"]["message"], "request body holds more than 1000000 values");
  // 4,000 brackets each way are 8,000 bytes, still within the sign-in route's size limit. The
  // refusal is therefore a 400 for the content and not a 413 for the size.
  const auto auth = http_request(port(), "POST", "/api/tavio/auth", nested(4000), {{"Content-Type", "application/json"}});
  EXPECT_EQ(auth.status, 400u);
  EXPECT_EQ(upstream.request_count(), 0u);
}

// A large chat body is parsed on a worker: while its parsing is held there, the event loop
// still answers /health and sign-ins, and the chat goes on once it is let go.
TEST_F(ServiceTest, LargeChatBodiesAreParsedOffTheLoop) {
  // `entered` tells the test that the worker has reached the parse, and `release` lets the worker
  // go on.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](ServiceOptions& o) {
    // `entered` is captured by reference and must outlive the service's use of the hook; a promise
    // can be set once, so this test may send just one large body. The shared future is copied into
    // the hook, which then holds its own handle to the release.
    o.before_large_body_parse = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  });
  upstream.add_step({{"content", "done"}});
  const json body = {{"model", "q7-flash"},
                     {"messages", json::array({{{"role", "user"}, {"content", std::string(1024 * 1024, 'x')}}})}};
  // chat() blocks until its answer arrives, so it needs a thread of its own. With a deferred
  // launch it would not start before answer.get(), and the wait for `entered` would never end.
  auto answer = std::async(std::launch::async, [&] { return chat(body); });
  // Lets the held parse go however the test ends, before `answer` waits for the chat.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      // On the normal path the test has already set the promise, and setting it again throws
      // future_error. That is caught here because an exception leaving a destructor would end the
      // program. The object is declared after `answer` so that it is destroyed first; the future's
      // destructor waits for the chat thread.
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_at_end{release};

  // Nothing below would prove much before this point: only once the worker is inside the hook do
  // the quick answers show that the loop is free.
  entered.get_future().wait();
  EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u);
  EXPECT_EQ(sign_in(OWNER).status, 200u);
  // Waiting for zero seconds just polls: timeout means that the chat is still running.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the chat waits for its parse";
  EXPECT_EQ(upstream.request_count(), 0u);
  release.set_value();
  const auto r = answer.get();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(upstream.request_count(), 1u);
}

TEST_F(ServiceTest, TheOwnerAddsAccounts) {
  start();
  const std::string token = owner_token();
  const json maria = {{"email", "maria@example.com"}, {"name", "Maria"}, {"password", "maria-password"}};
  // The 201 that follows also shows that this refused request stored nothing, because a second
  // attempt with the same address is answered with 400 as a duplicate.
  EXPECT_EQ(post_json(port(), "/api/tavio/users", maria).status, 401u);
  const auto added = post_json(port(), "/api/tavio/users", maria, bearer(token));
  ASSERT_EQ(added.status, 201u) << added.body;
  EXPECT_EQ(added.js()["user"]["name"], "Maria");
  EXPECT_EQ(added.js()["user"]["owner"], false);
  EXPECT_EQ(post_json(port(), "/api/tavio/users", maria, bearer(token)).status, 400u) << "duplicate";

  const auto in = sign_in({{"email", "maria@example.com"}, {"password", "maria-password"}});
  ASSERT_EQ(in.status, 200u);
  const json other = {{"email", "joao@example.com"}, {"password", "joao-password"}};
  // Maria's token is valid, so this is a 403 and not a 401: she is known to the service but is not
  // the owner.
  EXPECT_EQ(post_json(port(), "/api/tavio/users", other, bearer(in.js()["token"])).status, 403u);
}

TEST_F(ServiceTest, PagesForTheBrowser) {
  start();
  const auto dash = http_request(port(), "GET", "/dashboard/api-keys");
  EXPECT_EQ(dash.status, 200u);
  EXPECT_EQ(dash.header("content-type"), "text/html; charset=utf-8");
  // Each page is recognised by the API route it has to call, not by its wording, so its text can
  // change without breaking these checks.
  EXPECT_NE(dash.body.find("/api/tavio/keys"), std::string::npos);
  const auto model = http_request(port(), "GET", "/dashboard/model");
  EXPECT_EQ(model.status, 200u);
  EXPECT_EQ(model.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(model.body.find("/api/tavio/upstream"), std::string::npos);
  const auto google = http_request(port(), "GET", "/connect/google?from=taviocode");
  EXPECT_EQ(google.status, 200u);
  EXPECT_NE(google.body.find("<h1>Google sign-in is not available</h1>\n  <p>This Tavio Code server runs on your own "
                             "machine and has no Google sign-in.</p>"),
            std::string::npos);
  EXPECT_NE(google.body.find("/dashboard/api-keys"), std::string::npos);
}

// The app learns that there is no Google sign-in from a JSON answer: the route of its own, or
// the browser page's route asked for JSON.
TEST_F(ServiceTest, GoogleSignInAnswersThatItIsNotAvailable) {
  start();
  // The Accept header decides for the browser page's route: JSON alone gets the 501 answer, while
  // a list that also names text/html gets the page with 200, even at a lower q value. The API
  // route answers with JSON without being asked for it.
  const std::pair<const char*, Headers> asks[] = {
      {"/api/tavio/auth/google", {}},
      {"/api/tavio/auth/google", {{"Origin", "tavio://localhost"}}},
      {"/connect/google?from=taviocode", {{"Accept", "application/json"}}},
  };
  // A caller that also takes a page gets the page (the heading and paragraph say the same).
  const auto page = http_request(port(), "GET", "/connect/google?from=taviocode", "",
                                 {{"Accept", "application/json, text/html;q=0.9"}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  for (const auto& [target, headers] : asks) {
    const auto r = http_request(port(), "GET", target, "", headers);
    EXPECT_EQ(r.status, 501u) << target;
    EXPECT_EQ(r.header("content-type"), "application/json") << target;
    EXPECT_EQ(r.js(), (json{{"error", "Google sign-in is not available"},
                            {"message", "This Tavio Code server runs on your own machine and has no Google sign-in."}}))
        << target;
  }
}

TEST_F(ServiceTest, BrowserCallersMustComeFromAllowedOrigins) {
  start([](ServiceOptions& o) { o.allowed_origins = {"http://localhost:5173"}; });
  // A browser sends this OPTIONS request by itself before a cross-origin POST. It carries no
  // credentials, so it must be answered without a sign-in, and it must allow the Authorization
  // header that signed-in calls use.
  const auto preflight = http_request(port(), "OPTIONS", "/api/tavio/auth", "",
                                      {{"Origin", "tavio://localhost"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "tavio://localhost");
  EXPECT_NE(preflight.header("access-control-allow-headers").find("Authorization"), std::string::npos);

  // The service's own origin includes its port, which the test reads after start() and cannot
  // write down in advance.
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  for (const std::string& origin : {std::string("tavio://localhost"), own, std::string("http://localhost:5173")}) {
    const auto r = post_json(port(), "/api/tavio/auth", OWNER, {{"Origin", origin}});
    EXPECT_EQ(r.status, 200u) << origin;
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
  }
  // "null" is what browsers send for pages without an origin of their own. The last entry has the
  // right host and the wrong port, so origins have to be compared whole.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
    // The owner's credentials are correct, so the origin alone is the cause of the 403.
    EXPECT_EQ(post_json(port(), "/api/tavio/auth", OWNER, {{"Origin", origin}}).status, 403u) << origin;
    EXPECT_EQ(chat({{"model", "q7-flash"}, {"messages", json::array()}}, {{"Origin", origin}}).status, 403u);
    EXPECT_EQ(http_request(port(), "OPTIONS", "/q7/v1/chat/completions", "", {{"Origin", origin}}).status, 403u);
  }
  EXPECT_EQ(upstream.request_count(), 0u) << "refused callers never reach the upstream service";
}

TEST_F(ServiceTest, UnknownRoutesAndMethods) {
  start();
  // PUT on the keys route gives 401 and not 405: there the missing sign-in is noticed before the
  // method. The sign-in route needs no token, so a wrong method on it shows as 405.
  const std::tuple<const char*, const char*, unsigned> table[] = {
      {"GET", "/nowhere", 404},           {"GET", "/api/tavio/auth", 405},   {"GET", "/q7/v1/chat/completions", 405},
      {"POST", "/q7/v1/models", 405},     {"GET", "/health", 200},           {"PUT", "/api/tavio/keys", 401},
  };
  for (auto [method, target, status] : table) {
    const auto r = http_request(port(), method, target);
    EXPECT_EQ(r.status, status) << method << " " << target;
    // Errors are JSON objects as well, so a client can parse the body without looking at the
    // status first.
    EXPECT_TRUE(r.js().is_object()) << method << " " << target;
  }
}

TEST_F(ServiceTest, GatewayMapsModelsAndForwardsEverythingElse) {
  start();
  // With "repeat" this one scripted step answers all four chats in the loop.
  upstream.add_step({{"content", "hello"}, {"repeat", true}});
  const json messages = json::array({{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}});
  // Three cases meet here: q7-pro has an entry of its own, q7-flash and auto are offered names
  // that fall back to the default, and other-model is unknown to the map and goes upstream under
  // its own name.
  const std::pair<const char*, const char*> table[] = {
      {"q7-pro", "up-pro"}, {"q7-flash", "up-default"}, {"auto", "up-default"}, {"other-model", "other-model"}};
  for (auto [asked, sent] : table) {
    const json body = {{"model", asked}, {"messages", messages}, {"stream", false}, {"temperature", 0.7},
                       {"max_tokens", 32768}};
    // The client sends a key of its own, which must not reach the upstream; the check below
    // expects the service's configured key in its place.
    const auto r = chat(body, {{"Authorization", "Bearer agent-side-key"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.js()["choices"][0]["message"]["content"], "hello");

    const auto got = upstream.requests().back();
    json expected = body;
    expected["model"] = sent;
    EXPECT_EQ(got.body_json, expected) << asked;
    EXPECT_EQ(got.header("authorization").value_or(""), "Bearer sk-upstream");
  }
  // Four chats, four upstream requests: none is sent twice and none is answered without asking.
  EXPECT_EQ(upstream.request_count(), 4u);
}

// The answer comes back as the upstream gave it but for its model, which is the one the client
// asked for; a client that asked for none is told the upstream's.
TEST_F(ServiceTest, GatewayReturnsTheUpstreamAnswerUnderTheAskedModel) {
  start();
  // Includes a field that is not part of the chat format, vendor_extra, to show that unknown parts
  // of an answer survive.
  const json answer = {{"id", "x-1"},
                       {"model", "up-default"},
                       {"choices", json::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", "ol\u00e1"}}},
                                                 {"finish_reason", "length"}}})},
                       {"usage", {{"total_tokens", 12}}},
                       {"vendor_extra", {{"kept", true}}}};
  upstream.add_step({{"body", answer}, {"repeat", true}});
  const auto r = chat({{"model", "q7-flash"}, {"messages", json::array()}});
  EXPECT_EQ(r.status, 200u);
  json renamed = answer;
  renamed["model"] = "q7-flash";
  // Compares the text itself, not parsed values, so the order of the keys and the way the accented
  // letter is written count too.
  EXPECT_EQ(r.body, dump_ascii(renamed));

  const auto unnamed = chat({{"messages", json::array()}});
  EXPECT_EQ(unnamed.status, 200u);
  EXPECT_EQ(unnamed.body, dump_ascii(answer));
}

TEST_F(ServiceTest, GatewayUpstreamErrorsKeepTheirStatus) {
  start();
  struct Case {
    json step;
    unsigned status;
    const char* message;
  };
  // An upstream error with a message of its own is passed on as it is. The second and fourth rows
  // have no such message, so the gateway makes one from the status and the body, quoting the body
  // even when it is JSON.
  const Case cases[] = {
      {{{"status", 429}, {"error", "slow down"}}, 429, "slow down"},
      {{{"status", 500}, {"raw", "boom"}}, 500, "upstream answered HTTP 500: boom"},
      {{{"status", 401}, {"body", {{"error", {{"message", "bad key"}}}}}}, 401, "bad key"},
      {{{"status", 404}, {"body", {{"detail", "no model"}}}}, 404, "upstream answered HTTP 404: {\"detail\":\"no model\"}"},
  };
  for (const auto& c : cases) {
    // One step is added for each chat, so each answer belongs to the case being checked.
    upstream.add_step(c.step);
    const auto r = chat({{"model", "q7-flash"}, {"messages", json::array()}});
    EXPECT_EQ(r.status, c.status) << c.step;
    EXPECT_EQ(r.js()["error"]["message"], c.message) << r.body;
  }
}

TEST_F(ServiceTest, GatewayReportsAnUnreachableUpstream) {
  // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
  // nothing listens there any more and the connection attempt fails.
  unsigned short closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  start([&](ServiceOptions& o) { o.upstream_url = "http://127.0.0.1:" + std::to_string(closed) + "/v1/chat/completions"; });
  const auto r = chat({{"model", "q7-flash"}, {"messages", json::array()}});
  EXPECT_EQ(r.status, 502u);
  // Only the start of the message is fixed, because the rest is the transport's own error text.
  EXPECT_EQ(r.js()["error"]["message"].get<std::string>().rfind("upstream unreachable: ", 0), 0u) << r.body;
}

TEST_F(ServiceTest, GatewayWithoutUpstreamSaysHowToSetOne) {
  start([](ServiceOptions& o) { o.upstream_url.clear(); });
  const auto r = chat({{"model", "q7-flash"}, {"messages", json::array()}});
  EXPECT_EQ(r.status, 503u);
  // The hint contains the page's full address with the port actually in use, so it can be opened
  // as it stands.
  EXPECT_EQ(r.js()["error"]["message"],
            "no upstream model configured: set UPSTREAM_URL or open http://127.0.0.1:" + std::to_string(port()) +
                "/dashboard/model");
  // The model list does not depend on an upstream: it is served with 200 even though chats are
  // refused.
  EXPECT_EQ(http_request(port(), "GET", "/q7/v1/models").status, 200u);
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(ServiceTest, GatewayListsTheMappedModels) {
  start();
  const auto r = http_request(port(), "GET", "/q7/v1/models");
  ASSERT_EQ(r.status, 200u);
  // A map leaves the order of the entries out of this check, which is about the names and where
  // each one leads.
  std::map<std::string, std::string> seen;
  const json list = r.js();
  for (const auto& m : list["data"]) seen[m["id"]] = m["upstream_model"];
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"q7-flash", "up-default"}, {"q7-pro", "up-pro"}, {"gpt-oss-20b", "up-default"},
                      {"auto", "up-default"}}));
}

}  // namespace
}  // namespace tavio::service::test
