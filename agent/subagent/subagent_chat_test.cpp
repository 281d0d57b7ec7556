// Subagents talking to a scripted service that stands in for every provider: both request
// forms over HTTP, streamed and whole, failures, parallel runs and their output, and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/settings.hpp"
#include "subagent/subagent.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_server.hpp"

namespace tavio::subagent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScriptedChatServer;

// An event loop on a thread of its own, so a test can watch the service while requests wait.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future);
  }
  // Waits for the outcome, generously bounded so a broken run fails instead of hanging.
  template <class T>
  static T outcome(std::future<T>& f) {
    if (f.wait_for(90s) != std::future_status::ready) throw std::runtime_error("the run did not end");
    return f.get();
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    auto f = start(std::move(work));
    return outcome(f);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

constexpr const char* REFUSED = "http://127.0.0.1:1/v1";  // nothing listens there

class SubAgentChat : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    const std::string base = "http://127.0.0.1:" + std::to_string(service_.port()) + "/v1";
    for (const char* id : PROVIDER_URL_IDS) settings().provider_urls[id] = base;
    settings().provider_urls["local"] = REFUSED;
  }
  void TearDown() override { settings() = saved_; }

  ScriptedChatServer service_;
  SubAgentManager manager_;
  Loop loop_;

 private:
  Settings saved_;
};

json messages_sent(const testing::RecordedRequest& r) { return r.body_json.at("messages"); }

// What a run hands its sinks, written on the loop's thread and read on the test's.
class OutputLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    grew_.notify_all();
  }
  TextSink text_sink() {
    return [this](std::string_view piece) { add(std::string(piece)); };
  }
  ParallelSink parallel_sink() {
    ParallelSink sink;
    sink.on_start = [this](const SubAgent& agent) { add("start " + agent.id()); };
    sink.on_text = [this](std::string_view piece) { add("text " + std::string(piece)); };
    sink.on_end = [this](const ParallelResult& r) { add("end " + r.agent_id + " " + r.result.content); };
    return sink;
  }
  // Waits until there are at least `count` entries, bounded so a broken run fails instead of hanging.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, 30s, [&] { return entries_.size() >= count; });
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::string joined() const {
    std::string out;
    for (const std::string& e : entries()) out += e;
    return out;
  }
  // The entries with each run of "text " entries made one.
  std::vector<std::string> collapsed() const {
    std::vector<std::string> out;
    bool last_text = false;
    for (const std::string& e : entries()) {
      const bool text = e.starts_with("text ");
      if (text && last_text) {
        out.back() += e.substr(5);
      } else {
        out.push_back(e);
      }
      last_text = text;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<std::string> entries_;
};

// One event of a Messages stream as the service writes it.
std::string messages_event(const json& data) {
  return "event: " + data.at("type").get<std::string>() + "\ndata: " + dump_ascii(data) + "\n\n";
}

// A whole Messages stream: message_start, a text block holding `pieces` (its first delta is the
// event at index FIRST_TEXT_EVENT), message_delta and, when `stop`, message_stop.
constexpr std::size_t FIRST_TEXT_EVENT = 3;
json messages_stream(const std::vector<std::string>& pieces, long long input_tokens, long long output_tokens,
                     bool stop = true) {
  json events = json::array();
  events.push_back(messages_event({{"type", "message_start"},
                                   {"message",
                                    {{"id", "msg_s"},
                                     {"model", "claude-opus-4-20250514"},
                                     {"content", json::array()},
                                     {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}}));
  events.push_back(messages_event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
  events.push_back(messages_event({{"type", "ping"}}));
  for (const std::string& p : pieces) {
    events.push_back(messages_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
  }
  events.push_back(messages_event({{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(messages_event({{"type", "message_delta"},
                                   {"delta", {{"stop_reason", "end_turn"}}},
                                   {"usage", {{"output_tokens", output_tokens}}}}));
  if (stop) events.push_back(messages_event({{"type", "message_stop"}}));
  return events;
}

// Waits (bounded) until the subagent has `count` history entries, reading it on the loop's thread.
bool wait_for_history(Loop& loop, const SubAgent& agent, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    const std::size_t now = loop.run([&]() -> asio::awaitable<std::size_t> { co_return agent.messages().size(); }());
    if (now >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(SubAgentChat, OpenAIFormCarriesTheHistory) {
  service_.add_step({{"match", "first question"},
                     {"content", "first answer"},
                     {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}}});
  service_.add_step({{"content", "second answer"},
                     {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 5}, {"total_tokens", 35}}}});
  service_.add_step({{"content", "keyless"}});
  const auto agent = manager_.spawn("openai", "4o", "sk-test-key-123", "", "You review code.");

  const SubAgentResult first = loop_.run(agent->chat("first question"));
  EXPECT_EQ(first.content, "first answer");
  EXPECT_EQ(first.prompt_tokens, 11);
  EXPECT_EQ(first.completion_tokens, 4);
  EXPECT_EQ(first.total_tokens, 15);
  EXPECT_EQ(first.model, "gpt-4o");  // the service names the model it was asked for
  const SubAgentResult second = loop_.run(agent->chat("second question", {.max_tokens = 50, .temperature = 0.7}));
  EXPECT_EQ(second.content, "second answer");

  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-key-123");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body_json["max_tokens"], 4096);
  EXPECT_EQ(reqs[1].body_json["max_tokens"], 50);
  EXPECT_EQ(reqs[1].body_json["temperature"], 0.7);
  EXPECT_EQ(messages_sent(reqs[1]), json::parse(R"([{"role":"system","content":"You review code."},
      {"role":"user","content":"first question"},{"role":"assistant","content":"first answer"},
      {"role":"user","content":"second question"}])"));
  const SubAgentInfo info = agent->info();
  EXPECT_EQ(info.status, "idle");
  EXPECT_EQ(info.messages, 4u);
  EXPECT_EQ(info.total_tokens, 50);

  // The maker's service without a key: no authorization at all.
  const auto norvale = manager_.spawn("norvale", "q7-pro");
  EXPECT_EQ(loop_.run(norvale->chat("hi")).content, "keyless");
  const auto last = service_.requests().back();
  EXPECT_EQ(last.header("Authorization"), std::nullopt);
  EXPECT_EQ(last.body_json["model"], "q7-pro");
  EXPECT_EQ(messages_sent(last), json::parse(R"([{"role":"user","content":"hi"}])"));
}

TEST_F(SubAgentChat, MessagesFormConversation) {
  service_.add_step({{"body",
                      {{"id", "msg_1"},
                       {"model", "claude-opus-4-20250514"},
                       {"content", json::parse(R"([{"type":"text","text":"Use "},
                           {"type":"tool_use","id":"tu_1","name":"search","input":{"q":"x"}},
                           {"type":"text","text":"a heap."}])")},
                       {"usage", {{"input_tokens", 40}, {"output_tokens", 8}}}}}});
  const auto agent = manager_.spawn("anthropic", "opus", "sk-ant-test-999", "", "Be terse.");
  const SubAgentResult r = loop_.run(agent->chat("How to sort?"));
  EXPECT_EQ(r.content, "Use a heap.");
  EXPECT_EQ(r.prompt_tokens, 40);
  EXPECT_EQ(r.completion_tokens, 8);
  EXPECT_EQ(r.total_tokens, 48);
  EXPECT_EQ(r.model, "claude-opus-4-20250514");

  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-test-999");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].body,
            R"({"model":"claude-opus-4-20250514","messages":[{"role":"user","content":"How to sort?"}],)"
            R"("max_tokens":4096,"temperature":0.3,"stream":true,"system":"Be terse."})");
  EXPECT_EQ(agent->info().total_tokens, 48);
  ASSERT_EQ(agent->messages().size(), 2u);
  EXPECT_EQ(agent->messages()[1].content, "Use a heap.");

  // Without a key the header goes out empty.
  service_.add_step({{"body", {{"content", json::array()}}}});
  const auto keyless = manager_.spawn("anthropic", "haiku");
  EXPECT_EQ(loop_.run(keyless->chat("hi")).content, "");
  EXPECT_EQ(service_.requests().back().header("x-api-key"), "");
}

TEST_F(SubAgentChat, FailuresLeaveTheStatusErrorAndThePromptUnanswered) {
  const std::string key = "sk-very-secret-key-42";
  LogCapture log;
  const auto agent = manager_.spawn("groq", "scout", key);

  service_.add_step({{"status", 500}, {"raw", "upstream exploded"}});
  const SubAgentResult failed = loop_.run(agent->chat("first"));
  EXPECT_EQ(failed.content, "Error: the answer is not JSON (HTTP 500): upstream exploded");
  EXPECT_EQ(failed.total_tokens, 0);
  EXPECT_EQ(agent->info().status, "error");
  EXPECT_EQ(agent->info().messages, 1u);
  EXPECT_EQ(log.count("SubAgent sub_1 error: the answer is not JSON (HTTP 500)"), 1);

  // The next request holds both prompts in a row; an answer makes the subagent idle again.
  service_.add_step({{"content", "recovered"}});
  EXPECT_EQ(loop_.run(agent->chat("second")).content, "recovered");
  EXPECT_EQ(messages_sent(service_.requests().back()),
            json::parse(R"([{"role":"user","content":"first"},{"role":"user","content":"second"}])"));
  EXPECT_EQ(agent->info().status, "idle");
  EXPECT_EQ(agent->info().messages, 3u);

  // A refused key comes back as JSON without an answer: an empty answer, not a failure.
  service_.add_step({{"status", 401}, {"error", "Invalid API key"}});
  const SubAgentResult refused = loop_.run(agent->chat("third"));
  EXPECT_EQ(refused.content, "");
  EXPECT_EQ(agent->info().status, "idle");
  EXPECT_EQ(agent->info().messages, 5u);

  // No connection at all.
  const auto local = manager_.spawn("local", "auto", key);
  const SubAgentResult unreachable = loop_.run(local->chat("anyone?"));
  EXPECT_EQ(unreachable.content.rfind("Error: ", 0), 0u) << unreachable.content;
  EXPECT_GT(unreachable.content.size(), std::string("Error: ").size());
  EXPECT_EQ(local->info().status, "error");
  EXPECT_EQ(log.count("SubAgent sub_2 error: "), 1);

  EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
}

TEST_F(SubAgentChat, ParallelRequestsAreInFlightTogether) {
  // Every answer waits for a gate that opens only once all three requests have arrived: run
  // one after another, the first would never be answered.
  service_.add_step({{"match", R"("model":"gpt-4o")"}, {"wait_for", "all-arrived"}, {"content", "from gpt"}});
  service_.add_step({{"match", R"("model":"claude-sonnet-4-20250514")"},
                     {"wait_for", "all-arrived"},
                     {"body", {{"content", json::parse(R"([{"type":"text","text":"from claude"}])")}}}});
  service_.add_step({{"match", R"("model":"q7-flash")"}, {"wait_for", "all-arrived"}, {"content", "from q7"}});
  manager_.spawn("openai", "gpt-4o", "k1");
  manager_.spawn("anthropic", "sonnet", "k2");
  manager_.spawn("norvale", "q7-flash");

  auto run = loop_.start(manager_.run_parallel("Compare sorts"));
  const bool together = service_.wait_for_requests(3, 30s);
  const std::size_t under_way = service_.request_count();
  service_.open_gate("all-arrived");
  const std::vector<ParallelResult> results = Loop::outcome(run);
  ASSERT_TRUE(together) << "only " << under_way << " request(s) were under way at once";

  ASSERT_EQ(results.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"sub_1", "from gpt"}, {"sub_2", "from claude"}, {"sub_3", "from q7"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].agent_id, expected[i].first);
    EXPECT_EQ(results[i].result.content, expected[i].second);
    EXPECT_EQ(manager_.get(expected[i].first)->info().messages, 2u);
  }
}

TEST_F(SubAgentChat, ParallelRunFollowsTheIdsAndKeepsFailuresApart) {
  service_.add_step({{"match", R"("model":"gpt-4o")"}, {"content", "gpt says"}});
  service_.add_step({{"match", R"("model":"openai/gpt-oss-20b")"}, {"content", "oss says"}});
  manager_.spawn("openai", "gpt-4o", "k");
  manager_.spawn("local", "auto", "k");  // unreachable
  manager_.spawn("groq", "gpt-oss", "k");

  const auto results = loop_.run(manager_.run_parallel(
      "hello", std::vector<std::string>{"sub_3", "ghost", "sub_2", "sub_1", "sub_3"}));
  ASSERT_EQ(results.size(), 3u);  // unknown ids skipped, each subagent once
  EXPECT_EQ(results[0].agent_id, "sub_3");
  EXPECT_EQ(results[0].result.content, "oss says");
  EXPECT_EQ(results[1].agent_id, "sub_2");
  EXPECT_EQ(results[1].result.content.rfind("Error: ", 0), 0u);
  EXPECT_EQ(results[1].result.total_tokens, 0);
  EXPECT_EQ(results[2].agent_id, "sub_1");
  EXPECT_EQ(results[2].result.content, "gpt says");
  EXPECT_EQ(service_.request_count(), 2u);

  EXPECT_TRUE(loop_.run(manager_.run_parallel("x", std::vector<std::string>{"ghost"})).empty());
}

TEST_F(SubAgentChat, StopAbortsEveryRequestAndTakesThePromptsBack) {
  // sub_1 has one exchange behind it, sub_2 one failure.
  service_.add_step({{"match", "warm up"}, {"content", "ok"}});
  service_.add_step({{"match", "warm up"}, {"status", 502}, {"raw", "bad gateway"}});
  const auto answered = manager_.spawn("openai", "gpt-4o", "k");
  const auto failed = manager_.spawn("groq", "scout", "k");
  loop_.run(answered->chat("warm up"));
  loop_.run(failed->chat("warm up"));
  ASSERT_EQ(failed->info().status, "error");

  service_.add_step({{"match", "never answered"}, {"wait_for", "closed"}, {"content", "late"}, {"repeat", true}});
  std::stop_source stop;
  auto run = loop_.start(manager_.run_parallel("never answered", std::nullopt, {}, stop.get_token()));
  ASSERT_TRUE(service_.wait_for_requests(4, 30s));
  stop.request_stop();
  EXPECT_THROW(Loop::outcome(run), Cancelled);

  EXPECT_EQ(answered->info().status, "idle");
  EXPECT_EQ(answered->info().messages, 2u);
  EXPECT_EQ(failed->info().status, "error");
  EXPECT_EQ(failed->info().messages, 1u);

  // Stopped before it starts, a chat sends nothing.
  EXPECT_THROW(loop_.run(answered->chat("never answered", {}, stop.get_token())), Cancelled);
  EXPECT_EQ(service_.request_count(), 4u);
  EXPECT_EQ(answered->info().messages, 2u);
}

TEST_F(SubAgentChat, StreamedTextArrivesBeforeTheAnswerEnds) {
  // Each stream stops before its third piece of text until the test opens its gate.
  service_.add_step({{"match", R"("model":"gpt-4o")"},
                     {"content", "The quick brown fox jumps"},
                     {"piece_chars", 5},
                     {"pause_after", 3},
                     {"pause_gate", "rest-of-chat"},
                     {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 5}, {"total_tokens", 12}}}});
  service_.add_step({{"match", R"("model":"claude-opus-4-20250514")"},
                     {"events", messages_stream({"The ", "quick ", "brown ", "fox"}, 30, 4)},
                     {"pause_after", FIRST_TEXT_EVENT + 2},
                     {"pause_gate", "rest-of-messages"}});
  struct Case {
    const char* provider;
    const char* model;
    const char* gate;
    const char* text;
    long long prompt, completion, total;
  };
  const Case cases[] = {{"openai", "gpt-4o", "rest-of-chat", "The quick brown fox jumps", 7, 5, 12},
                        {"anthropic", "opus", "rest-of-messages", "The quick brown fox", 30, 4, 34}};
  for (const Case& c : cases) {
    const auto agent = manager_.spawn(c.provider, c.model, "k");
    OutputLog pieces;
    auto chat = loop_.start(agent->chat("tell me", {}, {}, pieces.text_sink()));
    ASSERT_TRUE(pieces.wait_for(1)) << c.provider;
    const std::string early = pieces.joined();
    EXPECT_EQ(chat.wait_for(0s), std::future_status::timeout) << c.provider;  // held at the gate
    service_.open_gate(c.gate);
    const SubAgentResult r = Loop::outcome(chat);

    EXPECT_EQ(r.content, c.text) << c.provider;
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(pieces.joined(), c.text) << c.provider;
    EXPECT_LT(early.size(), r.content.size()) << c.provider << ": " << early;
    EXPECT_EQ(r.content.rfind(early, 0), 0u) << c.provider << ": " << early;
    EXPECT_EQ(r.prompt_tokens, c.prompt) << c.provider;
    EXPECT_EQ(r.completion_tokens, c.completion) << c.provider;
    EXPECT_EQ(r.total_tokens, c.total) << c.provider;
    EXPECT_EQ(r.model, agent->model()) << c.provider;
    EXPECT_EQ(agent->info().status, "idle");
    ASSERT_EQ(agent->messages().size(), 2u);
    EXPECT_EQ(agent->messages()[1].content, c.text);
  }

  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body_json["stream"], true);
  EXPECT_EQ(reqs[0].body_json["stream_options"], json::parse(R"({"include_usage":true})"));
  EXPECT_EQ(reqs[1].target, "/v1/messages");
  EXPECT_EQ(reqs[1].body_json["stream"], true);
  EXPECT_FALSE(reqs[1].body_json.contains("stream_options"));
}

TEST_F(SubAgentChat, AStreamThatBreaksOffOrReportsAnErrorIsAFailure) {
  const json overloaded = json::parse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  json error_events = messages_stream({"Part one, "}, 10, 2, false);
  error_events.erase(error_events.begin() + FIRST_TEXT_EVENT + 1, error_events.end());
  error_events.push_back(messages_event(overloaded));
  struct Case {
    const char* what;
    const char* provider;
    json step;
    const char* reason;  // a part of it
  };
  const Case cases[] = {
      {"messages stream without message_stop", "anthropic",
       {{"events", messages_stream({"Part one, ", "part two"}, 10, 2, false)}},
       "Error: the answer broke off before its end (HTTP 200)"},
      {"messages error event", "anthropic", {{"events", error_events}}, "Error: the provider reported an error: Overloaded"},
      {"chat-completions stream cut off", "openai", {{"content", "Part one, "}, {"cut_after", 2}}, "Error: the answer broke off"},
      {"chat-completions error event", "openai", {{"content", "Part one, "}, {"stream_error", "rate limited"}},
       "Error: HTTP 200: rate limited"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    service_.add_step(c.step);
    const auto agent = manager_.spawn(c.provider, "m", "k");
    OutputLog pieces;
    const SubAgentResult r = loop_.run(agent->chat("go on", {}, {}, pieces.text_sink()));
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.content.rfind(c.reason, 0), 0u) << c.what << ": " << r.content;
    EXPECT_EQ(r.total_tokens, 0) << c.what;
    EXPECT_EQ(pieces.joined().rfind("Part one, ", 0), 0u) << c.what;  // the text before the failure went out
    EXPECT_EQ(agent->info().status, "error") << c.what;
    EXPECT_EQ(agent->messages().size(), 1u) << c.what;  // the prompt stays unanswered
    EXPECT_EQ(log.count("SubAgent " + agent->id() + " error: "), 1) << c.what;
  }
}

TEST_F(SubAgentChat, WholeAnswersStillWorkAndGoOutInOnePiece) {
  service_.add_step({{"stream", false},
                     {"content", "whole chat answer"},
                     {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}});
  service_.add_step({{"body",
                      {{"model", "claude-x"},
                       {"content", json::parse(R"([{"type":"text","text":"whole messages answer"}])")},
                       {"usage", {{"input_tokens", 6}, {"output_tokens", 2}}}}}});
  struct Case {
    const char* provider;
    const char* text;
    long long total;
  };
  const Case cases[] = {{"openai", "whole chat answer", 7}, {"anthropic", "whole messages answer", 8}};
  for (const Case& c : cases) {
    const auto agent = manager_.spawn(c.provider, "m", "k");
    OutputLog pieces;
    const SubAgentResult r = loop_.run(agent->chat("all at once", {}, {}, pieces.text_sink()));
    EXPECT_FALSE(r.failed) << c.provider;
    EXPECT_EQ(r.content, c.text) << c.provider;
    EXPECT_EQ(r.total_tokens, c.total) << c.provider;
    EXPECT_EQ(pieces.entries(), std::vector<std::string>{c.text}) << c.provider;
    EXPECT_EQ(agent->messages().size(), 2u) << c.provider;
  }
}

TEST_F(SubAgentChat, ParallelOutputKeepsItsOrderWhenALaterSubagentFinishesFirst) {
  // sub_1 stops after its first piece of text until the gate opens; sub_2 answers whole meanwhile.
  service_.add_step({{"match", R"("model":"gpt-4o")"},
                     {"content", "first agent speaks slowly"},
                     {"piece_chars", 6},
                     {"pause_after", 2},
                     {"pause_gate", "first-rest"}});
  service_.add_step({{"match", R"("model":"claude-sonnet-4-20250514")"},
                     {"events", messages_stream({"second ", "is ", "done"}, 5, 3)}});
  const auto first = manager_.spawn("openai", "gpt-4o", "k1");
  const auto second = manager_.spawn("anthropic", "sonnet", "k2");

  OutputLog out;
  auto run = loop_.start(manager_.run_parallel("go", std::nullopt, {}, {}, out.parallel_sink()));
  ASSERT_TRUE(out.wait_for(2));
  ASSERT_TRUE(wait_for_history(loop_, *second, 2));  // sub_2 has finished
  // Only sub_1's heading and the text it has sent so far went out; sub_2's is held.
  EXPECT_EQ(out.entries(), (std::vector<std::string>{"start sub_1", "text first "}));
  service_.open_gate("first-rest");
  const std::vector<ParallelResult> results = Loop::outcome(run);

  EXPECT_EQ(out.collapsed(), (std::vector<std::string>{"start sub_1", "text first agent speaks slowly",
                                                       "end sub_1 first agent speaks slowly", "start sub_2",
                                                       "text second is done", "end sub_2 second is done"}));
  // sub_2's text, held while sub_1 ran, went out at once.
  const std::vector<std::string> entries = out.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "text second is done"), 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result.content, "first agent speaks slowly");
  EXPECT_EQ(results[1].result.content, "second is done");
  EXPECT_EQ(results[1].result.total_tokens, 8);
  EXPECT_EQ(first->messages().size(), 2u);
}

TEST_F(SubAgentChat, StopEndsStreamsMidwayAndTheirOutput) {
  // Both streams stop after their first piece of text at a gate that never opens.
  service_.add_step({{"match", R"("model":"gpt-4o")"},
                     {"content", "never finished"},
                     {"piece_chars", 6},
                     {"pause_after", 2},
                     {"pause_gate", "never"}});
  service_.add_step({{"match", R"("model":"claude-sonnet-4-20250514")"},
                     {"events", messages_stream({"held ", "back"}, 5, 3)},
                     {"pause_after", FIRST_TEXT_EVENT + 1},
                     {"pause_gate", "never"}});
  const auto first = manager_.spawn("openai", "gpt-4o", "k1");
  const auto second = manager_.spawn("anthropic", "sonnet", "k2");

  OutputLog out;
  std::stop_source stop;
  auto run = loop_.start(manager_.run_parallel("go", std::nullopt, {}, stop.get_token(), out.parallel_sink()));
  ASSERT_TRUE(out.wait_for(2));
  ASSERT_TRUE(service_.wait_for_requests(2, 30s));
  stop.request_stop();
  EXPECT_THROW(Loop::outcome(run), Cancelled);

  // Both transfers were let go of, and nothing more went out.
  for (int i = 0; i < 1000 && service_.abandoned_requests() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.abandoned_requests(), 2u);
  EXPECT_EQ(out.entries(), (std::vector<std::string>{"start sub_1", "text never "}));
  for (const auto& agent : {first, second}) {
    EXPECT_EQ(agent->info().status, "idle");
    EXPECT_TRUE(agent->messages().empty());
  }
}

}  // namespace
}  // namespace tavio::subagent
