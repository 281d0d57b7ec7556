/*
 * Builds chat-completions requests as JSON text, posts them over HTTP and turns what comes back
 * into a ChatResult. post_chat writes the body, post_body sends it and hands status and text to
 * parse_chat_answer, which sorts them into a ChatAnswer or one of the two error kinds. A requested
 * stop leaves through throw_if_stopped instead. The one thing kept between calls is a random
 * engine per thread, from which missing tool call ids are made.
 */
#include "chat/chat_client.hpp"

#include <exception>
#include <random>

#include "common/cancel.hpp"
#include "common/strings.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace tavio::chat {
namespace {

constexpr std::size_t EXCERPT_LENGTH = 300;

std::string excerpt(std::string_view body) { return tavio::excerpt(body, EXCERPT_LENGTH); }

// The service's own words about a failure: error.message, error (text), message or detail.
std::string service_message(const json& answer) {
  if (!answer.is_object()) return {};
  // An error that is neither text nor an object, such as null, falls through to the top-level
  // message and detail.
  if (const auto it = answer.find("error"); it != answer.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      if (const auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
      // An error object without a message text is shown whole: {"error":{"code":7}} gives
      // {"code":7}.
      return dump_ascii(*it);
    }
  }
  for (const char* key : {"message", "detail"}) {
    if (const auto it = answer.find(key); it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Absent, null and wrongly typed members all read as "", so the answer reader needs no type check
// of its own for text.
std::string text_or_empty(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::mt19937_64& random_engine() {
  // One engine per thread needs no lock; the lambda seeds it once, on the thread's first use.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return engine;
}

}  // namespace

std::string ChatError::prefixed() const {
  return (kind == ChatErrorKind::Proxy ? "Proxy error: " : "Connection error: ") + description;
}

json request_body(const ChatTarget& target, const json& messages, const json& tools) {
  // Parsing the posted text keeps this form from drifting away from what request_text writes.
  return json::parse(request_text(target, messages, tools));
}

json request_options(const ChatTarget& target) {
  json options = json::object();
  // stream wins when both flags are set.
  if (target.stream) {
    options["stream"] = true;
    options["stream_options"] = {{"include_usage", true}};
  } else if (target.stream_false) {
    options["stream"] = false;
  }
  if (target.temperature) options["temperature"] = *target.temperature;
  if (target.top_p) options["top_p"] = *target.top_p;
  if (target.max_tokens) options["max_tokens"] = *target.max_tokens;
  return options;
}

// Splices dumped pieces: {"model":"m"} loses its closing brace, the messages follow, and the
// options are appended from their second character, so that their closing brace ends the body.
// RoundBodyWriter::write asserts that it gives the same text, so a change of member order has to
// be made in both.
std::string request_text(const ChatTarget& target, const json& messages, const json& tools) {
  json head = {{"model", target.model}};
  std::string body = dump_ascii(head);
  body.pop_back();  // the closing brace
  body += R"(,"messages":)";
  body += dump_ascii(messages);
  json tail = request_options(target);
  if (tools.is_array() && !tools.empty()) tail["tools"] = tools;
  // Without this case the comma below would be left dangling before the closing brace.
  if (tail.empty()) return body + "}";
  body += ',';
  body.append(dump_ascii(tail), 1);  // without its opening brace
  return body;
}

http::HttpRequest chat_http_request(std::string body, const ChatTarget& target) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", target.stream ? "text/event-stream, application/json" : "application/json"}};
  if (!target.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + target.api_key);
  request.body = std::move(body);
  if (target.stream) {
    // A long stream is no failure, so the target's limit bounds the silence between bytes and not
    // the whole request.
    request.timeout = std::chrono::milliseconds(0);
    request.idle_timeout = target.timeout;
  } else {
    request.timeout = target.timeout;
  }
  return request;
}

ChatResult parse_chat_answer(long status, std::string_view body) {
  // With exceptions turned off, bad text gives a discarded value that is tested below.
  const json answer = json::parse(body.begin(), body.end(), nullptr, false);
  const bool is_json = !answer.is_discarded();
  const std::string http = "HTTP " + std::to_string(status);

  // Tested before the JSON check, so that an HTML page with status 502 is a proxy error and not an
  // unreadable answer.
  if (status >= 400) {
    std::string message = is_json ? service_message(answer) : std::string();
    if (message.empty()) message = excerpt(body);
    return ChatError{ChatErrorKind::Proxy, message.empty() ? http : http + ": " + message, status};
  }
  if (!is_json) {
    const std::string text = excerpt(body);
    return ChatError{ChatErrorKind::Connection,
                     "the answer is not JSON (" + http + ")" + (text.empty() ? "" : ": " + text), status};
  }
  if (!answer.is_object()) {
    return ChatError{ChatErrorKind::Connection, "the answer is not a JSON object (" + http + "): " + excerpt(body),
                     status};
  }
  // A service that reports an error inside a success status.
  if (!answer.contains("choices") && answer.contains("error") && !answer.at("error").is_null()) {
    std::string message = service_message(answer);
    return ChatError{ChatErrorKind::Proxy, message.empty() ? http : http + ": " + message, status};
  }

  ChatAnswer out;
  out.usage = answer.contains("usage") ? answer.at("usage") : json();
  out.model = text_or_empty(answer, "model");
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) {
    // Still an ok() result: callers have to look at has_choices to tell this from an empty reply.
    out.has_choices = false;
    return out;
  }
  const json& choice = choices->front();
  const json message = choice.is_object() && choice.contains("message") ? choice.at("message") : json::object();
  out.content = text_or_empty(message, "content");
  out.reasoning = text_or_empty(message, "reasoning_content");
  // The reasoning may come under either name; reasoning_content is preferred when it has text.
  if (out.reasoning.empty()) out.reasoning = text_or_empty(message, "reasoning");
  out.finish_reason = text_or_empty(choice, "finish_reason");
  if (out.finish_reason.empty()) out.finish_reason = "stop";
  if (message.is_object() && message.contains("tool_calls") && message.at("tool_calls").is_array()) {
    for (const json& call : message.at("tool_calls")) {
      ToolCall tc;
      tc.id = text_or_empty(call, "id");
      // The tool's result is matched to its call by this id, so each call needs one of its own.
      if (tc.id.empty()) tc.id = "call_" + random_hex(24);
      const json function = call.is_object() && call.contains("function") ? call.at("function") : json::object();
      tc.name = text_or_empty(function, "name");
      if (function.is_object() && function.contains("arguments") && !function.at("arguments").is_string() &&
          !function.at("arguments").is_null()) {
        // Some services send the arguments as an object rather than as JSON text.
        tc.arguments = dump_ascii(function.at("arguments"));
      } else {
        tc.arguments = text_or_empty(function, "arguments");
      }
      out.tool_calls.push_back(std::move(tc));
    }
  }
  return out;
}

asio::awaitable<ChatResult> post_body(std::string body, ChatTarget target, std::stop_token stop) {
  // A stop requested before the start sends nothing.
  throw_if_stopped(stop);
  http::HttpRequest request = chat_http_request(std::move(body), target);
  const http::HttpResponse response = co_await http::http_request(std::move(request), stop);
  // Comes before the look at response.ok(), so that a stopped request surfaces as Cancelled and
  // not as a connection error.
  throw_if_stopped(stop);
  if (!response.ok()) {
    co_return ChatResult(ChatError{ChatErrorKind::Connection, response.error, 0});
  }
  co_return parse_chat_answer(response.status, response.body);
}

// A plain function, not a coroutine: the body is written during the call, so `messages` and
// `tools` may die before the result is awaited.
asio::awaitable<ChatResult> post_chat(ChatTarget target, const json& messages, const json& tools, std::stop_token stop) {
  std::string body = request_text(target, messages, tools);
  return post_body(std::move(body), std::move(target), std::move(stop));
}

json assistant_message(const ChatAnswer& answer) {
  json message = {{"role", "assistant"}, {"content", answer.content.empty() ? json() : json(answer.content)}};
  if (!answer.tool_calls.empty()) {
    json calls = json::array();
    for (const ToolCall& tc : answer.tool_calls) {
      calls.push_back(json{{"id", tc.id},
                           {"type", "function"},
                           {"function", {{"name", tc.name}, {"arguments", tc.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  return message;
}

std::string random_hex(std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out(count, '0');
  for (char& c : out) c = digits[pick(random_engine())];
  return out;
}

}  // namespace tavio::chat
