#pragma once
// The chat-completions service as the agent speaks to it: request bodies, the post itself,
// and the reading of whole answers (streamed ones: chat/streamed_answer.hpp). Where a request goes
// and what it asks for (address, key, model, sampling, limits, time-out) is a value the caller
// passes: nothing here reads the agent's settings. Failures come back as values; the one
// exception is a stop requested on the call's token, which aborts the request and throws
// Cancelled.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "http/http_client.hpp"

namespace tavio::chat {

// One request's target. The body is written in this order: `model`, `messages`, then each
// member that is set (`stream` false, or `stream` true and `stream_options` asking for the
// usage, `temperature`, `top_p`, `max_tokens`), then `tools` when the request offers any.
struct ChatTarget {
  std::string url;      // posted to
  std::string api_key;  // sent as a bearer token when not empty; never logged
  std::string model;
  bool stream_false = false;  // writes "stream": false
  bool stream = false;        // writes "stream": true (set by post_streamed)
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<long long> max_tokens;
  // The whole request's limit; for a streamed request, the longest silence allowed.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

struct ToolCall {
  std::string id;  // never empty: a missing id is replaced by "call_" and 24 hex digits
  std::string name;
  std::string arguments;  // JSON text as the model wrote it
};

struct ChatAnswer {
  std::string content;        // the first choice's text; null or absent reads as ""
  std::string finish_reason;  // "stop" when the service gave none; "" when there were no choices
  std::vector<ToolCall> tool_calls;
  bool has_choices = true;
  json usage;         // the answer's `usage` as given (null when absent)
  std::string model;  // the answer's top-level `model` ("" when absent)
  std::string reasoning;  // what the model gave as its reasoning; never sent back to it
};

// An HTTP error status or an error the service reported is a proxy error; everything else
// (no connection, time-out, an answer that cannot be read) is a connection error.
enum class ChatErrorKind { Proxy, Connection };

struct ChatError {
  ChatErrorKind kind = ChatErrorKind::Connection;
  std::string description;  // names the HTTP status and the service's own message when there is one
  long status = 0;          // HTTP status; 0 when no answer arrived

  // "Proxy error: <description>" or "Connection error: <description>".
  std::string prefixed() const;
};

class ChatResult {
 public:
  ChatResult(ChatAnswer answer) : value_(std::move(answer)) {}
  ChatResult(ChatError error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<ChatAnswer>(value_); }
  explicit operator bool() const { return ok(); }
  const ChatAnswer& answer() const { return std::get<ChatAnswer>(value_); }
  ChatAnswer& answer() { return std::get<ChatAnswer>(value_); }
  const ChatError& error() const { return std::get<ChatError>(value_); }

 private:
  std::variant<ChatAnswer, ChatError> value_;
};

// The request body for `target` with `messages` and, when it is a non-empty array, `tools`.
json request_body(const ChatTarget& target, const json& messages, const json& tools = json::array());
// The members a target adds after `messages`, in order: stream, temperature, top_p, max_tokens
// (each only when set).
json request_options(const ChatTarget& target);
// The same as JSON text, written without copying `messages`.
std::string request_text(const ChatTarget& target, const json& messages, const json& tools = json::array());

// The HTTP request that posts `body` (JSON text) to the target (JSON content type, bearer token
// when a key is set, the target's time-out).
http::HttpRequest chat_http_request(std::string body, const ChatTarget& target);

// Reads one answer of the service: `status` is the HTTP status, `body` the answer's text.
ChatResult parse_chat_answer(long status, std::string_view body);

// Posts a body already written as text to the target and reads the answer. A stop requested on
// `stop` aborts the request at once and throws Cancelled, as does an answer that arrives after
// the stop. Not itself a coroutine past the body: it holds no reference to the caller's values.
asio::awaitable<ChatResult> post_body(std::string body, ChatTarget target, std::stop_token stop = {});

// Writes the body for `messages` (and `tools`) and posts it.
asio::awaitable<ChatResult> post_chat(ChatTarget target, const json& messages, const json& tools = json::array(),
                                      std::stop_token stop = {});

// The assistant record of an answer in the chat-completions form: `role` "assistant",
// `content` (null when empty), and `tool_calls` (each with `id`, `type` "function" and
// `function` with `name` and `arguments`) when there are any.
json assistant_message(const ChatAnswer& answer);

// `count` random lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace tavio::chat
