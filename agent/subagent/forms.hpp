#pragma once
// A subagent's request as a value, and the two ways of asking a provider: the OpenAI-compatible
// chat-completions form and the Anthropic Messages form. Both answers are read as JSON whatever
// the HTTP status, so a service's error body without the expected members reads as an empty
// answer; only no answer, a body that is not JSON, or one of the wrong shape is a failure.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "http/http_client.hpp"
#include "subagent/providers.hpp"

namespace tavio::subagent {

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
};

// Why a request failed (without the "Error: " of the failure result).
struct RequestFailure {
  std::string reason;
};

using RequestOutcome = std::variant<SubAgentResult, RequestFailure>;

// The request's body as JSON text. OpenAI-compatible: `model`, `messages`, `max_tokens`,
// `temperature`. Messages: `model`, `messages` (the non-system entries, "assistant" kept and
// every other role sent as "user"), `max_tokens`, `temperature`, then `system` (the system
// entries' contents joined by an empty line) when that is not empty.
std::string request_body(const RequestTarget& target, const std::vector<ChatEntry>& messages);

// The HTTP request: address, headers, body and time-out of the target's form.
http::HttpRequest build_request(const RequestTarget& target, const std::vector<ChatEntry>& messages);

// Reads an answer body of `form`; `requested_model` stands in for a missing `model`.
RequestOutcome read_answer(RequestForm form, long status, std::string_view body, std::string_view requested_model);

// Posts the request and reads its answer. Every failure comes back as a RequestFailure; a stop
// requested on `stop` aborts the transfer at once and throws Cancelled, as does an answer that
// arrives together with the stop.
asio::awaitable<RequestOutcome> send_request(RequestTarget target, std::vector<ChatEntry> messages,
                                             std::stop_token stop = {});

}  // namespace tavio::subagent
