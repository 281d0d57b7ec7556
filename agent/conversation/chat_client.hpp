#pragma once
// The chat-completions service as the agent speaks to it: request bodies, the post itself,
// and the reading of answers. One whole answer per request, no streaming. Failures come back
// as values; the one exception is a stop requested on the call's token, which aborts the
// request and throws Cancelled.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "http/http_client.hpp"

namespace tavio::conversation {

inline constexpr long long ROUND_MAX_TOKENS = 32768;
inline constexpr double ROUND_TEMPERATURE = 0.7;
inline constexpr std::chrono::seconds ROUND_TIMEOUT{300};
inline constexpr long long SUMMARY_MAX_TOKENS = 2048;
inline constexpr std::chrono::seconds SUMMARY_TIMEOUT{120};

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

// Where requests go: `url` is posted to; `api_key`, when not empty, is sent as a bearer token.
struct ChatEndpoint {
  std::string url;
  std::string api_key;
};

// PROXY_URL and PROXY_API_KEY of the settings in force.
ChatEndpoint proxy_endpoint();

// A turn round's body: `model` (MODEL), `messages`, `stream` false, `temperature` 0.7,
// `max_tokens`, and `tools` only when `tools` is a non-empty array.
json round_request_body(const json& messages, const json& tools, long long max_tokens = ROUND_MAX_TOKENS);

// The compaction summary's body: `model` (MODEL), one user message with `text`,
// `max_tokens` 2048, `stream` false.
json summary_request_body(const std::string& text);

// The HTTP request that posts `body` to `endpoint` (JSON content type, bearer token when a key is set).
http::HttpRequest chat_http_request(const json& body, const ChatEndpoint& endpoint,
                                    std::chrono::milliseconds timeout);

// Reads one answer of the service: `status` is the HTTP status, `body` the answer's text.
ChatResult parse_chat_answer(long status, std::string_view body);

class RoundBodyWriter;

// The round body as JSON text, written without copying `messages`.
std::string round_request_text(const json& messages, const json& tools, long long max_tokens = ROUND_MAX_TOKENS);
// chat_http_request for a body already written as text.
http::HttpRequest chat_http_request_text(std::string body, const ChatEndpoint& endpoint,
                                         std::chrono::milliseconds timeout);
// post_chat for a body already written as text.
asio::awaitable<ChatResult> post_chat_text(std::string body, ChatEndpoint endpoint, std::chrono::milliseconds timeout,
                                           std::stop_token stop = {});
// Posts `body` and reads the answer. A stop requested on `stop` aborts the request at once and
// throws Cancelled, as does an answer that arrives after the stop.
asio::awaitable<ChatResult> post_chat(json body, ChatEndpoint endpoint, std::chrono::milliseconds timeout,
                                      std::stop_token stop = {});

// One round of a turn against PROXY_URL: builds the round body, logs
// "Sending to proxy: model=... tools=... messages=... max_tokens=...", posts it with the
// 300 s time-out and reads the answer. A `writer` kept for the whole turn reuses the text of
// what did not change since its previous round.
// Not itself a coroutine: the body is written from the lists during the call, so the
// returned awaitable holds no reference to them and may be awaited or spawned later.
asio::awaitable<ChatResult> request_round(const json& messages, const json& tools,
                                          long long max_tokens = ROUND_MAX_TOKENS,
                                          RoundBodyWriter* writer = nullptr, std::stop_token stop = {});

// The compaction summary request against PROXY_URL (120 s time-out).
asio::awaitable<ChatResult> request_summary(std::string text, std::stop_token stop = {});

// The assistant record of an answer in the chat-completions form: `role` "assistant",
// `content` (null when empty), and `tool_calls` (each with `id`, `type` "function" and
// `function` with `name` and `arguments`) when there are any.
json assistant_message(const ChatAnswer& answer);

// `count` random lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace tavio::conversation
