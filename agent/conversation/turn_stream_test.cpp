// Streamed rounds of a turn over a real WebSocket: what the user sees while the model writes,
// what the history keeps when a stream fails or is stopped, and the planning check asked
// beside the first round.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "conversation/turn_fixture.hpp"

namespace tavio::testing {
namespace {

std::string joined(const std::vector<json>& ms, const std::string& type) {
  std::string out;
  for (const json& m : ms) {
    if (m["type"] == type) out += m["content"].get<std::string>();
  }
  return out;
}

// What a strict chat-completions service checks of a request's messages: a system entry first,
// known roles, text where there are no calls, every call answered by its tool result before the
// conversation goes on, and no result without its call.
std::string invalid_history(const json& messages) {
  if (!messages.is_array() || messages.empty() || messages[0]["role"] != "system") return "no system entry first";
  std::set<std::string> open_calls;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = m.value("role", "");
    const std::string at = " at " + std::to_string(i);
    if (role == "tool") {
      if (open_calls.erase(m.value("tool_call_id", "")) == 0) return "a tool result without its call" + at;
      continue;
    }
    if (!open_calls.empty()) return "calls left without results" + at;
    if (role == "user") {
      if (!m["content"].is_string() || m["content"].get<std::string>().empty()) return "an empty user entry" + at;
    } else if (role == "assistant") {
      const bool text = m["content"].is_string() && !m["content"].get<std::string>().empty();
      if (!text && !m.contains("tool_calls")) return "an assistant entry with neither text nor calls" + at;
      for (const json& call : m.value("tool_calls", json::array())) open_calls.insert(call.value("id", ""));
    } else {
      return "unknown role " + role + at;
    }
  }
  if (!open_calls.empty()) return "calls left without results at the end";
  return "";
}

class TurnStreamTest : public TurnTest {};

// The text shows while the model still writes: the first pieces reach the client while the
// service holds the rest. Reasoning goes out as reasoning_delta before the text and never
// into the history.
TEST_F(TurnStreamTest, TheAnswerShowsWhileTheModelWrites) {
  const std::string answer = "First words arrive at once; the rest of the answer follows them.";
  chat_.add_step(json{{"content", answer},
                      {"reasoning", "The user wants a streamed answer."},
                      {"piece_chars", 6},
                      {"pause_after", 9},
                      {"pause_gate", "rest"}});
  chat_.add_step(json{{"content", "ok"}});
  WsClient c(server_.port());
  start_turn(c, "stream please");
  std::vector<json> before;
  while (before.empty() || before.back()["type"] != "content_delta") {
    json m = c.recv();
    if (m["type"] != "file_tree") before.push_back(m);
  }
  const std::string shown_early = joined(before, "content_delta");
  EXPECT_FALSE(shown_early.empty());
  EXPECT_LT(shown_early.size(), answer.size());
  EXPECT_EQ(answer.rfind(shown_early, 0), 0u);
  EXPECT_EQ(joined(before, "reasoning_delta"), "The user wants a streamed answer.");
  chat_.open_gate("rest");
  std::vector<json> ms = before;
  for (const json& m : collect(c)) ms.push_back(m);
  EXPECT_EQ(joined(ms, "content_delta"), answer);
  EXPECT_EQ(dump_ascii(ms.back()), R"({"type":"done","usage":{"rounds":1}})");

  turn(c, "and then?", false);
  const json next = request_body(1);
  EXPECT_EQ(next["messages"][2], (json{{"role", "assistant"}, {"content", answer}}));
  EXPECT_EQ(dump_ascii(next).find("streamed answer"), std::string::npos);
}

// Tool calls whose fragments interleave run with their whole arguments, and a round with text
// and calls keeps both.
TEST_F(TurnStreamTest, InterleavedToolCallFragmentsRunWithTheirArguments) {
  const std::string read_args = R"({"absolute_path":")" + project_.root() + R"(/README.md"})";
  chat_.add_step(json{{"content", "Looking."},
                      {"tool_calls", json::array({json{{"id", "g1"}, {"name", "glob"}, {"arguments", R"({"pattern":"src/*.php"})"}},
                                                  json{{"id", "r1"}, {"name", "read_file"}, {"arguments", read_args}}})},
                      {"interleave", true},
                      {"piece_chars", 3}});
  chat_.add_step(json{{"content", "Done."}});
  WsClient c(server_.port());
  auto ms = turn(c, "look around");
  EXPECT_EQ(ms.back()["usage"]["rounds"], 2);
  const auto starts = of_type(ms, "tool_call_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["args"], (json{{"pattern", "src/*.php"}}));
  EXPECT_EQ(starts[1]["args"]["absolute_path"], project_.root() + "/README.md");
  const auto results = of_type(ms, "tool_call_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0]["result"].get<std::string>().find("app.php"), std::string::npos);
  EXPECT_NE(results[1]["result"].get<std::string>().find("# demo"), std::string::npos);

  const json messages = request_body(1)["messages"];
  EXPECT_EQ(invalid_history(messages), "");
  const json& round = messages[2];
  EXPECT_EQ(round["content"], "Looking.");
  ASSERT_EQ(round["tool_calls"].size(), 2u);
  EXPECT_EQ(round["tool_calls"][0]["id"], "g1");
  EXPECT_EQ(round["tool_calls"][1]["function"]["arguments"], read_args);
}

// A stream that fails ends the turn with `error`; the text already shown stays, and the history
// keeps the user entry and that text closed by a line saying it was cut, so the next request
// is one a strict service accepts.
TEST_F(TurnStreamTest, AFailedStreamEndsWithAnErrorAndAValidHistory) {
  struct Case {
    const char* name;
    json step;
    std::string message;  // the start of the error sent
    std::string shown;    // the text the user saw
  };
  const std::string text = "abcdefghijklmnop";
  const std::vector<Case> cases = {
      {"error event", {{"content", text}, {"piece_chars", 4}, {"stream_error", "upstream overloaded"}},
       "Proxy error: HTTP 200: upstream overloaded", text},
      {"connection cut", {{"content", text}, {"piece_chars", 4}, {"cut_after", 3}},
       "Connection error: the answer broke off", "abcdefgh"},
      {"error status before the body", {{"status", 502}, {"error", "bad gateway"}}, "Proxy error: HTTP 502: bad gateway", ""},
  };
  WsClient c(server_.port());
  bool first = true;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    chat_.add_step(cs.step);
    const auto ms = turn(c, std::string("try ") + cs.name, first);
    first = false;
    ASSERT_EQ(ms.back()["type"], "error");
    EXPECT_EQ(ms.back()["message"].get<std::string>().rfind(cs.message, 0), 0u) << ms.back()["message"];
    EXPECT_TRUE(of_type(ms, "done").empty());
    EXPECT_EQ(joined(ms, "content_delta"), cs.shown);

    chat_.add_step(json{{"content", "recovered"}});
    const auto next = turn(c, "go on", false);
    EXPECT_EQ(next.back()["type"], "done");
    const json messages = chat_.requests().back().body_json["messages"];
    EXPECT_EQ(invalid_history(messages), "");
    const std::size_t n = messages.size();
    ASSERT_GE(n, 3u);
    EXPECT_EQ(messages[n - 1]["content"], "go on");
    if (cs.shown.empty()) {
      EXPECT_EQ(messages[n - 2]["content"], std::string("try ") + cs.name);
    } else {
      EXPECT_EQ(messages[n - 3]["content"], std::string("try ") + cs.name);
      EXPECT_EQ(messages[n - 2]["content"], cs.shown + "\n\n" + i18n::t("turn.cut", config::get_locale()));
    }
  }
}

// A cancel while the answer is coming lets go of the transfer at once (the service sees its
// connection closed); the history keeps the text that had come, with the stopped marker.
TEST_F(TurnStreamTest, ACancelMidStreamClosesTheConnection) {
  chat_.add_step(json{{"content", "partial answer, then nothing"}, {"piece_chars", 8}, {"pause_after", 3}, {"pause_gate", "never"}});
  chat_.add_step(json{{"content", "fine"}});
  WsClient c(server_.port());
  start_turn(c, "slow one");
  std::string shown;
  while (shown != "partial answer, ") {  // the pieces before the pause
    json m = c.recv();
    if (m["type"] == "content_delta") shown += m["content"].get<std::string>();
    ASSERT_LE(shown.size(), 16u) << shown;
  }
  c.send(json{{"type", "cancel"}});
  auto ms = collect(c);
  EXPECT_TRUE(is_cancelled(ms.back()));
  shown += joined(ms, "content_delta");
  EXPECT_EQ(shown, "partial answer, ");
  for (int i = 0; i < 1000 && chat_.abandoned_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chat_.abandoned_requests(), 1u);

  turn(c, "again", false);
  const json messages = request_body(1)["messages"];
  EXPECT_EQ(invalid_history(messages), "");
  EXPECT_EQ(messages[2]["content"], shown + "\n\n" + stopped_marker());
}

// The planning check and the first round leave together; nothing of the round reaches the
// client until the check has answered "no plan", and then everything does, in order.
TEST_F(TurnStreamTest, TheRoundIsSentBesideTheCheckAndHeldUntilItAnswers) {
  chat_.add_step(json{{"match", std::string(PLANNING_CHECK_MARKER)},
                      {"wait_for", "check"},
                      {"content", std::string(NO_PLANNING_ANSWER)}});
  chat_.add_step(json{{"content", "held until the check answered"}, {"reasoning", "hm"}, {"piece_chars", 5}});
  WsClient c(server_.port());
  start_turn(c, "small question");
  EXPECT_EQ(c.recv_type("status")["status"], "thinking");
  // Both reach the service, the round while the check still waits for its gate.
  ASSERT_TRUE(chat_.wait_for_requests(1));
  for (int i = 0; i < 2000 && chat_.planning_checks().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chat_.planning_checks().size(), 1u);
  // The whole round has been answered by now; none of it may reach the client.
  for (int i = 0; i < 10; ++i) {
    const auto early = c.recv_for(std::chrono::milliseconds(50));
    if (early) {
      EXPECT_EQ((*early)["type"], "file_tree") << dump_ascii(*early);
    }
  }
  chat_.open_gate("check");
  const auto ms = collect(c);
  EXPECT_EQ(joined(ms, "content_delta"), "held until the check answered");
  EXPECT_EQ(joined(ms, "reasoning_delta"), "hm");
  EXPECT_EQ(ms.front()["type"], "context_status");
  EXPECT_EQ(dump_ascii(ms.back()), R"({"type":"done","usage":{"rounds":1}})");
  EXPECT_EQ(chat_.request_count(), 1u);
}

}  // namespace
}  // namespace tavio::testing
