// Subagents talking to a scripted service that stands in for every provider: both request
// forms over HTTP, failures, parallel runs and stops.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
            R"("max_tokens":4096,"temperature":0.3,"system":"Be terse."})");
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

}  // namespace
}  // namespace tavio::subagent
