#pragma once
// A chat-completions service for tests: it answers every POST (any path) from a script of
// steps and records each request. It runs on a free loopback port on its own thread.
//
// A step is a JSON object:
//   "content"        answer text (string or null); absent: null when there are tool calls, else ""
//   "files"          {path: content} or [[path, content], ...]: appended to the text as file
//                    listings (path line, fenced block holding the whole file)
//   "tool_calls"     [{"id"?, "name", "arguments"}]: "arguments" as text, or any JSON value that is
//                    then written as text; a missing "id" becomes "call_<n>", an "id" of null is left out
//   "finish_reason"  default "tool_calls" with tool calls, else "stop"; null leaves the member out
//   "status"         HTTP status (default 200; 500 with "error")
//   "error"          answer {"error": {"message": <error>, "type": "scripted_error"}}
//   "raw"            answer this text verbatim (content type text/plain)
//   "body"           answer this JSON value verbatim (e.g. an answer without "choices")
//   "delay_ms"       wait this long before answering (other connections are served meanwhile)
//   "wait_for"       wait until the gate of this name is opened (open_gate), at most 60 s
//   "match"          the step only answers a request whose body contains this text
//   "repeat"         true: the step is not used up and answers every later request it matches
//   "aside"          the request that takes the step is recorded apart (set_aside_requests()),
//                    not in requests(), and does not advance the numbering
//   "opens"          the gate of this name is opened when a request takes the step
//
// A request that asks for `"stream": true` is answered as an event stream (chunks with `delta`s:
// the role, the reasoning, the text in pieces, each tool call's head and then its arguments in
// pieces, the finish reason, the usage when `stream_options.include_usage` is set, `[DONE]`),
// unless the step says "stream": false or is a "raw", "body" or "error" step. Stream members:
//   "reasoning"        text streamed as `reasoning_content` before the answer's text
//   "reasoning_key"    the delta member for it instead ("reasoning")
//   "piece_chars"      characters per piece of text or arguments (default 16)
//   "piece_delay_ms"   wait this long before each piece after the first
//   "interleave"       true: the tool calls' pieces take turns
//   "crlf"             lines end with CR LF
//   "no_space"         "data:" without the space
//   "comments"         each event begins with a comment and "event:", "id:", "retry:" lines
//   "split_data_lines" each event's JSON is written over two "data:" lines
//   "split_bytes"      the whole stream is sent in pieces of this many bytes, cutting anywhere
//   "stream_error"     after the text and calls, an {"error": ...} event with this message, and the end
//   "cut_after"        the connection is closed after this many events: no finish, no [DONE]
//   "pause_after", "pause_gate": the piece at that index waits for the gate first
//   "events"           texts written verbatim as the pieces (any form of event stream), even
//                      to a request that did not ask for a stream
// Each request takes the first step, in script order, that it matches. When none is left the
// answer is status 500 with the error "scripted chat server: no step left".
//
// Planning checks. Every chat turn of the agent first asks whether the request needs planning
// (a request whose body contains PLANNING_CHECK_MARKER). Such a check only takes a step whose
// "match" holds that marker and that it matches (the check quotes the user's request, so steps
// matching words of the request stay for the turn); when none does, it is answered with the text
// {"needs_planning": false, "reason": "resposta direta"}, so a script need not mention checks.
// Checks are recorded apart (planning_checks()), never in requests(), request_count() or
// wait_for_requests, and do not advance the numbering of tool-call ids: a script's request
// indices are those of the agent's other requests.
//
// Control routes (for tests in other processes): GET /_script/requests lists the recorded
// requests; GET /_script/planning_checks the recorded planning checks; POST /_script/steps adds
// a step or an array of steps; POST /_script/gates/<name> opens a gate. They are not recorded.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tavio::testing {

// The first line of the agent's planning-check prompt.
inline constexpr std::string_view PLANNING_CHECK_MARKER = "Analise o pedido e responda APENAS com JSON:";
// The built-in answer text to a planning check that no step matches.
inline constexpr std::string_view NO_PLANNING_ANSWER = R"({"needs_planning": false, "reason": "resposta direta"})";

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  json body_json;  // the parsed body; null when it is not JSON

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  json to_json() const;
};

class ScriptedChatServer {
 public:
  // `steps`: a JSON array of steps (or an object with a "steps" array). `port` 0: a free port.
  explicit ScriptedChatServer(json steps = json::array(), unsigned short port = 0);
  ~ScriptedChatServer();
  ScriptedChatServer(const ScriptedChatServer&) = delete;
  ScriptedChatServer& operator=(const ScriptedChatServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>/v1/chat/completions"
  std::string url() const;

  void add_step(json step);
  void add_steps(const json& steps);  // an array of steps
  std::size_t steps_left() const;     // repeating steps included
  void open_gate(const std::string& name);

  // The chat requests received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests whose client closed the connection before the answer was ready (e.g. a delayed
  // step the client gave up on).
  std::size_t abandoned_requests() const;
  // Waits until at least `count` chat requests have arrived or `limit` has passed; returns
  // whether they arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The planning checks received so far (scripted or answered by the built-in answer).
  std::vector<RecordedRequest> planning_checks() const;
  // The requests that took an "aside" step.
  std::vector<RecordedRequest> set_aside_requests() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Step builders for the common cases.
json text_step(const std::string& content, const std::string& finish_reason = "stop");
// `calls`: [{"name", "arguments"}] (ids as in the step description).
json tool_calls_step(json calls);
json error_step(int status, const std::string& message);

// Files in the listing format the agent reads: path line, fence, whole content, fence.
std::string listing_text(const std::vector<std::pair<std::string, std::string>>& files);

// The steps of a script file: a JSON array, or an object whose "steps" is one. Throws
// std::runtime_error with the reason when the file cannot be read or is not a script.
json load_script(const std::string& path);

}  // namespace tavio::testing
