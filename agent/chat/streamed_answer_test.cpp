// Streamed answers: the event-stream splitter, the putting together of chunks, and whole
// streamed requests against the scripted service.
#include "chat/streamed_answer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chat/event_stream.hpp"
#include "testing/event_loop.hpp"
#include "testing/scripted_chat_server.hpp"

namespace tavio::chat {
namespace {

using testing::ScriptedChatServer;

// The events of `stream` when it arrives cut at `cuts` (positions, ascending).
std::vector<std::string> split_read(const std::string& stream, const std::vector<std::size_t>& cuts) {
  // One reader takes all the pieces, so whatever it holds of an unfinished line or event must
  // survive from one feed to the next.
  EventStreamReader reader;
  std::vector<std::string> events;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // The cuts must ascend, or `cut - from` would wrap around. Equal cuts are allowed and feed an
    // empty piece.
    reader.feed(std::string_view(stream).substr(from, cut - from), events);
    from = cut;
  }
  reader.feed(std::string_view(stream).substr(from), events);
  // Without this call the case whose last event lacks its blank line would lose "b".
  reader.finish(events);
  return events;
}

// Reads each stream whole, cut once at every position, byte by byte and cut at random places, and
// expects the same events each time. The single cuts include the one between the two bytes of a
// \r\n, which must not count as two line ends.
TEST(EventStreamReader, EventsAreTheSameWhereverTheReadsCut) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  // The rows also fix some finer rules: only one space after the colon is dropped, a data line
  // without a value still makes an event with empty text, and a block without data lines makes
  // none.
  const std::vector<Case> cases = {
      {"lf", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"crlf", "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
      {"crlf between data lines", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}},
      {"cr only", "data: one\r\rdata: two\r\r", {"one", "two"}},
      {"no space, extra spaces kept", "data:one\n\ndata:  two\n\n", {"one", " two"}},
      {"comments and other fields", ": keep-alive\nevent: message\nid: 7\nretry: 1000\ndata: x\n\n: ping\n\n", {"x"}},
      {"data lines joined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"empty data line", "data:\n\ndata\n\n", {"", ""}},
      {"no data, no event", "event: ping\n\n\n\n", {}},
      {"last event without its blank line", "data: a\n\ndata: b", {"a", "b"}},
      {"utf-8 kept whole", "data: caf\xC3\xA9 \xE2\x9C\x93\n\n", {"caf\xC3\xA9 \xE2\x9C\x93"}},
  };
  // The fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_read(c.stream, {}), c.events);
    // Both ends are included, so the first or the last piece is empty once.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      EXPECT_EQ(split_read(c.stream, {cut}), c.events) << "cut at " << cut;
    }
    std::vector<std::size_t> every;
    // Cuts at 1 to size - 1 leave pieces of one byte each: a stream of 10 bytes gets 9 cuts and 10
    // pieces.
    for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(split_read(c.stream, every), c.events) << "byte by byte";
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> cuts;
      // The remainder lies between 0 and the stream's size, both included, and the same position
      // may be drawn twice.
      for (int k = 0; k < 3; ++k) cuts.push_back(random() % (c.stream.size() + 1));
      // split_read needs its cuts in ascending order.
      std::sort(cuts.begin(), cuts.end());
      EXPECT_EQ(split_read(c.stream, cuts), c.events);
    }
  }
}

// By default the finish reason is a JSON null, which the assembler must not take for an end of the
// answer.
std::string chunk(const json& delta, const json& finish = nullptr) {
  return dump_ascii(json{{"id", "c"},
                         {"model", "served-model"},
                         {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
}

std::string call_piece(int index, const json& function, const char* id = nullptr) {
  json fragment = {{"index", index}, {"function", function}};
  // Only the piece that opens a call carries the id; later pieces are matched to it by index
  // alone.
  if (id != nullptr) {
    fragment["id"] = id;
    fragment["type"] = "function";
  }
  return chunk(json{{"tool_calls", json::array({fragment})}});
}

// The two calls arrive interleaved with index 1 first, the reasoning comes under both of its keys,
// the usage sits in a chunk without choices, and a last chunk follows [DONE] and must be ignored.
TEST(ChatStreamAssembler, PutsTheAnswerTogether) {
  ChatStreamAssembler a;
  std::string reasoning;
  for (const std::string& data : {
           chunk(json{{"role", "assistant"}, {"content", ""}}),
           chunk(json{{"reasoning_content", "think "}}),
           chunk(json{{"reasoning", "more"}}),
           chunk(json{{"content", "Hel"}}),
           chunk(json{{"content", "lo"}}),
           call_piece(1, {{"name", "glob"}, {"arguments", ""}}, "b"),
           call_piece(0, {{"name", "read_file"}, {"arguments", "{\"abs"}}, "a"),
           call_piece(1, {{"arguments", "{\"pattern\":"}}),
           call_piece(0, {{"arguments", "olute_path\":\"x\"}"}}),
           call_piece(1, {{"arguments", "\"*\"}"}}),
           chunk(json::object(), "tool_calls"),
           dump_ascii(json{{"id", "c"}, {"choices", json::array()}, {"usage", {{"total_tokens", 9}}}}),
           std::string("[DONE]"),
           chunk(json{{"content", "after the end"}}),
       }) {
    a.event(data);
    // Reasoning is taken after each event but text only once at the end, so both ways of draining
    // are covered: "Hel" and "lo" come out together as "Hello".
    reasoning += a.take_reasoning();
  }
  EXPECT_TRUE(a.ended());
  EXPECT_EQ(reasoning, "think more");
  EXPECT_EQ(a.take_content(), "Hello");
  const ChatResult r = a.result(200, "");
  ASSERT_TRUE(r.ok()) << r.error().description;
  const ChatAnswer& answer = r.answer();
  EXPECT_EQ(answer.content, "Hello");
  EXPECT_EQ(answer.finish_reason, "tool_calls");
  EXPECT_EQ(answer.model, "served-model");
  EXPECT_EQ(answer.usage, (json{{"total_tokens", 9}}));
  ASSERT_EQ(answer.tool_calls.size(), 2u);
  // Calls are ordered by index, not by arrival: "b" came first but has index 1.
  EXPECT_EQ(answer.tool_calls[0].id, "a");
  EXPECT_EQ(answer.tool_calls[0].name, "read_file");
  EXPECT_EQ(answer.tool_calls[0].arguments, R"({"absolute_path":"x"})");
  EXPECT_EQ(answer.tool_calls[1].id, "b");
  EXPECT_EQ(answer.tool_calls[1].arguments, R"({"pattern":"*"})");
  // Reasoning never becomes part of what goes back to the model.
  EXPECT_EQ(dump_ascii(assistant_message(answer)).find("think"), std::string::npos);
}

// Feeds each list of events and ends the transfer with status 200. Where [DONE] follows an error,
// it must not turn the failure into a success.
TEST(ChatStreamAssembler, UnfinishedAndFailedStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string transport_error;
    bool ok;
    ChatErrorKind kind;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"finish reason without [DONE]", {chunk({{"content", "a"}}), chunk(json::object(), "stop")}, "", true, {}, ""},
      {"cut: neither [DONE] nor a finish reason", {chunk({{"content", "a"}})}, "", false, ChatErrorKind::Connection,
       "the answer broke off before its end (HTTP 200)"},
      {"connection lost", {chunk({{"content", "a"}})}, "Recv failure", false, ChatErrorKind::Connection,
       "the answer broke off: Recv failure"},
      {"error event", {chunk({{"content", "a"}}), R"({"error":{"message":"overloaded","type":"x"}})"}, "", false,
       ChatErrorKind::Proxy, "HTTP 200: overloaded"},
      {"error event as text", {R"({"error":"quota"})", "[DONE]"}, "", false, ChatErrorKind::Proxy, "HTTP 200: quota"},
      {"chunk that is not JSON", {"<html>", "[DONE]"}, "", false, ChatErrorKind::Connection,
       "an event of the answer is not a JSON object: <html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatStreamAssembler a;
    for (const auto& e : c.events) a.event(e);
    const ChatResult r = a.result(200, c.transport_error);
    ASSERT_EQ(r.ok(), c.ok);
    // A successful row has no error to compare; its kind and description are only fillers.
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().description, c.description);
  }
}

// Posts an empty conversation to `target` as a stream, on `io`, until the answer is in.
ChatResult post(asio::io_context& io, const ChatTarget& target, const StreamSink& sink) {
  // The result starts out empty and is filled inside the coroutine, so reading it below relies on
  // run_coroutine having run that coroutine to its end.
  std::optional<ChatResult> result;
  testing::run_coroutine(io, [&]() -> asio::awaitable<void> {
    result.emplace(co_await post_streamed(request_text(target, json::array()), target, sink));
  }());
  return std::move(*result);
}

// The text pieces are kept apart rather than joined, so that a test can tell a streamed answer
// from one delivered at once.
struct Streamed {
  std::optional<ChatResult> result;
  std::vector<std::string> pieces;
  std::string reasoning;
};

// Every way of writing the stream the scripted service knows, and a server that answers a
// streamed request with one JSON object, give the same answer through post_streamed.
TEST(PostStreamed, EveryFormOfTheStreamReadsTheSame) {
  // The text holds a character of several bytes, so a cut in the body can fall inside it.
  const std::string text = "Streams \xE2\x9C\x93 arrive in pieces, and the pieces make the whole text.";
  const json call = {{"id", "k1"}, {"name", "glob"}, {"arguments", R"({"pattern":"src/**/*.cpp"})"}};
  const std::vector<std::pair<const char*, json>> forms = {
      {"plain", json::object()},
      {"crlf", {{"crlf", true}}},
      {"no space", {{"no_space", true}}},
      {"comments and fields", {{"comments", true}}},
      {"two data lines", {{"split_data_lines", true}}},
      {"cut anywhere", {{"split_bytes", 5}, {"piece_chars", 3}}},
      {"reasoning member", {{"reasoning_key", "reasoning"}}},
      {"json answer", {{"stream", false}}},
  };
  for (const auto& [name, extra] : forms) {
    SCOPED_TRACE(name);
    json step = {{"content", text}, {"reasoning", "because"}, {"tool_calls", json::array({call})}};
    // The form's members are laid over the common step, so each form differs from the plain one
    // only in what it names.
    step.update(extra);
    // The whole JSON answer is scripted without reasoning, which is why an empty string is
    // expected for it below.
    if (step.value("stream", true) == false) step.erase("reasoning");
    // The script has a single step, so each form gets a server of its own and its request is the
    // first one recorded.
    ScriptedChatServer server(json::array({step}));
    ChatTarget target;
    target.url = server.url();
    target.model = "m";
    target.stream = true;
    asio::io_context io;
    Streamed out;
    StreamSink sink{[&](std::string_view t) { out.pieces.emplace_back(t); },
                    [&](std::string_view t) { out.reasoning += t; }};
    out.result.emplace(post(io, target, sink));
    ASSERT_TRUE(out.result->ok()) << out.result->error().description;
    std::string shown;
    for (const auto& p : out.pieces) shown += p;
    EXPECT_EQ(shown, text);
    EXPECT_EQ(out.result->answer().content, text);
    // `extra` has a "stream" member only in the JSON form; the other forms fall back to true.
    EXPECT_EQ(out.reasoning, extra.value("stream", true) ? "because" : "");
    ASSERT_EQ(out.result->answer().tool_calls.size(), 1u);
    EXPECT_EQ(out.result->answer().tool_calls[0].arguments, call["arguments"]);
    EXPECT_EQ(out.result->answer().finish_reason, "tool_calls");
    const json body = server.requests().at(0).body_json;
    // Checked for the JSON form too: the request asked for a stream and the server chose not to
    // send one.
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"]["include_usage"], true);
    // The JSON form hands its text over in one piece, so more than one piece can be expected only
    // of the real streams.
    if (extra.value("stream", true)) {
      EXPECT_GT(out.pieces.size(), 1u);
      EXPECT_TRUE(out.result->answer().usage.contains("total_tokens"));
    }
  }
}

// The first pieces reach the sink while the service still holds the rest; an HTTP error
// before the body is read as today.
TEST(PostStreamed, PiecesArriveBeforeTheEndAndErrorsBeforeTheBody) {
  // The first request is answered in pieces of 5 characters and held at the gate, the second with
  // an error status.
  ScriptedChatServer server(json::array({
      json{{"content", "0123456789abcdefghij"}, {"piece_chars", 5}, {"pause_after", 2}, {"pause_gate", "rest"}},
      json{{"status", 503}, {"error", "try later"}},
  }));
  ChatTarget target;
  target.url = server.url();
  target.model = "m";
  target.stream = true;
  asio::io_context io;
  std::string shown;
  std::optional<ChatResult> result;
  // The null second callback leaves on_reasoning empty, which post_streamed has to tolerate.
  StreamSink sink{[&](std::string_view t) { shown += t; }, nullptr};
  // The lambda itself is passed, not the coroutine it returns, so co_spawn keeps the closure alive
  // while the coroutine is suspended. It advances only while `io` is run, which lets the test look
  // at the state in between.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result.emplace(co_await post_streamed(request_text(target, json::array()), target, sink));
  }, asio::detached);
  ASSERT_TRUE(testing::run_until(io, [&] { return !shown.empty(); }));
  EXPECT_EQ(shown, "01234");  // the role chunk and the first piece, then the pause
  // Text has been shown but the call has not returned, so the piece was delivered during the
  // transfer and not after it.
  EXPECT_FALSE(result.has_value());
  server.open_gate("rest");
  ASSERT_TRUE(testing::run_until(io, [&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(shown, "0123456789abcdefghij");

  // Takes the script's second step. A status of 300 or more keeps the body whole, so the error is
  // read by parse_chat_answer and not by the assembler.
  const ChatResult failed = post(io, target, sink);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ChatErrorKind::Proxy);
  EXPECT_EQ(failed.error().description, "HTTP 503: try later");
}

}  // namespace
}  // namespace tavio::chat
