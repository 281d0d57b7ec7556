// /agent over a real WebSocket, with the scripted service standing in for every provider:
// spawning and its checks, the list, switching and killing, the streamed answers of run and
// parallel, project text from the hybrid retrieval, a stop, and keys kept out of every reply
// and log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace tavio::testing {
namespace {

using namespace std::chrono_literals;

const std::string DONE_ZERO = R"({"type":"done","usage":{"rounds":0}})";
const std::string DONE_BARE = R"({"type":"done"})";

// A Messages stream as the service writes it: the text in `pieces` (the first of them is piece
// 3 of the stream), the token counts, and message_stop unless `stop` is false.
json messages_stream(const std::vector<std::string>& pieces, long long input_tokens, long long output_tokens,
                     bool stop = true) {
  auto event = [](const json& data) {
    return "event: " + data.at("type").get<std::string>() + "\ndata: " + dump_ascii(data) + "\n\n";
  };
  json events = json::array();
  events.push_back(event({{"type", "message_start"},
                          {"message", {{"model", "claude-opus-4-20250514"}, {"usage", {{"input_tokens", input_tokens}}}}}}));
  events.push_back(event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
  events.push_back(event({{"type", "ping"}}));
  for (const std::string& p : pieces) {
    events.push_back(event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
  }
  events.push_back(event({{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", output_tokens}}}}));
  if (stop) events.push_back(event({{"type", "message_stop"}}));
  return events;
}

class AgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    setenv("HOME", home_.root().c_str(), 1);
    settings().proxy_url = provider_.url();
    const std::string base = "http://127.0.0.1:" + std::to_string(provider_.port()) + "/v1";
    for (const char* id : PROVIDER_URL_IDS) settings().provider_urls[id] = base;
  }
  void TearDown() override { settings() = saved_; }

  // One command answered the ordinary way: its reply text; checks that `done` with rounds 0
  // follows. Every message is kept in `seen_`.
  std::string cmd(WsClient& c, const std::string& input) {
    c.send(json{{"type", "message"}, {"content", input}});
    std::string text;
    for (;;) {
      json m = next(c);
      EXPECT_NE(m["type"], "done") << input;
      if (m["type"] == "command_result") {
        EXPECT_EQ(m["command"], "/agent") << input;
        text = m["message"];
        break;
      }
    }
    EXPECT_EQ(dump_ascii(next(c)), DONE_ZERO) << input;
    return text;
  }

  // A streamed command: its messages up to `done` (watcher refreshes left out).
  std::vector<json> stream(WsClient& c, const std::string& input) {
    c.send(json{{"type", "message"}, {"content", input}});
    std::vector<json> out;
    for (;;) {
      out.push_back(next(c));
      if (out.back()["type"] == "done" || out.back()["type"] == "error") return out;
    }
  }

  // The content_delta texts that come before a bare `done`, joined; fails on any other message.
  std::string texts_until_done(WsClient& c) {
    std::string text;
    for (;;) {
      const json m = next(c);
      if (m["type"] == "done") {
        EXPECT_EQ(dump_ascii(m), DONE_BARE);
        return text;
      }
      EXPECT_EQ(m["type"], "content_delta") << dump_ascii(m);
      if (m["type"] != "content_delta") return text;
      text += m["content"].get<std::string>();
    }
  }

  json next(WsClient& c) {
    for (;;) {
      json m = c.recv();
      seen_.push_back(dump_ascii(m));
      if (m["type"] != "file_tree") return m;
    }
  }

  void browse(WsClient& c, const std::string& folder) {
    c.send(json{{"type", "browse_files"}, {"path", folder}});
    while (c.recv()["type"] != "file_tree") {
    }
  }

  // The content of the user entry last sent to a provider.
  std::string last_prompt_sent() const {
    const auto reqs = provider_.requests();
    if (reqs.empty()) return "(no request)";
    return reqs.back().body_json["messages"].back()["content"];
  }

  TempProject home_;
  ScriptedChatServer provider_;
  AgentServer server_;
  std::vector<std::string> seen_;  // every message received, as sent

 private:
  Settings saved_;
};

TEST_F(AgentCommandTest, SpawnChecksItsArgumentsInOrder) {
  WsClient c(server_.port());
  const std::string usage =
      "Usage: /agent spawn <provider> <model> [api_key]\n\nExamples:\n  /agent spawn norvale q7-pro\n"
      "  /agent spawn anthropic opus sk-ant-...";
  struct Case {
    const char* input;
    std::string reply;
  };
  const Case cases[] = {
      {"/agent spawn", usage},
      {"/agent spawn norvale", usage},
      {"/agent spawn local auto", "API key required for local. Usage: `/agent spawn local auto <your-api-key>`"},
      // The key is asked for before the provider is looked up.
      {"/agent spawn mistral large", "API key required for mistral. Usage: `/agent spawn mistral large <your-api-key>`"},
      {"/agent spawn mistral large sk-1",
       "Unknown provider: mistral\nAvailable: norvale, anthropic, openai, groq, local"},
      {"/agent spawn Anthropic opus sk-1",
       "Unknown provider: Anthropic\nAvailable: norvale, anthropic, openai, groq, local"},
      {"/agent spawn norvale q7-pro",
       "Subagent spawned: **norvale/q7** (id: sub_1)\nProvider: norvale, Model: q7-pro\n\n"
       "Use `/agent run <prompt>` to send a message."},
      {"/agent SPAWN anthropic opus sk-ant-1",
       "Subagent spawned: **anthropic/claude** (id: sub_2)\nProvider: anthropic, Model: claude-opus-4-20250514\n\n"
       "Use `/agent run <prompt>` to send a message."},
      {"/agent spawn local auto sk-local",
       "Subagent spawned: **local/auto** (id: sub_3)\nProvider: local, Model: auto\n\n"
       "Use `/agent run <prompt>` to send a message."},
  };
  for (const Case& k : cases) EXPECT_EQ(cmd(c, k.input), k.reply) << k.input;
  EXPECT_EQ(cmd(c, "/agent list"),
            "**Subagents:**\n\n"
            "- `sub_1` norvale/q7 [idle] 0 msgs, 0 tokens (no key)\n"
            "- `sub_2` anthropic/claude [idle] 0 msgs, 0 tokens (key set)\n"
            "- `sub_3` local/auto [idle] 0 msgs, 0 tokens (key set) **(active)**");
}

TEST_F(AgentCommandTest, ListSwitchKillAndHelp) {
  WsClient c(server_.port());
  EXPECT_EQ(cmd(c, "/agent list"), "No subagents. Use `/agent spawn <provider> <model>` to create one.");
  EXPECT_EQ(cmd(c, "/agent switch"), "Usage: /agent switch <agent_id>");
  EXPECT_EQ(cmd(c, "/agent kill"), "Usage: /agent kill <agent_id>");
  EXPECT_EQ(cmd(c, "/agent switch sub_1"), "Agent not found: sub_1");
  EXPECT_EQ(cmd(c, "/agent kill sub_1"), "Agent not found: sub_1");

  cmd(c, "/agent spawn norvale q7-pro");
  cmd(c, "/agent spawn openai 4o sk-o");
  cmd(c, "/agent spawn groq scout sk-g");
  EXPECT_EQ(cmd(c, "/agent switch sub_1"), "Switched to: **norvale/q7** (sub_1)");
  EXPECT_EQ(cmd(c, "/agent switch sub_7"), "Agent not found: sub_7");
  EXPECT_EQ(cmd(c, "/agent ls"),
            "**Subagents:**\n\n"
            "- `sub_1` norvale/q7 [idle] 0 msgs, 0 tokens (no key) **(active)**\n"
            "- `sub_2` openai/gpt [idle] 0 msgs, 0 tokens (key set)\n"
            "- `sub_3` groq/llama [idle] 0 msgs, 0 tokens (key set)");
  // Killing the active one hands over to the earliest spawned that remains.
  EXPECT_EQ(cmd(c, "/agent kill sub_1"), "Agent killed: sub_1");
  EXPECT_EQ(cmd(c, "/agent kill sub_1"), "Agent not found: sub_1");
  EXPECT_EQ(cmd(c, "/agent LIST"),
            "**Subagents:**\n\n"
            "- `sub_2` openai/gpt [idle] 0 msgs, 0 tokens (key set) **(active)**\n"
            "- `sub_3` groq/llama [idle] 0 msgs, 0 tokens (key set)");
  EXPECT_EQ(cmd(c, "/agent spawn norvale q7-flash"),
            "Subagent spawned: **norvale/q7** (id: sub_4)\nProvider: norvale, Model: q7-flash\n\n"
            "Use `/agent run <prompt>` to send a message.");

  const std::string help =
      "**Subagent commands:**\n\n"
      "`/agent spawn <provider> <model> [api_key]` \u2014 Create subagent\n"
      "`/agent list` \u2014 List all subagents\n"
      "`/agent switch <id>` \u2014 Switch active subagent\n"
      "`/agent kill <id>` \u2014 Remove subagent\n"
      "`/agent run <prompt>` \u2014 Send prompt to active subagent\n"
      "`/agent parallel <prompt>` \u2014 Run on ALL subagents simultaneously\n\n"
      "**Providers:** norvale, anthropic, openai, groq, local\n\n"
      "**Examples:**\n"
      "`/agent spawn anthropic opus sk-ant-...`\n"
      "`/agent spawn norvale q7-pro`\n"
      "`/agent spawn openai 4o sk-...`\n"
      "`/agent run Write a Python function to sort a list`\n"
      "`/agent parallel Compare different approaches to sort a list`";
  EXPECT_EQ(cmd(c, "/agent"), help);
  EXPECT_EQ(cmd(c, "/agent status"), help);
  EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(AgentCommandTest, RunStreamsTheActiveSubagentsAnswerAndKeepsTheKeyHidden) {
  const std::string key = "sk-ant-secret with blanks";
  LogCapture log;
  WsClient c(server_.port());
  EXPECT_EQ(cmd(c, "/agent run hello"), "No active subagent. Use `/agent spawn` first.");
  cmd(c, "/agent spawn anthropic opus " + key);
  EXPECT_EQ(cmd(c, "/agent run"), "Usage: /agent run <prompt>");

  provider_.add_step({{"body",
                       {{"content", json::parse(R"([{"type":"text","text":"Sorted."}])")},
                        {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}}});
  std::vector<std::string> streamed;
  for (const json& m : stream(c, "/agent run Sort this list")) streamed.push_back(dump_ascii(m));
  EXPECT_EQ(streamed, (std::vector<std::string>{
                          R"({"type":"status","status":"thinking"})",
                          R"({"type":"content_delta","content":"*[anthropic/claude] processing...*\n\n"})",
                          R"({"type":"content_delta","content":"Sorted."})",
                          R"({"type":"content_delta","content":"\n\n*[anthropic/claude] 7 tokens*"})",
                          DONE_BARE}));
  const auto request = provider_.requests().back();
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), key);  // the whole key, blanks included
  EXPECT_EQ(last_prompt_sent(), "Sort this list");

  // A failing provider is streamed like an answer and leaves the subagent in error.
  provider_.add_step({{"status", 500}, {"raw", "boom"}});
  const std::vector<json> failed = stream(c, "/agent run again");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[2]["content"], "Error: the answer is not JSON (HTTP 500): boom");
  EXPECT_EQ(failed[3]["content"], "\n\n*[anthropic/claude] 0 tokens*");
  EXPECT_EQ(cmd(c, "/agent list"),
            "**Subagents:**\n\n- `sub_1` anthropic/claude [error] 3 msgs, 19 tokens (key set) **(active)**");

  // The session's own conversation never saw any of it.
  c.send(json{{"type", "message"}, {"content", "/tokens"}});
  EXPECT_EQ(c.recv_type("command_result")["message"],
            "Mensagens: 0\nArquivos no contexto: 0\nCaracteres no historico: 0\nTokens estimados: ~0");
  for (const std::string& m : seen_) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
  EXPECT_EQ(log.count("SubAgent spawned: sub_1 (anthropic/claude-opus-4-20250514)"), 1);
}

TEST_F(AgentCommandTest, RunPutsProjectTextFromTheHybridRetrievalFirst) {
  TempProject p({{"docs/notes.md", "Notes about quokka habitats and their food.\n"},
                 {"src/alpha.py", "def alpha():\n    return 'zebra crossing'\n"}});
  WsClient c(server_.port());
  browse(c, p.root());
  cmd(c, "/agent spawn norvale q7-flash");

  provider_.add_step(text_step("plain"));
  stream(c, "/agent run where do quokka live?");
  EXPECT_EQ(last_prompt_sent(), "where do quokka live?");

  c.send(json{{"type", "message"}, {"content", "/rag"}});
  EXPECT_EQ(c.recv_type("done")["type"], "done");
  provider_.add_step(text_step("with context"));
  stream(c, "/agent run where do quokka live?");
  const std::string sent = last_prompt_sent();
  EXPECT_EQ(sent.rfind("Context from project:\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("quokka habitats"), std::string::npos) << sent;
  const std::string tail = "\n\n---\n\nwhere do quokka live?";
  ASSERT_GT(sent.size(), tail.size());
  EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);

  // /agent parallel sends the prompt alone.
  provider_.add_step(text_step("parallel answer"));
  stream(c, "/agent parallel where do quokka live?");
  EXPECT_EQ(last_prompt_sent(), "where do quokka live?");
}

TEST_F(AgentCommandTest, ParallelStreamsOneSectionPerSubagentInSpawnOrder) {
  WsClient c(server_.port());
  EXPECT_EQ(cmd(c, "/agent parallel"), "Usage: /agent parallel <prompt>");
  EXPECT_EQ(cmd(c, "/agent parallel compare"), "No subagents. Use `/agent spawn` first.");

  // The first subagent's answer is held until all three requests are under way.
  provider_.add_step({{"match", R"("model":"gpt-4o")"},
                      {"wait_for", "all-arrived"},
                      {"content", "gpt view"},
                      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 9}, {"total_tokens", 14}}}});
  provider_.add_step({{"match", R"("model":"q7-pro")"},
                      {"content", ""},
                      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 0}, {"total_tokens", 5}}}});
  provider_.add_step({{"match", R"("model":"auto")"}, {"status", 503}, {"raw", "overloaded"}});
  cmd(c, "/agent spawn openai 4o sk-o");
  cmd(c, "/agent spawn norvale q7-pro");
  cmd(c, "/agent spawn local auto sk-l");

  c.send(json{{"type", "message"}, {"content", "/agent parallel Compare sorts"}});
  EXPECT_EQ(dump_ascii(next(c)), R"({"type":"status","status":"thinking"})");
  EXPECT_EQ(dump_ascii(next(c)), R"({"type":"content_delta","content":"*Running on 3 subagents in parallel...*\n\n"})");
  const bool together = provider_.wait_for_requests(3, 30s);
  provider_.open_gate("all-arrived");
  EXPECT_TRUE(together);

  EXPECT_EQ(texts_until_done(c), "### openai/gpt\n\ngpt view\n\n*(9 tokens)*\n\n---\n\n"
                                  "### norvale/q7\n\nError\n\n*(0 tokens)*\n\n---\n\n"
                                  "### local/auto\n\nError: the answer is not JSON (HTTP 503): overloaded\n\n"
                                  "*(0 tokens)*\n\n---\n\n");
  for (const auto& r : provider_.requests()) {
    EXPECT_EQ(r.body_json["messages"], json::parse(R"([{"role":"user","content":"Compare sorts"}])"));
  }
  EXPECT_EQ(cmd(c, "/agent list"),
            "**Subagents:**\n\n"
            "- `sub_1` openai/gpt [idle] 2 msgs, 14 tokens (key set)\n"
            "- `sub_2` norvale/q7 [idle] 2 msgs, 5 tokens (no key)\n"
            "- `sub_3` local/auto [error] 1 msgs, 0 tokens (key set) **(active)**");
}

TEST_F(AgentCommandTest, RunForwardsTheTextAsItArrivesAndABrokenStreamAsAFailure) {
  WsClient c(server_.port());
  cmd(c, "/agent spawn anthropic opus sk-ant-1");
  // The stream stops before its second piece of text until the gate opens.
  provider_.add_step({{"events", messages_stream({"Merge sort ", "splits, ", "then merges."}, 20, 6)},
                      {"pause_after", 4},
                      {"pause_gate", "rest"}});
  c.send(json{{"type", "message"}, {"content", "/agent run explain merge sort"}});
  EXPECT_EQ(dump_ascii(next(c)), R"({"type":"status","status":"thinking"})");
  EXPECT_EQ(next(c)["content"], "*[anthropic/claude] processing...*\n\n");
  EXPECT_EQ(dump_ascii(next(c)), R"({"type":"content_delta","content":"Merge sort "})");  // before the end
  provider_.open_gate("rest");
  EXPECT_EQ(texts_until_done(c), "splits, then merges.\n\n*[anthropic/claude] 6 tokens*");
  EXPECT_EQ(provider_.requests().back().body_json["stream"], true);

  // A stream that ends without message_stop: its text, then the failure after an empty line.
  provider_.add_step({{"events", messages_stream({"Half an "}, 20, 6, false)}});
  const std::vector<json> cut = stream(c, "/agent run again");
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut[2]["content"], "Half an ");
  EXPECT_EQ(cut[3]["content"], "\n\nError: the answer broke off before its end (HTTP 200)");
  EXPECT_EQ(cut[4]["content"], "\n\n*[anthropic/claude] 0 tokens*");
  EXPECT_EQ(dump_ascii(cut[5]), DONE_BARE);
  EXPECT_EQ(cmd(c, "/agent list"),
            "**Subagents:**\n\n- `sub_1` anthropic/claude [error] 3 msgs, 26 tokens (key set) **(active)**");
}

TEST_F(AgentCommandTest, ParallelKeepsItsOrderWhileALaterSubagentFinishesFirst) {
  WsClient c(server_.port());
  cmd(c, "/agent spawn openai 4o sk-o");
  cmd(c, "/agent spawn anthropic sonnet sk-a");
  // sub_1 stops after its first piece of text until the gate opens; sub_2 answers whole meanwhile.
  provider_.add_step({{"match", R"("model":"gpt-4o")"},
                      {"content", "first view, slowly"},
                      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 5}, {"total_tokens", 8}}},
                      {"piece_chars", 6},
                      {"pause_after", 2},
                      {"pause_gate", "first-rest"}});
  provider_.add_step({{"match", R"("model":"claude-sonnet-4-20250514")"},
                      {"events", messages_stream({"second ", "view"}, 5, 2)}});

  c.send(json{{"type", "message"}, {"content", "/agent parallel Compare"}});
  EXPECT_EQ(next(c)["status"], "thinking");
  EXPECT_EQ(next(c)["content"], "*Running on 2 subagents in parallel...*\n\n");
  EXPECT_EQ(next(c)["content"], "### openai/gpt\n\n");
  EXPECT_EQ(next(c)["content"], "first ");  // before sub_1's end
  ASSERT_TRUE(provider_.wait_for_requests(2, 30s));
  provider_.open_gate("first-rest");
  EXPECT_EQ(texts_until_done(c),
            "view, slowly\n\n*(5 tokens)*\n\n---\n\n"
            "### anthropic/claude\n\nsecond view\n\n*(2 tokens)*\n\n---\n\n");
}

TEST_F(AgentCommandTest, CancelAndDisconnectEndAStreamAtOnce) {
  provider_.add_step({{"content", "never ends"}, {"piece_chars", 6}, {"pause_after", 2}, {"pause_gate", "never"}});
  {
    WsClient c(server_.port());
    cmd(c, "/agent spawn openai gpt-4o sk-o");
    c.send(json{{"type", "message"}, {"content", "/agent run go"}});
    EXPECT_EQ(next(c)["status"], "thinking");
    EXPECT_EQ(next(c)["content"], "*[openai/gpt] processing...*\n\n");
    EXPECT_EQ(next(c)["content"], "never ");
    c.send(json{{"type", "cancel"}});
    EXPECT_EQ(dump_ascii(next(c)), R"({"type":"status","status":"cancelled"})");
    for (int i = 0; i < 1000 && provider_.abandoned_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(provider_.abandoned_requests(), 1u);  // the transfer was let go of
    EXPECT_EQ(cmd(c, "/agent list"),
              "**Subagents:**\n\n- `sub_1` openai/gpt [idle] 0 msgs, 0 tokens (key set) **(active)**");

    // A client that goes away mid-stream stops it too.
    provider_.add_step({{"content", "never ends"}, {"piece_chars", 6}, {"pause_after", 2}, {"pause_gate", "never"}});
    c.send(json{{"type", "message"}, {"content", "/agent run go again"}});
    EXPECT_EQ(next(c)["status"], "thinking");
    EXPECT_EQ(next(c)["content"], "*[openai/gpt] processing...*\n\n");
    EXPECT_EQ(next(c)["content"], "never ");
    c.drop();
  }
  for (int i = 0; i < 1000 && provider_.abandoned_requests() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(provider_.abandoned_requests(), 2u);
}

TEST_F(AgentCommandTest, CancelStopsARunAndTakesThePromptBack) {
  WsClient c(server_.port());
  cmd(c, "/agent spawn openai gpt-4o sk-o");
  provider_.add_step({{"wait_for", "never"}, {"content", "too late"}});
  c.send(json{{"type", "message"}, {"content", "/agent run take your time"}});
  EXPECT_EQ(next(c)["status"], "thinking");
  EXPECT_EQ(next(c)["content"], "*[openai/gpt] processing...*\n\n");
  ASSERT_TRUE(provider_.wait_for_requests(1, 30s));
  c.send(json{{"type", "cancel"}});
  EXPECT_EQ(dump_ascii(next(c)), R"({"type":"status","status":"cancelled"})");
  EXPECT_EQ(cmd(c, "/agent list"),
            "**Subagents:**\n\n- `sub_1` openai/gpt [idle] 0 msgs, 0 tokens (key set) **(active)**");
}

}  // namespace
}  // namespace tavio::testing
