/*
 * Exercises context accounting from the pure calculations (estimates, shares, shortening, edge
 * splits, excerpt text) up to compaction and whole round preambles. The calculations run on small
 * literal lists, while the coroutines are driven to completion by `run` on an event loop of their
 * own, with a scripted local server playing the model. Window size, model and service address come
 * from the shared settings, so a test sets them before the call that reads them and the fixture
 * puts the old values back afterwards. Messages meant for the client are collected in a vector,
 * whose order and exact text are then compared.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/log_capture.hpp"
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "testing/scripted_chat_server.hpp"

namespace tavio::context {
namespace {

using testing::ScriptedChatServer;

json msg(const std::string& role, const std::string& content) { return json{{"role", role}, {"content", content}}; }

// Ids restart at c1 in each entry built here, so two call entries in one list share ids. That is
// enough where rounds are told apart by position; a test that matches results to calls by id has
// to build its own entries.
json call_msg(std::vector<std::pair<std::string, std::string>> calls) {
  json list = json::array();
  int n = 0;
  for (auto& [name, args] : calls) {
    std::string id = "c";
    id += std::to_string(++n);
    list.push_back(json{{"id", id},
                        {"type", "function"},
                        {"function", {{"name", name}, {"arguments", args}}}});
  }
  return json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}};
}

using tavio::testing::LogCapture;

// `settings()` hands out one shared object that the tests modify in place. Saving it in SetUp and
// restoring it in TearDown keeps a tiny window or a stopped server's address from reaching the
// next test. The fixed model name lets a request body be compared as a whole.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    settings().model = "test-model";
    settings().proxy_api_key.clear();
  }
  void TearDown() override { settings() = saved_; }

  // Turns a coroutine into a blocking call: `io.run()` returns once the loop has no work left, by
  // which time the body has finished and its result is in `out`. The optional spares T a default
  // constructor. Because the caller is blocked meanwhile, bodies may capture the test's locals by
  // reference, which is what `prepare_round_context` needs for its list and state.
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await body()); }, asio::detached);
    io.run();
    return std::move(*out);
  }

 private:
  Settings saved_;
};

// The cases are picked so that rounding at the wrong place gives another number. Two contents of 7
// characters give 7/4 + 7/4 = 1 + 1 = 2, where rounding the joint length would give 14/4 = 3.
// Calls of 7, 7 and 8 argument characters give 1 + 1 + 2 = 4, not 22/4 = 5. Four accented letters
// are 8 bytes but 4 code points, hence 1 and not 2. Function names add nothing.
TEST_F(ContextTest, EstimateRoundsDownPerEntryAndPerCall) {
  struct Case {
    const char* name;
    json messages;
    long long expected;
  };
  const std::vector<Case> cases = {
      {"empty list", json::array(), 0},
      {"entries of 3 characters", json::array({msg("user", "abc"), msg("assistant", "def"), msg("tool", "ghi")}), 0},
      {"each entry rounded on its own", json::array({msg("user", "abcdefg"), msg("user", "abcdefg")}), 2},
      {"code points, not bytes", json::array({msg("user", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}), 1},
      {"null and absent content", json::array({json{{"role", "assistant"}, {"content", nullptr}}, json{{"role", "user"}}}), 0},
      {"tool call arguments, each call rounded on its own",
       json::array({call_msg({{"read_file", "1234567"}, {"glob", "1234567"}, {"grep", "12345678"}})}), 4},
      {"content and calls together",
       json::array({json{{"role", "assistant"}, {"content", "12345678"}, {"tool_calls", call_msg({{"a", "1234"}})["tool_calls"]}}}),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_tokens(c.messages), c.expected);
  }
}

TEST_F(ContextTest, PercentageAndStatus) {
  settings().context_window = 1000;
  // 862 × 4 characters make exactly 862 tokens, which is 0.862 of the window of 1000 and shows
  // that the status keeps one decimal.
  const json at_862 = json::array({msg("user", std::string(862 * 4, 'x'))});
  EXPECT_DOUBLE_EQ(context_percentage(at_862), 0.862);
  EXPECT_EQ(dump_ascii(context_status_message(at_862)),
            R"({"type":"context_status","percentage":86.2,"tokens_used":862,"tokens_total":1000})");

  // Over the window: the share stops at 1, the token count does not.
  const json over = json::array({msg("user", std::string(5000 * 4, 'x'))});
  EXPECT_DOUBLE_EQ(context_percentage(over), 1.0);
  EXPECT_EQ(dump_ascii(context_status_message(over)),
            R"({"type":"context_status","percentage":100.0,"tokens_used":5000,"tokens_total":1000})");
}

TEST_F(ContextTest, TruncatesAllButTheLastToolResults) {
  // The limit is inclusive: 100 characters stay whole and get no ellipsis, while 104 lose their
  // last four. The prefix is added in both cases and does not count towards the 100.
  const std::string hundred(100, 'h');
  const std::string long_text = std::string(100, 'a') + "TAIL";
  struct Case {
    const char* name;
    json messages;
    std::size_t keep;
    std::vector<std::string> expected_contents;
  };
  const std::vector<Case> cases = {
      {"four tool entries: unchanged",
       json::array({msg("user", "u"), msg("tool", "r1"), msg("tool", "r2"), msg("tool", "r3"), msg("tool", "r4")}), 4,
       {"u", "r1", "r2", "r3", "r4"}},
      {"five tool entries: the first is shortened, other roles untouched",
       json::array({msg("system", long_text), msg("tool", "r1"), msg("assistant", long_text), msg("tool", "r2"),
                    msg("tool", "r3"), msg("tool", "r4"), msg("tool", "r5")}),
       4,
       {long_text, "[truncated] r1", long_text, "r2", "r3", "r4", "r5"}},
      {"exactly 100 characters are kept whole", json::array({msg("tool", hundred), msg("tool", "last")}), 1,
       {"[truncated] " + hundred, "last"}},
      {"longer results are cut to 100 characters and an ellipsis", json::array({msg("tool", long_text), msg("tool", "x")}),
       1, {"[truncated] " + std::string(100, 'a') + "...", "x"}},
      {"keep none", json::array({msg("tool", "a"), msg("tool", "b")}), 0, {"[truncated] a", "[truncated] b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = truncate_old_tool_results(c.messages, c.keep);
    ASSERT_EQ(out.size(), c.expected_contents.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i]["content"], c.expected_contents[i]) << i;
      EXPECT_EQ(out[i]["role"], c.messages[i]["role"]);
    }
  }

  // Multi-byte characters: the cut counts characters.
  std::string accents;
  // 120 two-byte letters take 240 bytes. A cut at 100 bytes would leave 50 letters, the expected
  // cut leaves 100.
  for (int i = 0; i < 120; ++i) accents += "\xc3\xa9";
  const json out = truncate_old_tool_results(json::array({msg("tool", accents), msg("tool", "x")}), 1);
  EXPECT_EQ(out[0]["content"], "[truncated] " + cp_prefix(accents, 100) + "...");
}

TEST_F(ContextTest, TruncationIsAppliedAfreshEachRound) {
  // Six tool entries with the default keep of 4 leave the first two to be shortened. The prefix
  // has 12 characters, so the 95 of the second entry become 107 after one pass. The next pass
  // therefore cuts it to the old prefix and 88 letters, then adds a new prefix and the ellipsis.
  // The first entry stays short enough to just collect prefixes.
  json list = json::array({msg("tool", "result one"), msg("tool", std::string(95, 'b'))});
  for (int i = 0; i < 4; ++i) list.push_back(msg("tool", "recent"));
  list = truncate_old_tool_results(list);
  EXPECT_EQ(list[0]["content"], "[truncated] result one");
  EXPECT_EQ(list[1]["content"], "[truncated] " + std::string(95, 'b'));
  list = truncate_old_tool_results(list);
  EXPECT_EQ(list[0]["content"], "[truncated] [truncated] result one");
  // Grown past 100 characters: cut again.
  EXPECT_EQ(list[1]["content"], "[truncated] " + cp_prefix("[truncated] " + std::string(95, 'b'), 100) + "...");
  for (int i = 2; i < 6; ++i) EXPECT_EQ(list[i]["content"], "recent");
}

TEST_F(ContextTest, WarnsOncePerWholePercentAndCompactsAtTheTrigger) {
  struct Step {
    double share;
    ContextAction action;
    int percent;
  };
  // The steps share one state, so their order matters. 0.869 is still 86 and stays silent after
  // 0.862. 0.86 stays silent because 87 has been warned about by then, so a falling share does not
  // warn again. 0.9499 reports 94 because the percent is rounded down, not to the nearest.
  const std::vector<Step> steps = {
      {0.5, ContextAction::None, 0},      {0.849, ContextAction::None, 0},   {0.862, ContextAction::Warn, 86},
      {0.869, ContextAction::None, 0},    {0.871, ContextAction::Warn, 87},  {0.86, ContextAction::None, 0},
      {0.9499, ContextAction::Warn, 94},  {0.95, ContextAction::Compact, 0}, {1.0, ContextAction::Compact, 0},
  };
  RoundContextState state;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.share);
    const ContextDecision d = decide_context_action(s.share, state);
    EXPECT_EQ(d.action, s.action);
    if (s.action == ContextAction::Warn) {
      EXPECT_EQ(d.warn_percent, s.percent);
    }
  }
  // The two Compact decisions leave the remembered percent alone: it is still the 94 of the last
  // warning.
  EXPECT_EQ(state.last_warned_percent, 94);
}

// Both ends are walked inwards until the next entry would exceed the budget. In the first case the
// head takes 10 + 10 + 10 = 30 and stops at the 1000, and the tail takes 10 + 10 = 20 and stops
// likewise. A first or last entry is kept even when it is over the budget by itself, and the small
// entries behind it are then not added. With empty contents each end covers all five entries, so
// head and tail overlap, which callers must expect.
TEST_F(ContextTest, CompactionKeepsHeadAndTailBySize) {
  auto list_of = [](const std::vector<std::size_t>& lengths) {
    json list = json::array();
    for (std::size_t i = 0; i < lengths.size(); ++i) list.push_back(msg(i % 2 ? "assistant" : "user", std::string(lengths[i], 'x')));
    return list;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t head;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      // Total 3050, budget 91 at each end.
      {"several small entries at each end", {10, 10, 10, 1000, 1000, 1000, 10, 10}, 3, 2},
      // The first and last entries alone exceed the budget: just they are kept.
      {"large ends keep one entry each", {1000, 10, 10, 10, 500, 500, 10, 10, 10, 1000}, 1, 1},
      // Nothing to spend: every entry fits a budget of 0.
      {"all contents empty", {0, 0, 0, 0, 0}, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EdgeSplit split = compaction_edges(list_of(c.lengths));
    EXPECT_EQ(split.head, c.head);
    EXPECT_EQ(split.tail, c.tail);
  }
}

TEST_F(ContextTest, ExcerptsAndRequestText) {
  const json middle = json::array({
      call_msg({{"read_file", "{}"}, {"glob", "{}"}}),
      msg("tool", std::string(250, 'r')),
      json{{"content", "no role"}},
      json{{"role", "assistant"}, {"content", nullptr}},
      msg("user", ""),
      msg("assistant", "short"),
  });
  // Six entries give four lines: the assistant entry with null content and no calls and the user
  // entry with empty text are left out. A call entry shows the function names without their
  // arguments, a missing role reads as "?", and the 250-character result is cut to 200 with no
  // ellipsis.
  const std::string excerpts = compaction_excerpts(middle);
  EXPECT_EQ(excerpts, "[assistant: called read_file, glob]\n[tool: " + std::string(200, 'r') +
                          "]\n[?: no role]\n[assistant: short]");

  EXPECT_EQ(compaction_request_text("E", ""),
            "Summarize the following conversation history concisely.\n"
            "Keep: key decisions, files modified, errors found, current task state.\n"
            "Drop: tool output details, file contents, exploration steps.\n\nE");
  EXPECT_EQ(compaction_request_text("E", "the parser"),
            "Summarize the following conversation history concisely. Focus on: the parser\n"
            "Keep: key decisions, files modified, errors found, current task state.\n"
            "Drop: tool output details, file contents, exploration steps.\n\nE");
  std::string long_excerpts;
  for (int i = 0; i < 7000; ++i) long_excerpts += "\xc3\xa9";
  // The limit covers the instruction and the excerpts together and counts characters. Since the
  // cut is made at the end, the instruction survives and the latest excerpts are lost.
  EXPECT_EQ(cp_count(compaction_request_text(long_excerpts, "")), 6000u);
}

// Ten entries: system, user, three tool rounds (call and result), assistant, user.
json conversation_of_ten() {
  json list = json::array({msg("system", "sys prompt"), msg("user", "first question")});
  // These tool entries carry no `tool_call_id` and each call has the id c1, so a round can be
  // recognised here by position alone: a call entry followed by its results.
  for (int i = 0; i < 3; ++i) {
    list.push_back(call_msg({{"read_file", "{\"path\":\"f" + std::to_string(i) + "\"}"}}));
    list.push_back(msg("tool", std::string(300, static_cast<char>('a' + i))));
  }
  list.push_back(msg("assistant", "recent answer"));
  list.push_back(msg("user", "last question"));
  return list;
}

TEST_F(ContextTest, CompactionReplacesTheMiddleWithTheModelsSummary) {
  ScriptedChatServer server(json::array({json{{"content", "They read three files."}}}));
  settings().proxy_url = server.url();
  LogCapture log;
  const json list = conversation_of_ten();
  // The contents add up to 10 + 14 + 3 × 300 + 13 + 13 = 950 characters, so each end may spend 950
  // × 3 / 100 = 28. The head uses 24 on its two texts and the tail 26 on the last two, and the
  // next result of 300 fits neither. Entries 2 to 7 form the middle.
  const EdgeSplit split = compaction_edges(list);
  // The third entry (a tool call without content) would fit the head's budget, but its result
  // does not: the call goes to the middle with it.
  ASSERT_EQ(split.head, 2u);
  ASSERT_EQ(split.tail, 2u);

  const json out = run<json>([&] { return compact_messages(list, "files"); });
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(out[i], list[i]);
  EXPECT_EQ(dump_ascii(out[2]), R"({"role":"assistant","content":"[CONTEXT COMPACTED]\nThey read three files."})");
  EXPECT_EQ(out[3], list[8]);
  EXPECT_EQ(out[4], list[9]);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  json middle = json::array();
  for (int i = 2; i < 8; ++i) middle.push_back(list[i]);
  const json expected = json{{"model", "test-model"},
                             {"messages", json::array({msg("user", compaction_request_text(compaction_excerpts(middle), "files"))})},
                             {"stream", false},
                             {"max_tokens", 2048}};
  // Compared as text, so the order of the fields counts as well as their values, and an additional
  // field such as a temperature would fail the test.
  EXPECT_EQ(requests[0].body, dump_ascii(expected));
  EXPECT_NE(log.text().find("Compacted: 10 msgs \xe2\x86\x92 5 msgs ("), std::string::npos) << log.text();
}

TEST_F(ContextTest, CompactionFallsBackToTheExcerpts) {
  // The three steps answer the three passes of the loop below in turn, so the script and the list
  // of reasons must keep the same order.
  ScriptedChatServer server(json::array({
      json{{"content", nullptr}},
      testing::error_step(500, "no model"),
      json{{"raw", "garbage"}},
  }));
  settings().proxy_url = server.url();
  const json list = conversation_of_ten();
  json middle = json::array();
  for (int i = 2; i < 8; ++i) middle.push_back(list[i]);
  // The excerpts of this middle come to 716 characters, well below 2000, so the fallback holds
  // them whole.
  const std::string fallback = "[CONTEXT COMPACTED]\n" + cp_prefix(compaction_excerpts(middle), 2000);

  for (const char* why : {"empty summary", "HTTP error", "not JSON"}) {
    SCOPED_TRACE(why);
    LogCapture log;
    const json out = run<json>([&] { return compact_messages(list); });
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2]["content"], fallback);
    // A null content is a valid answer that merely holds no text: the excerpts are used without a
    // failure being logged. The other two are failed requests and must leave a line in the log.
    const bool failed = std::string(why) != "empty summary";
    EXPECT_EQ(log.text().find("Compact summary failed: ") != std::string::npos, failed) << log.text();
    if (failed) {
      EXPECT_NE(log.text().find(" \xe2\x80\x94 using truncation fallback"), std::string::npos);
    }
  }

  // No service at all.
  server.stop();
  const json out = run<json>([&] { return compact_messages(list); });
  EXPECT_EQ(out[2]["content"], fallback);
}

TEST_F(ContextTest, ShortListsAndMeetingEdgesAreLeftAlone) {
  ScriptedChatServer server;
  settings().proxy_url = server.url();
  // The first list has too few entries despite its long text, the second has enough but its empty
  // contents let head and tail meet, and the third is empty. The request count at the end shows
  // that these cases are settled before the model is asked.
  const std::vector<json> lists = {
      json::array({msg("system", "s"), msg("user", "u"), msg("assistant", std::string(1000, 'a'))}),
      json::array({msg("system", ""), msg("user", ""), msg("assistant", ""), msg("user", "")}),
      json::array(),
  };
  for (const json& list : lists) {
    const json out = run<json>([&] { return compact_messages(list); });
    EXPECT_EQ(out, list);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Whether a chat-completions service takes the list: every tool entry answers a call of the
// assistant entry that opens its round, and every call gets its result before anything else.
std::string tool_rounds_fault(const json& list) {
  // Ids of calls still waiting for a result. Erasing on each answer makes a second answer to the
  // same call count as an orphan, just like an unknown id.
  std::set<std::string> open;
  bool in_round = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& m = list[i];
    if (m["role"] == "tool") {
      if (!in_round || open.erase(m["tool_call_id"].get<std::string>()) == 0) return "orphan result at " + std::to_string(i);
      continue;
    }
    // Tested before the entry can open a round of its own; otherwise its ids would mix with the
    // unanswered ones of the previous round and the gap would be reported too late.
    if (!open.empty()) return "call without its result before " + std::to_string(i);
    in_round = m["role"] == "assistant" && m.contains("tool_calls");
    if (in_round) {
      for (const json& call : m["tool_calls"]) open.insert(call["id"].get<std::string>());
    }
  }
  return open.empty() ? "" : "call without its result at the end";
}

// Wherever the budgets would cut (two large entries put the head's end at one and the tail's
// start at the other), the compacted list keeps every tool round whole.
TEST_F(ContextTest, CompactionNeverSplitsAToolRound) {
  // The repeated step lets one script serve the many compactions of the double loop.
  ScriptedChatServer server(json::array({json{{"content", "summary"}, {"repeat", true}}}));
  settings().proxy_url = server.url();
  json base = json::array({msg("system", "s"), msg("user", "u1")});
  // Unlike `call_msg`, this gives calls ids that are unique across the list and puts them on the
  // results too, since `tool_rounds_fault` pairs the two by id.
  const auto round = [&](std::vector<std::string> ids) {
    json calls = json::array();
    for (const auto& id : ids) calls.push_back(json{{"id", id}, {"type", "function"}, {"function", {{"name", "glob"}, {"arguments", "{}"}}}});
    base.push_back(json{{"role", "assistant"}, {"content", "looking"}, {"tool_calls", calls}});
    for (const auto& id : ids) base.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"content", "result " + id}});
  };
  round({"a1", "a2"});
  base.push_back(msg("assistant", "text"));
  base.push_back(msg("user", "u2"));
  round({"b1"});
  round({"c1", "c2", "c3"});
  base.push_back(msg("user", "u3"));
  round({"d1", "d2"});  // the list ends with a round, as a turn's list does between rounds
  ASSERT_EQ(tool_rounds_fault(base), "");

  const std::size_t n = base.size();
  int compacted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Every pair of positions is tried, 153 for these 17 entries. One large entry already gives a
    // budget of at least 3000 characters, more than all small contents together, so before rounds
    // are respected the head reaches up to i and the tail starts after j. With i equal to j there
    // is a single large entry.
    for (std::size_t j = i; j < n; ++j) {
      json list = base;
      list[i]["content"] = std::string(100000, 'h');
      list[j]["content"] = std::string(100000, 't');
      const json out = run<json>([&] { return compact_messages(list); });
      EXPECT_EQ(tool_rounds_fault(out), "") << "large entries at " << i << " and " << j;
      // A middle of one entry replaced by one summary leaves the size as it was, so this counts
      // the compactions that really shorten the list.
      if (out.size() < list.size()) ++compacted;
    }
  }
  EXPECT_GT(compacted, 0);  // the walk did compact, not only leave lists alone
}

TEST_F(ContextTest, RoundPreambleWarnsAndCompacts) {
  ScriptedChatServer server(json::array({json{{"content", "summary"}}}));
  settings().proxy_url = server.url();

  std::vector<json> sent;
  // The lambda is a coroutine that reaches `sent` through its closure, so both the function object
  // and the vector must live until the awaited call is done. Taking the message by value keeps it
  // valid in the coroutine's own frame.
  const SendJson send = [&](json m) -> asio::awaitable<void> {
    sent.push_back(std::move(m));
    co_return;
  };

  // 86 % of the window: a status and one warning; the same percent again warns no more.
  settings().context_window = 100;
  // 160 characters give 40 tokens and 187 give 46, the last three being rounded away: 86 of 100.
  json list = json::array({msg("system", std::string(40 * 4, 's')), msg("user", std::string(46 * 4 + 3, 'u'))});
  RoundContextState state;
  EXPECT_FALSE(run<bool>([&] { return prepare_round_context(send, list, state); }));
  // Same list and same state: the 86 remembered from the first call silences the warning, while
  // the status is sent every round. That makes three messages in all.
  EXPECT_FALSE(run<bool>([&] { return prepare_round_context(send, list, state); }));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(dump_ascii(sent[0]), R"({"type":"context_status","percentage":86.0,"tokens_used":86,"tokens_total":100})");
  EXPECT_EQ(dump_ascii(sent[1]),
            R"({"type":"context_warning","percentage":86,"message":"Contexto em 86% \u2014 use /compact para liberar espaco","auto_compact":false})");
  EXPECT_EQ(sent[2]["type"], "context_status");

  // Over the trigger: status, warning, compaction, fresh status, second warning.
  sent.clear();
  settings().context_window = 1000;
  json big = conversation_of_ten();
  // 3950 characters are 987 tokens, and the whole list comes to 1157 of 1000, so the share is
  // capped and the messages say 100. With only three tool results and four kept, shortening
  // changes nothing here and compaction has to do the work.
  big[5]["content"] = std::string(3950, 'z');  // a tool result among the middle entries
  const json before = truncate_old_tool_results(big);
  const double share_before = context_percentage(before);
  ASSERT_GE(share_before, 0.95);
  RoundContextState big_state;  // another list: its own per-entry estimates
  big_state.last_warned_percent = state.last_warned_percent;
  EXPECT_TRUE(run<bool>([&] { return prepare_round_context(send, big, big_state); }));
  EXPECT_TRUE(big_state.replaced);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["type"], "context_status");
  EXPECT_EQ(dump_ascii(sent[1]),
            R"({"type":"context_warning","percentage":100.0,"message":"Contexto em 100% \u2014 compactando automaticamente...","auto_compact":true})");
  // `big` was replaced in place, so the status computed from it now must equal the one sent after
  // compaction, not the first one.
  EXPECT_EQ(sent[2], context_status_message(big));
  // Five entries remain with 2 + 3 + 6 + 3 + 3 = 17 tokens, or 1.7 percent, which this format
  // rounds to 2. The text after compaction thus rounds to the nearest, unlike the plain warning.
  const std::string after = fmt::format("{:.0f}", context_percentage(big) * 100);
  EXPECT_EQ(sent[3]["message"], "Contexto compactado: 100% \xe2\x86\x92 " + after + "%");
  EXPECT_EQ(sent[3]["auto_compact"], false);
  EXPECT_LT(big.size(), 10u);
  EXPECT_EQ(big[0], conversation_of_ten()[0]);  // the system entry stays first
  EXPECT_EQ(server.request_count(), 1u);
}

// Rounds of one turn keep per-entry estimates: the reported count must stay the estimate of the
// whole list as it grows and as shortening rewrites old tool results again and again, and the
// rewritten positions must be exactly those whose content changed.
TEST_F(ContextTest, RoundsCountWhatTheListHoldsAndNameWhatShorteningRewrote) {
  settings().context_window = 1000000;
  std::vector<json> sent;
  const SendJson send = [&](json m) -> asio::awaitable<void> {
    sent.push_back(std::move(m));
    co_return;
  };
  json list = json::array({msg("system", "s"), msg("user", "do it")});
  RoundContextState state;
  // Sixteen results with four kept leave twelve to shorten in the last round. Each pass puts 12
  // more prefix characters in front and cuts at 100, so after ten passes the text is nothing but
  // repeated prefixes and the ellipsis, and an eleventh gives the same text. The two oldest
  // results have reached that point by the last round, so ten positions are rewritten then.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    list.push_back(call_msg({{"list_directory", R"({"path":"src/é"})"}}));
    list.push_back(msg("tool", std::string(130 + round, 'r') + "Ã©"));
    // The round modifies the list in place, so this copy is the only record of the old contents
    // from which the changed positions can be worked out.
    const json before = list;
    sent.clear();
    EXPECT_FALSE(run<bool>([&] { return prepare_round_context(send, list, state); }));
    ASSERT_FALSE(sent.empty());
    // The sent count comes from the estimates kept in `state`, the expected one from a full
    // recount. They drift apart if a rewritten entry keeps its old estimate or a new entry is not
    // added.
    EXPECT_EQ(sent[0]["tokens_used"], estimate_tokens(list));
    EXPECT_EQ(list, truncate_old_tool_results(before));
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] != before[i]) changed.push_back(i);
    }
    EXPECT_EQ(state.rewritten, changed);
    EXPECT_FALSE(state.replaced);
  }
  // An old result shortened often enough no longer changes: it is no longer rewritten.
  EXPECT_LT(state.rewritten.size(), 12u);
}

}  // namespace
}  // namespace tavio::context
