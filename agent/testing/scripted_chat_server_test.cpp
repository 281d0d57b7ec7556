/*
 * Exercises the scripted server over real loopback HTTP, as its clients would use it. Most tests
 * build a server from a list of steps, post chat bodies to it and compare both the answers and
 * what the server recorded. Requests go out one at a time and block until answered, so the order
 * of the posts in a test decides which step each one gets. The gate test runs two requests at once
 * on one event loop instead. The last test starts the standalone program as a child process and
 * talks to it through its printed port.
 */
#include "testing/scripted_chat_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "testing/temp_project.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace tavio::testing {
namespace {

using http::HttpRequest;
using http::HttpResponse;

// The body is sent exactly as given, so tests can post text that is not JSON. The bearer value is
// compared again in the tests that read back recorded headers.
HttpRequest chat_post(const std::string& url, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  r.body = body;
  r.timeout = std::chrono::seconds(30);
  return r;
}

// Sets no method and relies on the default of HttpRequest being GET.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Runs one request on an event loop of its own and returns when the loop has no work left. The
// coroutine refers to `request` and `out` by reference, which holds because io.run() does not
// return before it has finished. Blocking here does not stall the server, which works on its own
// thread.
HttpResponse fetch(HttpRequest request) {
  asio::io_context io;
  HttpResponse out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await http::http_request(request); }, asio::detached);
  io.run();
  return out;
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. Parsing
// with exceptions off yields a discarded value for a non-JSON answer, so the failure shows the
// body's text instead of a parse exception.
json post_json(const std::string& url, const std::string& body, long expected_status = 200) {
  const HttpResponse r = fetch(chat_post(url, body));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, expected_status) << r.body;
  const json parsed = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << r.body;
  return parsed;
}

const std::string kRequest = R"({"model":"m-1","messages":[{"role":"user","content":"hi"}]})";

TEST(ScriptedChatServer, AnswersEachKindOfStep) {
  // No step here has a "match", so the five posts below take them from top to bottom. The braces
  // of "files" hold pairs that start with a string, which the JSON library turns into an object,
  // so this covers the {path: content} form.
  ScriptedChatServer server(json::array({
      text_step("hello"),
      json{{"content", nullptr}, {"finish_reason", nullptr}},
      tool_calls_step(json::array({json{{"name", "read_file"}, {"arguments", {{"path", "a.py"}}}},
                                   json{{"id", nullptr}, {"name", "glob"}, {"arguments", "{\"pattern\":\"*\"}"}}})),
      json{{"content", "Here they are:"}, {"files", {{"a.py", "x = 1\n"}, {"b.txt", ""}}}},
      text_step("cut", "length"),
  }));

  json a = post_json(server.url(), kRequest);
  EXPECT_EQ(a["model"], "m-1");
  EXPECT_EQ(a["choices"][0]["message"]["content"], "hello");
  EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(a["usage"].contains("total_tokens"));

  a = post_json(server.url(), kRequest);
  EXPECT_TRUE(a["choices"][0]["message"]["content"].is_null());
  // A null in the step must remove the member, not send it as null. Indexing would show null in
  // both cases; contains() tells them apart.
  EXPECT_FALSE(a["choices"][0].contains("finish_reason"));

  a = post_json(server.url(), kRequest);
  // A reference into `a`, so it must not be used after `a` is assigned the next answer.
  const json& calls = a["choices"][0]["message"]["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  // The generated id holds the request's number and the call's place, both counted from 1: this is
  // the third request and its first call.
  EXPECT_EQ(calls[0]["id"], "call_3_1");
  EXPECT_EQ(calls[0]["type"], "function");
  EXPECT_EQ(calls[0]["function"]["name"], "read_file");
  // Arguments given as an object arrive as compact JSON text, while the second call's arguments,
  // already text, pass through unchanged.
  EXPECT_EQ(calls[0]["function"]["arguments"], "{\"path\":\"a.py\"}");
  EXPECT_FALSE(calls[1].contains("id"));
  EXPECT_EQ(calls[1]["function"]["arguments"], "{\"pattern\":\"*\"}");
  EXPECT_TRUE(a["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(a["choices"][0]["finish_reason"], "tool_calls");

  a = post_json(server.url(), kRequest);
  // The closing fence is put after an added newline. "x = 1\n" therefore shows an empty line
  // before its fence, and the empty b.txt has one empty line between its fences.
  EXPECT_EQ(a["choices"][0]["message"]["content"], "Here they are:\n\na.py\n```\nx = 1\n\n```\n\nb.txt\n```\n\n```\n");

  a = post_json(server.url(), kRequest);
  EXPECT_EQ(a["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(server.steps_left(), 0u);
}

TEST(ScriptedChatServer, AnswersFailuresAndOddBodies) {
  ScriptedChatServer server(json::array({
      error_step(429, "slow down"),
      json{{"error", "boom"}},
      json{{"raw", "<html>not json</html>"}},
      json{{"raw", "teapot"}, {"status", 418}},
      json{{"body", {{"id", "x"}, {"object", "chat.completion"}}}},
  }));
  struct Case {
    long status;
    std::string body;
  };
  // Six cases for five steps: the last request finds the script used up and gets the built-in
  // error.
  const std::vector<Case> cases = {
      {429, R"({"error":{"message":"slow down","type":"scripted_error"}})"},
      {500, R"({"error":{"message":"boom","type":"scripted_error"}})"},
      {200, "<html>not json</html>"},
      {418, "teapot"},
      {200, R"({"id":"x","object":"chat.completion"})"},
      {500, R"({"error":{"message":"scripted chat server: no step left","type":"scripted_error"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = fetch(chat_post(server.url(), kRequest));
    // ok() holds for the 429 and 500 answers too, so it reports that the exchange completed, not
    // that the status was a success.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The request that found no step is counted as well.
  EXPECT_EQ(server.request_count(), cases.size());
}

TEST(ScriptedChatServer, RecordsRequests) {
  ScriptedChatServer server(json::array({json{{"content", "a"}, {"repeat", true}}}));
  fetch(chat_post(server.url(), kRequest));
  fetch(chat_post(server.url() + "?x=1", "not json at all"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, kRequest);
  EXPECT_EQ(requests[0].body_json["model"], "m-1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(requests[0].header("X-None").has_value());
  // The target keeps its query string.
  EXPECT_EQ(requests[1].target, "/v1/chat/completions?x=1");
  // A body that is not JSON is still answered and recorded, with null as its parsed form.
  EXPECT_TRUE(requests[1].body_json.is_null());
  EXPECT_EQ(server.steps_left(), 1u);
}

TEST(ScriptedChatServer, MatchingAndRepeatingSteps) {
  ScriptedChatServer server(json::array({
      json{{"match", "beta"}, {"content", "B"}},
      json{{"content", "A1"}},
      json{{"content", "R"}, {"repeat", true}},
  }));
  struct Case {
    std::string word;
    std::string answer;
  };
  // "alpha" lacks "beta", so it passes over the first step and takes A1. The first "beta" then
  // gets the step that was passed over, and the second finds B and A1 both gone and falls to the
  // repeating step, as does "gamma".
  const std::vector<Case> cases = {{"alpha", "A1"}, {"beta", "B"}, {"beta", "R"}, {"gamma", "R"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const json a = post_json(server.url(), R"({"messages":[{"content":")" + c.word + R"("}]})");
    EXPECT_EQ(a["choices"][0]["message"]["content"], c.answer);
  }
  EXPECT_EQ(server.steps_left(), 1u);
}

// Planning checks never use up an ordinary step (not even one matching words of the request
// they quote) and stay out of the request list; a step whose "match" names the check answers it
// instead of the built-in answer.
TEST(ScriptedChatServer, PlanningChecksAreAnsweredApart) {
  // "match" is compared with the raw body, where a newline inside a JSON string is written as a
  // backslash and an n. Hence the doubled backslash in the second step, while `check` below uses a
  // real newline that dump() escapes.
  ScriptedChatServer server(json::array({
      json{{"tool_calls", json::array({json{{"name", "glob"}, {"arguments", "{}"}}})}},
      json{{"match", std::string(PLANNING_CHECK_MARKER) + "\\nPedido: plan this"},
           {"content", R"({"needs_planning": true, "reason": "scripted"})"}},
      json{{"match", "explain"}, {"content", "the turn's answer"}},
  }));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto check = [](const std::string& request) {
    return json{{"model", "auto"},
                {"messages", json::array({json{{"role", "user"},
                                                {"content", std::string(PLANNING_CHECK_MARKER) + "\nPedido: " + request}}})}}
        .dump();
  };

  // The body contains "explain", but the step matching that word does not name the marker, so it
  // is kept for an ordinary request.
  json a = post_json(server.url(), check("explain"));
  EXPECT_EQ(a["choices"][0]["message"]["content"], NO_PLANNING_ANSWER);
  a = post_json(server.url(), check("plan this"));
  EXPECT_EQ(a["choices"][0]["message"]["content"], R"({"needs_planning": true, "reason": "scripted"})");
  a = post_json(server.url(), check("plan this"));  // the scripted step is used up
  EXPECT_EQ(a["choices"][0]["message"]["content"], NO_PLANNING_ANSWER);

  // The first ordinary request still takes the first step, with the first tool-call id.
  a = post_json(server.url(), kRequest);
  // Had the three checks advanced the numbering, this would be call_4_1.
  EXPECT_EQ(a["choices"][0]["message"]["tool_calls"][0]["id"], "call_1_1");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.wait_for_requests(1, std::chrono::milliseconds(0)));
  // With a zero limit the call only reports the present state: one chat request, although four
  // posts were made.
  EXPECT_FALSE(server.wait_for_requests(2, std::chrono::milliseconds(0)));
  EXPECT_EQ(server.requests().at(0).body, kRequest);
  const auto checks = server.planning_checks();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[1].body, check("plan this"));

  const json listed = json::parse(fetch(get(base + "/_script/planning_checks")).body);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(json::parse(fetch(get(base + "/_script/requests")).body).size(), 1u);
  EXPECT_EQ(server.steps_left(), 1u);  // the step for the turn that asked "explain"
}

// A request held at a gate does not hold up the next one; opening the gate releases it.
TEST(ScriptedChatServer, HeldAndDelayedAnswersLeaveOthersServed) {
  ScriptedChatServer server(json::array({
      json{{"match", "first"}, {"wait_for", "g"}, {"content", "first"}},
      json{{"match", "second"}, {"delay_ms", 50}, {"content", "second"}},
  }));
  std::vector<std::string> order;
  asio::io_context io;
  // `word` is taken by value so that it lives in the coroutine's frame; a reference to the
  // caller's temporary would dangle once the coroutine is resumed by the loop.
  auto ask = [&](std::string word) -> asio::awaitable<void> {
    const HttpResponse r = co_await http::http_request(chat_post(server.url(), R"({"w":")" + word + R"("})"));
    const json a = json::parse(r.body, nullptr, false);
    order.push_back(a.is_discarded() ? r.body : a["choices"][0]["message"]["content"].get<std::string>());
    // The gate opens only after "second" is in the list, which fixes the expected order without
    // relying on timing.
    if (word == "second") server.open_gate("g");
  };
  asio::co_spawn(io, ask("first"), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Ask the second question once the first is held.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls with a timer because wait_for_requests would block the one thread that also has to
    // send the first request.
    while (server.request_count() < 1) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ask("second");
  }, asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST(ScriptedChatServer, ControlRoutes) {
  ScriptedChatServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const json added = post_json(base + "/_script/steps",
                               R"([{"content":"one"},{"match":"held","wait_for":"open-me","content":"two"}])");
  EXPECT_EQ(added["steps_left"], 2);
  EXPECT_EQ(post_json(server.url(), kRequest)["choices"][0]["message"]["content"], "one");
  // Opened before any request waits on it: an open gate stays open, so the held step answers at
  // once.
  post_json(base + "/_script/gates/open-me", "");
  EXPECT_EQ(post_json(server.url(), R"({"held":1})")["choices"][0]["message"]["content"], "two");

  const HttpResponse listed = fetch(get(base + "/_script/requests"));
  const json requests = json::parse(listed.body);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], kRequest);
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer k");
  EXPECT_EQ(requests[1]["body"], R"({"held":1})");

  EXPECT_EQ(fetch(chat_post(base + "/_script/nothing", "")).status, 404);
  EXPECT_EQ(fetch(get(server.url())).status, 404);  // chat requests are POSTs
  // Neither the control calls nor the two requests answered with 404 are counted.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(ScriptedChatServer, LoadScript) {
  TempProject dir({{"array.json", R"([{"content":"a"},{"error":"e"}])"},
                   {"object.json", R"({"steps":[{"content":"a"}]})"},
                   {"broken.json", R"([{"content":)"},
                   {"scalar.json", "42"},
                   {"bad-step.json", R"([{"content":"a"}, 3])"}});
  EXPECT_EQ(load_script(dir.path("array.json")).size(), 2u);
  EXPECT_EQ(load_script(dir.path("object.json")).size(), 1u);
  // One entry that is not an object is enough to reject a whole script, and missing.json is
  // deliberately not among the files created above.
  for (const char* bad : {"broken.json", "scalar.json", "bad-step.json", "missing.json"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(load_script(dir.path(bad)), std::runtime_error);
  }
}

// The program: prints its port, serves the script, ends cleanly on SIGTERM.
TEST(ScriptedChatServer, ProgramServesAScriptFile) {
  TempProject dir({{"script.json", R"({"steps":[{"content":"from the program"}]})"}});
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and it drops the read end, which
  // belongs to the parent.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = SCRIPTED_CHAT_SERVER_BIN;
  const std::string script = dir.path("script.json");
  // posix_spawn wants a null-terminated array of mutable pointers. They point into `program` and
  // `script`, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  char c = 0;
  // The line is read byte by byte, waiting up to 10 seconds for each. The loop also ends at end of
  // file, which can be seen only because the parent has closed its own copy of the write end.
  pollfd pfd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  ASSERT_FALSE(line.empty());
  const int port = std::stoi(line);
  ASSERT_GT(port, 0);

  // The program prints the port after the server is constructed, so no retry is needed before
  // connecting.
  const json a = post_json("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", kRequest);
  EXPECT_EQ(a["choices"][0]["message"]["content"], "from the program");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit shows that SIGTERM was picked up by the program's sigwait; the signal's default
  // action would have ended it as killed by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavio::testing
