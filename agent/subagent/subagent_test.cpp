// The provider table, the manager's bookkeeping, the two request forms and the reading of
// their answers (whole, and the Messages form's stream), without a network.
#include "subagent/subagent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/settings.hpp"
#include "subagent/anthropic_stream.hpp"
#include "subagent/forms.hpp"
#include "subagent/providers.hpp"

namespace tavio::subagent {
namespace {

// The settings in force for one test, restored afterwards.
class SettingsScope : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = settings(); }
  void TearDown() override { settings() = saved_; }

 private:
  Settings saved_;
};

using ProvidersTest = SettingsScope;
using ManagerTest = SettingsScope;

std::vector<std::string> ids_of(const SubAgentManager& m) {
  std::vector<std::string> out;
  for (const SubAgentInfo& i : m.list_agents()) out.push_back(i.id);
  return out;
}

TEST(Providers, TableOrderAndForms) {
  EXPECT_EQ(provider_ids_text(), "norvale, anthropic, openai, groq, local");
  for (const Provider& p : providers()) {
    EXPECT_EQ(request_form(p.id) == RequestForm::Messages, p.id == "anthropic") << p.id;
  }
  EXPECT_EQ(find_provider("Anthropic"), nullptr);  // ids compare exactly
  EXPECT_EQ(request_form("nope"), RequestForm::OpenAI);
}

TEST(Providers, SpawnResolvesAliasesAndNames) {
  struct Case {
    const char* provider;
    const char* model;
    const char* expected_model;
    const char* expected_name;
  };
  const Case cases[] = {
      {"anthropic", "opus", "claude-opus-4-20250514", "anthropic/claude"},
      {"anthropic", "sonnet", "claude-sonnet-4-20250514", "anthropic/claude"},
      {"anthropic", "haiku", "claude-haiku-4-5-20251001", "anthropic/claude"},
      {"anthropic", "Opus", "Opus", "anthropic/Opus"},  // alias words compare exactly
      {"openai", "gpt-4o-mini", "gpt-4o-mini", "openai/gpt"},
      {"openai", "codex", "gpt-4o", "openai/gpt"},
      {"openai", "4o", "gpt-4o", "openai/gpt"},
      {"openai", "opus", "opus", "openai/opus"},  // another provider's alias is just a model id
      {"groq", "gpt-oss", "openai/gpt-oss-20b", "groq/gpt"},
      {"groq", "scout", "llama-4-scout-17b-16e-instruct", "groq/llama"},
      {"norvale", "q7-pro", "q7-pro", "norvale/q7"},
      {"local", "auto", "auto", "local/auto"},
      {"local", "org/team/big-model", "org/team/big-model", "local/big"},
      {"local", "-x", "-x", "local/"},
  };
  SubAgentManager m;
  for (const Case& c : cases) {
    const auto agent = m.spawn(c.provider, c.model, "k");
    EXPECT_EQ(agent->model(), c.expected_model) << c.provider << " " << c.model;
    EXPECT_EQ(agent->name(), c.expected_name) << c.provider << " " << c.model;
    EXPECT_EQ(agent->provider(), c.provider);
  }
  EXPECT_EQ(m.spawn("openai", "gpt-4o", "", "reviewer")->name(), "reviewer");
}

TEST(Providers, NorvaleBaseAddressComesFromTheChatAddress) {
  struct Case {
    const char* proxy_url;
    const char* expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8082/q7/v1/chat/completions", "http://127.0.0.1:8082/q7/v1"},
      {"https://gw.example/v1/chat/completions", "https://gw.example/v1"},
      {"https://gw.example/v1", "https://gw.example/v1"},  // no "/chat": as it is
      {"http://chat.example/api/chat", "http://chat.example/api"},
      {"http://h/chat/v2/chat/completions", "http://h/chat/v2"},  // the last "/chat" counts
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(norvale_base_url(c.proxy_url), c.expected) << c.proxy_url;
}

TEST_F(ProvidersTest, BaseAddressesAndTheirOverrides) {
  settings().proxy_url = "http://10.0.0.5:9000/q7/v1/chat/completions";
  settings().provider_urls.clear();
  EXPECT_EQ(provider_base_url("norvale"), "http://10.0.0.5:9000/q7/v1");
  EXPECT_EQ(provider_base_url("anthropic"), "https://api.anthropic.com/v1");
  EXPECT_EQ(provider_base_url("openai"), "https://api.openai.com/v1");
  EXPECT_EQ(provider_base_url("groq"), "https://api.groq.com/openai/v1");
  EXPECT_EQ(provider_base_url("local"), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(provider_base_url("mistral"), "");

  settings().provider_urls = {{"norvale", "http://gw/q7"}, {"groq", "http://gw/groq"}};
  EXPECT_EQ(provider_base_url("norvale"), "http://gw/q7");
  EXPECT_EQ(provider_base_url("groq"), "http://gw/groq");
  EXPECT_EQ(provider_base_url("openai"), "https://api.openai.com/v1");

  SubAgentManager m;
  EXPECT_EQ(m.spawn("groq", "scout", "k")->base_url(), "http://gw/groq");
  EXPECT_EQ(m.spawn("mistral", "large", "k")->base_url(), "");
}

TEST(Providers, OverridesAreReadFromTheEnvironment) {
  const char* names[] = {"TAVIO_PROVIDER_URL_NORVALE", "TAVIO_PROVIDER_URL_ANTHROPIC", "TAVIO_PROVIDER_URL_OPENAI",
                         "TAVIO_PROVIDER_URL_GROQ", "TAVIO_PROVIDER_URL_LOCAL"};
  for (const char* n : names) unsetenv(n);
  setenv("TAVIO_PROVIDER_URL_ANTHROPIC", " https://gw.example/anthropic/v1/ ", 1);
  setenv("TAVIO_PROVIDER_URL_LOCAL", "http://127.0.0.1:9999/v1", 1);
  setenv("TAVIO_PROVIDER_URL_GROQ", "", 1);  // empty: unset
  Settings s;
  EXPECT_EQ(load_settings_from_env(s), std::nullopt);
  for (const char* n : names) unsetenv(n);
  const std::map<std::string, std::string> expected = {{"anthropic", "https://gw.example/anthropic/v1"},
                                                        {"local", "http://127.0.0.1:9999/v1"}};
  EXPECT_EQ(s.provider_urls, expected);
}

TEST_F(ManagerTest, IdsGrowAndKillAndSwitchMoveTheActiveOne) {
  SubAgentManager m;
  EXPECT_EQ(m.get_active(), nullptr);
  const auto a = m.spawn("openai", "gpt-4o", "k1");
  const auto b = m.spawn("openai", "gpt-4o", "k2");
  EXPECT_EQ(a->id(), "sub_1");
  EXPECT_EQ(b->id(), "sub_2");
  EXPECT_EQ(a->name(), b->name());
  EXPECT_EQ(m.get_active(), b);  // the newest is active

  EXPECT_TRUE(m.kill("sub_2"));
  EXPECT_EQ(m.spawn("norvale", "q7-flash")->id(), "sub_3");  // ids are never reused
  EXPECT_EQ(ids_of(m), (std::vector<std::string>{"sub_1", "sub_3"}));
  EXPECT_FALSE(m.kill("sub_2"));
  EXPECT_EQ(m.get("sub_2"), nullptr);

  // switch: a held id becomes active; an unknown one changes nothing.
  EXPECT_EQ(m.switch_to("sub_1"), a);
  EXPECT_EQ(m.switch_to("sub_9"), nullptr);
  EXPECT_EQ(m.active_id(), "sub_1");

  // Killing an inactive one leaves the active one.
  m.spawn("local", "auto", "k");  // sub_4, active
  EXPECT_TRUE(m.kill("sub_3"));
  EXPECT_EQ(m.active_id(), "sub_4");
  // Killing the active one of several makes the earliest spawned remaining one active.
  m.spawn("groq", "scout", "k");  // sub_5, active
  m.switch_to("sub_4");
  EXPECT_TRUE(m.kill("sub_4"));
  EXPECT_EQ(m.active_id(), "sub_1");
  EXPECT_TRUE(m.kill("sub_1"));
  EXPECT_EQ(m.active_id(), "sub_5");
  // Killing the last leaves none active.
  EXPECT_TRUE(m.kill("sub_5"));
  EXPECT_EQ(m.get_active(), nullptr);
  EXPECT_FALSE(m.active_id().has_value());
  EXPECT_EQ(m.size(), 0u);
}

TEST_F(ManagerTest, ListShowsInfoInSpawnOrderWithoutKeys) {
  SubAgentManager m;
  m.spawn("anthropic", "opus", "sk-ant-secret");
  m.spawn("norvale", "q7-pro");
  m.switch_to("sub_1");
  const auto list = m.list_agents();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "sub_1");
  EXPECT_EQ(list[0].name, "anthropic/claude");
  EXPECT_EQ(list[0].provider, "anthropic");
  EXPECT_EQ(list[0].model, "claude-opus-4-20250514");
  EXPECT_EQ(list[0].status, "idle");
  EXPECT_EQ(list[0].messages, 0u);
  EXPECT_EQ(list[0].total_tokens, 0);
  EXPECT_TRUE(list[0].has_key);
  EXPECT_TRUE(list[0].active);
  EXPECT_FALSE(list[1].has_key);
  EXPECT_FALSE(list[1].active);
}

TEST_F(ManagerTest, TheAgentsOwnServiceTakesTheAgentsKeyWhenNoneWasGiven) {
  settings().proxy_api_key = "proxy-key";
  SubAgentManager m;
  const auto own = m.spawn("norvale", "q7-pro");
  const auto given = m.spawn("norvale", "q7-pro", "user-key");
  const auto outside = m.spawn("openai", "4o");
  EXPECT_EQ(own->target().api_key, "proxy-key");
  EXPECT_FALSE(own->info().has_key);  // the user gave none
  EXPECT_EQ(given->target().api_key, "user-key");
  EXPECT_EQ(outside->target().api_key, "");
}

// ---- request forms ----

const std::vector<ChatEntry> kConversation = {{"system", "Be brief."},
                                              {"user", "hi"},
                                              {"assistant", "hello"},
                                              {"tool", "result"},
                                              {"system", "Answer in English."},
                                              {"user", "why"}};

RequestTarget target_of(RequestForm form, std::string key) {
  RequestTarget t;
  t.base_url = "http://provider.test/v1";
  t.api_key = std::move(key);
  t.model = "m-1";
  t.form = form;
  return t;
}

TEST(Forms, OpenAIRequest) {
  const std::vector<ChatEntry> messages = {{"system", "Be brief."}, {"user", "hi \xc3\xa9"}};
  http::HttpRequest with_key = build_request(target_of(RequestForm::OpenAI, "sk-abc"), messages);
  EXPECT_EQ(with_key.method, "POST");
  EXPECT_EQ(with_key.url, "http://provider.test/v1/chat/completions");
  // A stream may last as long as it keeps coming; the time-out bounds its silences.
  EXPECT_EQ(with_key.timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(with_key.idle_timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(with_key.headers, (http::Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-abc"}}));
  EXPECT_EQ(with_key.body,
            R"({"model":"m-1","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi \u00e9"}],)"
            R"("max_tokens":4096,"temperature":0.3,"stream":true,"stream_options":{"include_usage":true}})");

  RequestTarget other = target_of(RequestForm::OpenAI, "");
  other.max_tokens = 100;
  other.temperature = 0.9;
  http::HttpRequest without_key = build_request(other, kConversation);
  EXPECT_EQ(without_key.headers, (http::Headers{{"Content-Type", "application/json"}}));
  // Every entry goes as it is, in order, roles included.
  const json body = json::parse(without_key.body);
  ASSERT_EQ(body["messages"].size(), kConversation.size());
  EXPECT_EQ(body["messages"][3], (json{{"role", "tool"}, {"content", "result"}}));
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(body["temperature"], 0.9);
}

TEST(Forms, MessagesRequest) {
  http::HttpRequest r = build_request(target_of(RequestForm::Messages, ""), kConversation);
  EXPECT_EQ(r.url, "http://provider.test/v1/messages");
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(r.idle_timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(r.headers, (http::Headers{{"x-api-key", ""},
                                      {"anthropic-version", "2023-06-01"},
                                      {"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body,
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},)"
            R"({"role":"user","content":"result"},{"role":"user","content":"why"}],"max_tokens":4096,)"
            R"("temperature":0.3,"stream":true,"system":"Be brief.\n\nAnswer in English."})");

  const std::vector<ChatEntry> no_system = {{"user", "hi"}};
  const json body = json::parse(build_request(target_of(RequestForm::Messages, "sk-ant-1"), no_system).body);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_EQ(build_request(target_of(RequestForm::Messages, "sk-ant-1"), no_system).headers.front(),
            (std::pair<std::string, std::string>{"x-api-key", "sk-ant-1"}));
}

TEST(Forms, AnswersOfBothForms) {
  struct Case {
    const char* what;
    RequestForm form;
    long status;
    const char* body;
    bool failure;
    const char* content;  // or a part of the failure's reason
    long long prompt, completion, total;
    const char* model;
  };
  const RequestForm O = RequestForm::OpenAI, M = RequestForm::Messages;
  const Case cases[] = {
      {"openai answer", O, 200,
       R"({"model":"gpt-4o-2024","choices":[{"message":{"role":"assistant","content":"Hi!"}}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
       false, "Hi!", 12, 3, 15, "gpt-4o-2024"},
      {"openai without model or usage", O, 200, R"({"choices":[{"message":{"content":"x"}}]})", false, "x", 0, 0, 0,
       "asked"},
      {"openai content parts", O, 200,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}}]})",
       false, "ab", 0, 0, 0, "asked"},
      {"openai null members", O, 200, R"({"choices":[{"message":{"content":null}}],"usage":null,"model":null})", false,
       "", 0, 0, 0, "asked"},
      {"openai odd types", O, 200,
       R"({"choices":[{"message":{"content":42}}],"usage":{"prompt_tokens":"7","completion_tokens":2.9,"total_tokens":true}})",
       false, "", 0, 2, 0, "asked"},
      {"openai counts out of range", O, 200,
       R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":2e67,"completion_tokens":-4,)"
       R"("total_tokens":18446744073709551615}})",
       false, "x", TOKEN_COUNT_MAX, 0, TOKEN_COUNT_MAX, "asked"},
      {"messages counts out of range", M, 200,
       R"({"content":[],"usage":{"input_tokens":-1e300,"output_tokens":9223372036854775807}})", false, "", 0,
       TOKEN_COUNT_MAX, TOKEN_COUNT_MAX, "asked"},
      {"openai choice without message", O, 200, R"({"choices":[{"index":0}]})", false, "", 0, 0, 0, "asked"},
      {"openai refused key", O, 401, R"({"error":{"message":"Invalid API key","type":"auth"}})", false, "", 0, 0, 0,
       "asked"},
      {"openai empty choices", O, 200, R"({"choices":[],"usage":{"total_tokens":5}})", true, "no choices", 0, 0, 0, ""},
      {"openai choices not a list", O, 200, R"({"choices":{"message":{}}})", true, "not a list", 0, 0, 0, ""},
      {"not JSON", O, 502, "<html>Bad gateway</html>", true, "not JSON (HTTP 502): <html>Bad gateway</html>", 0, 0, 0,
       ""},
      {"empty body", O, 200, "", true, "not JSON (HTTP 200)", 0, 0, 0, ""},
      {"JSON but not an object", M, 200, R"(["a"])", true, "not a JSON object", 0, 0, 0, ""},
      {"messages text, tool, text", M, 200,
       R"({"model":"claude-x","content":[{"type":"text","text":"Let me "},{"type":"tool_use","id":"t","name":"f","input":{}},)"
       R"({"type":"text","text":"answer."}],"usage":{"input_tokens":20,"output_tokens":5}})",
       false, "Let me answer.", 20, 5, 25, "claude-x"},
      {"messages content not a list", M, 200, R"({"content":"plain","usage":{"input_tokens":3}})", false, "", 3, 0, 3,
       "asked"},
      {"messages odd blocks", M, 200, R"({"content":[1,{"type":"text"},{"type":"text","text":7},{"text":"no type"}]})",
       false, "", 0, 0, 0, "asked"},
      {"messages refused key", M, 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", false, "", 0, 0, 0,
       "asked"},
  };
  for (const Case& c : cases) {
    const RequestOutcome out = read_answer(c.form, c.status, c.body, "asked");
    if (c.failure) {
      const auto* f = std::get_if<RequestFailure>(&out);
      ASSERT_NE(f, nullptr) << c.what;
      EXPECT_NE(f->reason.find(c.content), std::string::npos) << c.what << ": " << f->reason;
      continue;
    }
    const auto* r = std::get_if<SubAgentResult>(&out);
    ASSERT_NE(r, nullptr) << c.what << ": " << std::get<RequestFailure>(out).reason;
    EXPECT_EQ(r->content, c.content) << c.what;
    EXPECT_EQ(r->prompt_tokens, c.prompt) << c.what;
    EXPECT_EQ(r->completion_tokens, c.completion) << c.what;
    EXPECT_EQ(r->total_tokens, c.total) << c.what;
    EXPECT_EQ(r->model, c.model) << c.what;
  }
}

// ---- the Messages form's stream ----

std::string text_delta(const std::string& text) {
  return dump_ascii(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

const std::string MESSAGE_START =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[],"stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}}})";
const std::string MESSAGE_STOP = R"({"type":"message_stop"})";

TEST(AnthropicStream, PutsTheAnswerTogetherAsItComes) {
  struct Step {
    std::string data;
    const char* new_text;  // what take_text gives right after it
  };
  const Step steps[] = {
      {MESSAGE_START, ""},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", ""},
      {R"({"type":"ping"})", ""},
      {text_delta("Hel"), "Hel"},
      {text_delta("lo"), "lo"},
      {R"({"type":"content_block_stop","index":0})", ""},
      // A tool's input is not text.
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})", ""},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})", ""},
      {R"({"type":"content_block_stop","index":1})", ""},
      // A text block may open with text; kinds not known are passed over.
      {R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":" wor"}})", " wor"},
      {R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hmm"}})", ""},
      {R"({"type":"later_kind","delta":{"type":"text_delta","text":"no"}})", ""},
      {text_delta("ld \u00e9"), "ld \xc3\xa9"},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})", ""},
      {MESSAGE_STOP, ""},
      {text_delta("after the end"), ""},
      {R"({"type":"error","error":{"message":"after the end"}})", ""},
  };
  AnthropicStreamAssembler a;
  for (const Step& step : steps) {
    EXPECT_EQ(a.ended(), step.data.find("after the end") != std::string::npos) << step.data;
    a.event(step.data);
    EXPECT_EQ(a.take_text(), step.new_text) << step.data;
  }
  EXPECT_TRUE(a.ended());
  const RequestOutcome out = a.result(200, "", "asked");
  const auto* r = std::get_if<SubAgentResult>(&out);
  ASSERT_NE(r, nullptr) << std::get<RequestFailure>(out).reason;
  EXPECT_EQ(r->content, "Hello world \xc3\xa9");
  EXPECT_EQ(r->prompt_tokens, 25);
  EXPECT_EQ(r->completion_tokens, 9);
  EXPECT_EQ(r->total_tokens, 34);
  EXPECT_EQ(r->model, "claude-x");
}

TEST(AnthropicStream, EndsAndFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> events;
    const char* transport_error;
    const char* failure;  // a part of the reason; null for an answer
    const char* content;
    const char* model;
  };
  const Case cases[] = {
      {"error event", {MESSAGE_START, text_delta("part"), R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", MESSAGE_STOP},
       "", "the provider reported an error: Overloaded", "", ""},
      {"error event without a message", {R"({"type":"error","error":{"type":"api_error"}})"}, "",
       "the provider reported an error: api_error", "", ""},
      {"cut before message_stop", {MESSAGE_START, text_delta("part"), R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"},
       "", "the answer broke off before its end (HTTP 200)", "", ""},
      {"connection lost before message_stop", {MESSAGE_START, text_delta("part")}, "Timeout was reached",
       "the answer broke off: Timeout was reached", "", ""},
      {"nothing at all", {}, "", "the answer broke off before its end", "", ""},
      {"an event that is not JSON", {MESSAGE_START, "{not json", MESSAGE_STOP}, "",
       "an event of the answer is not a JSON object: {not json", "", ""},
      {"an event that is not an object", {"[1]"}, "", "not a JSON object", "", ""},
      {"message_stop alone", {MESSAGE_STOP}, "", nullptr, "", "asked"},
      {"the connection lost after message_stop", {MESSAGE_START, text_delta("whole"), MESSAGE_STOP}, "Connection reset",
       nullptr, "whole", "claude-x"},
  };
  for (const Case& c : cases) {
    AnthropicStreamAssembler a;
    for (const std::string& data : c.events) a.event(data);
    const RequestOutcome out = a.result(200, c.transport_error, "asked");
    if (c.failure != nullptr) {
      const auto* f = std::get_if<RequestFailure>(&out);
      ASSERT_NE(f, nullptr) << c.what;
      EXPECT_NE(f->reason.find(c.failure), std::string::npos) << c.what << ": " << f->reason;
      continue;
    }
    const auto* r = std::get_if<SubAgentResult>(&out);
    ASSERT_NE(r, nullptr) << c.what << ": " << std::get<RequestFailure>(out).reason;
    EXPECT_EQ(r->content, c.content) << c.what;
    EXPECT_EQ(r->model, c.model) << c.what;
  }
}

}  // namespace
}  // namespace tavio::subagent
