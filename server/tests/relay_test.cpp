// The relay's pieces: renaming the model, relaying an event stream read in any pieces, and a
// whole answer turned into an event stream.
#include "relay.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tavio::service {
namespace {

// The data of each event of an event stream as the client reads it.
std::vector<std::string> events_of(std::string_view stream) {
  chat::EventStreamReader reader;
  std::vector<std::string> events;
  reader.feed(stream, events);
  reader.finish(events);
  return events;
}

TEST(Relay, WithModelRenamesOnlyATopLevelModel) {
  struct Case {
    const char* what;
    std::string text;
    std::string model;
    std::string expected;  // empty: the text comes back as it was
  };
  const Case cases[] = {
      {"a chunk", R"({"id":"c1","model":"up-pro","choices":[{"index":0,"delta":{"content":"hi"}}]})", "q7-pro",
       R"({"id":"c1","model":"q7-pro","choices":[{"index":0,"delta":{"content":"hi"}}]})"},
      {"spaces and escapes", "{ \"model\" : \"up\", \"x\": \"ol\\u00e1\" }\n", "q7-flash", R"({"model":"q7-flash","x":"ol\u00e1"})"},
      {"a model that is no string", R"({"model":null,"n":1})", "auto", R"({"model":"auto","n":1})"},
      {"already the asked name", R"({ "model": "q7-pro" })", "q7-pro", ""},
      {"no model member", R"({"error":{"message":"boom","model":"up"}})", "q7-pro", ""},
      {"a model only inside", R"({"choices":[{"model":"up"}]})", "q7-pro", ""},
      {"the end of a stream", "[DONE]", "q7-pro", ""},
      {"an array", R"([{"model":"up"}])", "q7-pro", ""},
      {"not JSON", R"({"model":"up",)", "q7-pro", ""},
      {"nothing asked", R"({"model":"up"})", "", ""},
  };
  for (const auto& c : cases) {
    const std::string out = with_model(c.text, c.model);
    EXPECT_EQ(out, c.expected.empty() ? c.text : c.expected) << c.what;
  }
}

TEST(Relay, SseEventWritesEachLineOfDataOnItsOwn) {
  EXPECT_EQ(sse_event(R"({"a":1})"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(sse_event("[DONE]"), "data: [DONE]\n\n");
  EXPECT_EQ(sse_event("one\ntwo"), "data: one\ndata: two\n\n");
  EXPECT_EQ(sse_event(""), "data: \n\n");
}

// An upstream stream in the forms servers send (CR LF, comments and other fields, "data:"
// without its space, an event over two data lines), with events after [DONE]; cut at every
// place, fed byte by byte and fed whole, it is relayed as the same client bytes.
TEST(Relay, EventStreamIsRelayedTheSameHoweverItIsCut) {
  const std::string upstream =
      ": keep-alive\r\n"
      "event: message\r\nid: 1\r\n"
      "data: {\"model\":\"up\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
      "data:{\"model\":\"up\",\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: {\"model\":\"up\",\n"
      "data: \"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\r"
      "data: {\"error\":{\"message\":\"late\"}}\n\n"
      "data: [DONE]\n\n"
      "data: {\"model\":\"up\",\"after\":true}\n\n";
  const std::string expected =
      "data: {\"model\":\"q7-pro\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"model\":\"q7-pro\",\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: {\"model\":\"q7-pro\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"error\":{\"message\":\"late\"}}\n\n"
      "data: [DONE]\n\n";

  auto relay_in = [&](const std::vector<std::string_view>& pieces) {
    EventRelay relay("q7-pro");
    std::string out;
    for (auto piece : pieces) out += relay.feed(piece);
    out += relay.finish();
    EXPECT_TRUE(relay.done());
    EXPECT_EQ(relay.events(), 5u);
    return out;
  };
  const std::string_view all = upstream;
  EXPECT_EQ(relay_in({all}), expected);
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(relay_in({all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(relay_in(bytes), expected);
}

// Each piece gives the client exactly the events it completes, at once; a stream that ends
// without [DONE] is not made whole, and its last event counts even without its blank line.
TEST(Relay, EventsLeaveAsSoonAsTheyAreWholeAndAStreamMayEndWithoutDone) {
  EventRelay relay("auto");
  EXPECT_EQ(relay.feed("data: {\"model\":\"up\",\"n\":1}\n"), "");
  EXPECT_EQ(relay.feed("\ndata: {\"n\":2}"), "data: {\"model\":\"auto\",\"n\":1}\n\n");
  EXPECT_EQ(relay.feed("\n"), "");
  EXPECT_FALSE(relay.done());
  EXPECT_EQ(relay.finish(), "data: {\"n\":2}\n\n");
  EXPECT_FALSE(relay.done());
  EXPECT_EQ(relay.events(), 2u);
}

TEST(Relay, AWholeAnswerBecomesAStream) {
  const json text_answer = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 7},
      {"model", "up-pro"},
      {"choices", json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", "Ol\u00e1, mundo"}, {"reasoning_content", "hmm"}}},
                                {"finish_reason", "length"}}})},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
  const auto with_usage = completion_as_events(dump_ascii(text_answer), "q7-pro", true);
  ASSERT_TRUE(with_usage.has_value());
  const auto events = events_of(*with_usage);
  ASSERT_EQ(events.size(), 4u) << *with_usage;
  const json first = json::parse(events[0]);
  const json second = json::parse(events[1]);
  const json usage = json::parse(events[2]);
  for (const json* chunk : {&first, &second, &usage}) {
    EXPECT_EQ((*chunk)["id"], "chatcmpl-1");
    EXPECT_EQ((*chunk)["object"], "chat.completion.chunk");
    EXPECT_EQ((*chunk)["created"], 7);
    EXPECT_EQ((*chunk)["model"], "q7-pro");
  }
  EXPECT_EQ(first["choices"], json::parse(R"([{"index":0,"delta":{"role":"assistant","content":"Ol\u00e1, mundo",)"
                                          R"("reasoning_content":"hmm"},"finish_reason":null}])"));
  EXPECT_EQ(second["choices"], json::parse(R"([{"index":0,"delta":{},"finish_reason":"length"}])"));
  EXPECT_EQ(usage["choices"], json::array());
  EXPECT_EQ(usage["usage"], text_answer["usage"]);
  EXPECT_EQ(events[3], "[DONE]");

  // Without include_usage (or without usage in the answer) there is no usage chunk.
  const auto without_usage = completion_as_events(dump_ascii(text_answer), "q7-pro", false);
  ASSERT_TRUE(without_usage.has_value());
  EXPECT_EQ(events_of(*without_usage).size(), 3u);
  json no_usage = text_answer;
  no_usage.erase("usage");
  EXPECT_EQ(events_of(*completion_as_events(dump_ascii(no_usage), "q7-pro", true)).size(), 3u);
}

// Tool calls get the index a streamed delta carries, and arguments sent as an object become text.
TEST(Relay, AWholeAnswersToolCallsAreIndexed) {
  const json answer = {
      {"model", "up"},
      {"choices",
       json::array({{{"message",
                      {{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls", json::array({{{"id", "call_a"}, {"type", "function"},
                                                    {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}},
                                                   {{"id", "call_b"}, {"type", "function"},
                                                    {"function", {{"name", "list"}, {"arguments", {{"depth", 2}}}}}}})}}},
                     {"finish_reason", "tool_calls"}}})}};
  const auto stream = completion_as_events(dump_ascii(answer), "", false);
  ASSERT_TRUE(stream.has_value());
  const auto events = events_of(*stream);
  ASSERT_EQ(events.size(), 3u);
  const json first = json::parse(events[0]);
  EXPECT_EQ(first["model"], "up") << "no asked model: the upstream's stays";
  EXPECT_EQ(first["choices"][0]["index"], 0) << "a choice without index gets its position";
  const json delta = first["choices"][0]["delta"];
  EXPECT_EQ(delta["role"], "assistant");
  EXPECT_TRUE(delta["content"].is_null());
  EXPECT_EQ(delta["tool_calls"], json::parse(R"([
      {"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},
      {"index":1,"id":"call_b","type":"function","function":{"name":"list","arguments":"{\"depth\":2}"}}])"));
  EXPECT_EQ(json::parse(events[1])["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(events[2], "[DONE]");
}

TEST(Relay, OnlyChatCompletionsBecomeStreams) {
  for (const char* answer : {"", "not json", "[]", R"({"error":{"message":"quota"}})", R"({"choices":[]})",
                             R"({"choices":[{"text":"legacy completion"}]})", R"({"choices":[{"message":"text"}]})",
                             R"({"choices":{"message":{}}})"}) {
    EXPECT_FALSE(completion_as_events(answer, "q7-pro", true).has_value()) << answer;
  }
}

// How a streamed request's answer is read as it arrives: its form, decided by its status, its type
// and its first bytes that are not blank, and what the client is given of it.
TEST(Relay, AStreamedAnswerIsRelayedOrKeptWholeByItsHeadAndFirstBytes) {
  using Form = StreamedAnswer::Form;
  const std::string event = "data: {\"model\":\"up\",\"n\":1}\n\n";
  const std::string relayed = "data: {\"model\":\"auto\",\"n\":1}\n\n";
  struct Case {
    const char* what;
    int status;
    const char* type;
    std::vector<std::string> pieces;
    bool ok;
    Form form;
    std::string out;  // relayed bytes, or the whole body
  };
  const std::vector<Case> cases{
      {"event stream", 200, "text/event-stream", {event}, true, Form::events, relayed},
      {"events with no type, after blank lines", 200, "", {"\n", "\r\n", event}, true, Form::events, relayed},
      {"JSON body with no type", 200, "", {" ", "{\"choices\":[]}"}, true, Form::whole, " {\"choices\":[]}"},
      {"JSON type", 200, "Application/JSON", {event}, true, Form::whole, event},
      {"error status", 503, "text/event-stream", {event}, true, Form::whole, event},
      {"empty event stream", 200, "text/event-stream", {}, true, Form::events, ""},
      {"empty, broken off", 200, "text/event-stream", {}, false, Form::whole, ""},
      {"empty, typed both JSON and events", 200, "application/json; x=event-stream", {""}, true, Form::whole, ""},
      {"blank only, no type", 200, "", {"\n\n"}, true, Form::whole, "\n\n"},
      {"broken off mid event", 200, "text/event-stream", {event, "data: {\"n\""}, false, Form::events, relayed},
  };
  for (const Case& c : cases) {
    StreamedAnswer answer("auto");
    std::string out;
    for (const std::string& piece : c.pieces) {
      answer.take(c.status, c.type, piece);
      out += answer.take_pending();
    }
    answer.end(c.ok, c.status, c.type);
    EXPECT_EQ(answer.form(), c.form) << c.what;
    out += answer.take_pending();
    EXPECT_EQ(c.form == Form::whole ? answer.take_whole() : out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace tavio::service
