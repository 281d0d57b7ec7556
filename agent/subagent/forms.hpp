#pragma once
// A subagent's request as a value, and the two ways of asking a provider: the OpenAI-compatible
// chat-completions form and the Anthropic Messages form. Both ask for a stream and read the
// answer's text as it arrives; a provider that answers with one JSON object instead is read as
// that. A whole answer is read as JSON whatever the HTTP status, so a service's error body
// without the expected members reads as an empty answer; only no answer, a body that is not
// JSON, or one of the wrong shape is a failure. A stream is a failure when the service reports
// an error in it or when it breaks off before its end.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "http/http_client.hpp"
#include "subagent/providers.hpp"

namespace tavio::subagent {

// The longest silence of a provider: before its first byte and between two bytes of its answer.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{120};

// One entry of a subagent's conversation.
struct ChatEntry {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// Where one request goes and what it asks for.
struct RequestTarget {
  std::string base_url;  // the form's path is appended
  std::string api_key;   // never logged
  std::string model;
  RequestForm form = RequestForm::OpenAI;
  double temperature = 0.3;
  long long max_tokens = 4096;
  std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
};

// What an answered request gives.
struct SubAgentResult {
  std::string content;
  long long total_tokens = 0;
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  std::string model;  // the model the service names, else the requested one
  bool failed = false;  // the request failed: `content` is "Error: " and the reason
};

// Why a request failed (without the "Error: " of the failure result).
struct RequestFailure {
  std::string reason;
};

using RequestOutcome = std::variant<SubAgentResult, RequestFailure>;

// Where an answer's text goes as it arrives, piece by piece, on the event loop's thread.
using TextSink = std::function<void(std::string_view text)>;

// The most tokens one count is taken to be. No answer comes near it; holding counts under it
// keeps their sums (an answer's total, a subagent's running total) far from overflowing.
inline constexpr long long TOKEN_COUNT_MAX = 1LL << 40;

// A token count of a usage object: a whole number as it is, a fractional one cut, held within 0
// and TOKEN_COUNT_MAX; a missing member or anything else counts 0.
long long token_count(const json& usage, const char* key);

// The request's body as JSON text. OpenAI-compatible: `model`, `messages`, `max_tokens`,
// `temperature`, `stream` true, `stream_options` asking for the usage. Messages: `model`,
// `messages` (the non-system entries, "assistant" kept and every other role sent as "user"),
// `max_tokens`, `temperature`, `stream` true, then `system` (the system entries' contents joined
// by an empty line) when that is not empty.
std::string request_body(const RequestTarget& target, const std::vector<ChatEntry>& messages);

// The HTTP request: address, headers and body of the target's form; the target's time-out is the
// longest silence allowed, with no limit on the whole answer.
http::HttpRequest build_request(const RequestTarget& target, const std::vector<ChatEntry>& messages);

// Reads a whole answer body of `form`; `requested_model` stands in for a missing `model`.
RequestOutcome read_answer(RequestForm form, long status, std::string_view body, std::string_view requested_model);

// Posts the request and reads its answer, handing its text to `on_text` as it arrives (the text
// of a whole answer in one piece). Every failure comes back as a RequestFailure, also after some
// text has gone to `on_text`; a stop requested on `stop` aborts the transfer at once and throws
// Cancelled, as does an answer that arrives together with the stop.
asio::awaitable<RequestOutcome> send_request(RequestTarget target, std::vector<ChatEntry> messages,
                                             std::stop_token stop = {}, TextSink on_text = {});

}  // namespace tavio::subagent
