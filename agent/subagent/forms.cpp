/*
 * Turns a conversation into an HTTP request in one of two forms and the reply into a result or a
 * failure. `send_request` drives it: `build_request` makes the request, the arriving bytes pass
 * through a body reader that splits them into events, and the assembler of the target's form
 * gathers text from these. A reply that is not a stream goes to `read_answer` as a whole. Both
 * paths end in a RequestOutcome, and token counts read here pass through `token_count`, which
 * keeps them in range.
 */
#include "subagent/forms.hpp"

#include <algorithm>

#include <cmath>
#include <memory>
#include <utility>

#include "chat/streamed_answer.hpp"
#include "common/cancel.hpp"
#include "common/strings.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "subagent/anthropic_stream.hpp"

namespace tavio::subagent {
namespace {

constexpr std::size_t EXCERPT_LENGTH = 200;

// The qualified name is needed: inside this namespace the one-argument function hides the
// two-argument one.
std::string excerpt(std::string_view body) { return tavio::excerpt(body, EXCERPT_LENGTH); }

// Gives nullptr for a missing key and also when `object` is not an object, so lookups can be
// chained on unchecked JSON. A member that is JSON null still gives a pointer, so callers must
// test for null themselves. The pointer is good only as long as `object` lives.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The texts of the "text" blocks of a content list, joined with nothing between.
std::string text_blocks(const json& blocks) {
  std::string out;
  // Blocks of other types, and entries that are not objects, add nothing: the texts "Hel" and "lo"
  // with a tool block between them give "Hello".
  for (const json& block : blocks) {
    if (text_or_empty(member(block, "type")) == "text") out += text_or_empty(member(block, "text"));
  }
  return out;
}

// A chat-completions message's content: text as it is; a list of content parts gives its text
// parts; anything else (null, a number, an object) reads as no text.
std::string message_content(const json* message) {
  const json* content = message == nullptr ? nullptr : member(*message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return text_blocks(*content);
  return {};
}

std::string answer_model(const json& answer, std::string_view requested) {
  std::string model = text_or_empty(member(answer, "model"));
  return model.empty() ? std::string(requested) : model;
}

RequestOutcome read_openai(const json& answer, std::string_view requested) {
  SubAgentResult r;
  // Missing or null choices read as an empty answer, while an empty list or a value of another
  // type is a failure. Only the first choice is read.
  if (const json* choices = member(answer, "choices"); choices != nullptr && !choices->is_null()) {
    if (!choices->is_array()) return RequestFailure{"the answer's choices are not a list"};
    if (choices->empty()) return RequestFailure{"the answer has no choices"};
    r.content = message_content(member(choices->front(), "message"));
  }
  if (const json* usage = member(answer, "usage")) {
    r.prompt_tokens = token_count(*usage, "prompt_tokens");
    r.completion_tokens = token_count(*usage, "completion_tokens");
    // The total is the service's own figure, not a sum; when the service leaves it out it counts
    // 0, even if the other two are there.
    r.total_tokens = token_count(*usage, "total_tokens");
  }
  r.model = answer_model(answer, requested);
  return r;
}

RequestOutcome read_messages(const json& answer, std::string_view requested) {
  SubAgentResult r;
  if (const json* content = member(answer, "content"); content != nullptr && content->is_array()) {
    r.content = text_blocks(*content);
  }
  if (const json* usage = member(answer, "usage")) {
    r.prompt_tokens = token_count(*usage, "input_tokens");
    r.completion_tokens = token_count(*usage, "output_tokens");
    // This form is read without a total, so it is summed here. Each part is at most
    // TOKEN_COUNT_MAX (2^40), so the sum cannot overflow.
    r.total_tokens = r.prompt_tokens + r.completion_tokens;
  }
  r.model = answer_model(answer, requested);
  return r;
}

json entry_json(const std::string& role, const std::string& content) {
  return json{{"role", role}, {"content", content}};
}

// A streamed chat-completions answer as the subagent's outcome; the reason of a failure is the
// chat client's description of it.
RequestOutcome openai_outcome(const chat::ChatResult& result, std::string_view requested) {
  if (!result.ok()) return RequestFailure{result.error().description};
  const chat::ChatAnswer& answer = result.answer();
  SubAgentResult r;
  r.content = answer.content;
  if (answer.usage.is_object()) {
    r.prompt_tokens = token_count(answer.usage, "prompt_tokens");
    r.completion_tokens = token_count(answer.usage, "completion_tokens");
    r.total_tokens = token_count(answer.usage, "total_tokens");
  }
  r.model = answer.model.empty() ? std::string(requested) : answer.model;
  return r;
}

}  // namespace

long long token_count(const json& usage, const char* key) {
  const json* v = member(usage, key);
  if (v == nullptr) return 0;
  // Unsigned values must be tested first, because the library's integer test accepts them too:
  // 2^63 read as a long long would turn negative and be clamped to 0, whereas here it becomes
  // TOKEN_COUNT_MAX. A negative count falls to the next line and gives 0.
  if (v->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v->get<unsigned long long>(), TOKEN_COUNT_MAX));
  if (v->is_number_integer()) return std::clamp<long long>(v->get<long long>(), 0, TOKEN_COUNT_MAX);
  if (v->is_number_float()) {
    // Held in range before the cut: a double past what a long long holds has no conversion.
    const double d = v->get<double>();
    // 12.7 gives 12 and -3.5 gives 0; an infinite or NaN value gives 0 as well, since clamping
    // does not help with NaN.
    return std::isfinite(d) ? static_cast<long long>(std::clamp(d, 0.0, static_cast<double>(TOKEN_COUNT_MAX))) : 0;
  }
  return 0;
}

std::string request_body(const RequestTarget& target, const std::vector<ChatEntry>& messages) {
  json body = {{"model", target.model}};
  // Made as an array from the start, so that a conversation without entries is sent as [] and not
  // as null.
  json list = json::array();
  std::string system;
  bool first_system = true;
  for (const ChatEntry& e : messages) {
    if (target.form == RequestForm::OpenAI) {
      list.push_back(entry_json(e.role, e.content));
    } else if (e.role == "system") {
      // A flag rather than a test for empty text decides on the separator, so an empty first entry
      // still counts as one: "A" and "B" give "A", an empty line, "B"; "" and "B" give an empty
      // line, then "B".
      if (!first_system) system += "\n\n";
      first_system = false;
      system += e.content;
    } else {
      list.push_back(entry_json(e.role == "assistant" ? e.role : std::string("user"), e.content));
    }
  }
  body["messages"] = std::move(list);
  body["max_tokens"] = target.max_tokens;
  body["temperature"] = target.temperature;
  body["stream"] = true;
  if (target.form == RequestForm::OpenAI) body["stream_options"] = {{"include_usage", true}};
  if (!system.empty()) body["system"] = system;
  return dump_ascii(body);
}

http::HttpRequest build_request(const RequestTarget& target, const std::vector<ChatEntry>& messages) {
  http::HttpRequest request;
  request.method = "POST";
  // Zero lifts the limit on the whole transfer, so a long answer may stream on as long as no
  // silence exceeds the idle time-out.
  request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = target.timeout;
  request.body = request_body(target, messages);
  if (target.form == RequestForm::OpenAI) {
    request.url = target.base_url + "/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    // Without a key the header is left out altogether, which suits a server that asks for none;
    // the Messages form sends its key header even when the key is empty.
    if (!target.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + target.api_key);
  } else {
    request.url = target.base_url + "/messages";
    request.headers = {
        {"x-api-key", target.api_key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
  }
  return request;
}

RequestOutcome read_answer(RequestForm form, long status, std::string_view body, std::string_view requested_model) {
  // With exceptions switched off, bad JSON comes back as a discarded value. The status does not
  // decide the outcome; it only appears in the failure texts.
  const json answer = json::parse(body.begin(), body.end(), nullptr, false);
  const std::string http = "HTTP " + std::to_string(status);
  if (answer.is_discarded()) {
    const std::string text = excerpt(body);
    return RequestFailure{"the answer is not JSON (" + http + ")" + (text.empty() ? "" : ": " + text)};
  }
  if (!answer.is_object()) return RequestFailure{"the answer is not a JSON object (" + http + ")"};
  return form == RequestForm::OpenAI ? read_openai(answer, requested_model) : read_messages(answer, requested_model);
}

asio::awaitable<RequestOutcome> send_request(RequestTarget target, std::vector<ChatEntry> messages,
                                             std::stop_token stop, TextSink on_text) {
  throw_if_stopped(stop);
  // `provider_base_url` gives an empty address for a provider it does not know, and that ends here
  // before anything is sent.
  if (target.base_url.empty()) co_return RequestFailure{"the provider has no address"};
  // The state the transfer's reader fills; it lives in this frame, which outlives the transfer.
  struct Reading {
    chat::StreamedBody body;
    chat::ChatStreamAssembler openai;
    AnthropicStreamAssembler messages;
  };
  auto reading = std::make_shared<Reading>();
  const RequestForm form = target.form;

  // Reads the events the body has completed and hands their new text on.
  auto deliver = [&on_text, &reading, form] {
    Reading& r = *reading;
    std::string text;
    if (form == RequestForm::OpenAI) {
      for (const std::string& data : r.body.events()) r.openai.event(data);
      // Taken and dropped, so that reasoning does not pile up in the assembler.
      r.openai.take_reasoning();  // a subagent shows no reasoning
      text = r.openai.take_content();
    } else {
      for (const std::string& data : r.body.events()) r.messages.event(data);
      text = r.messages.take_text();
    }
    if (!text.empty() && on_text) on_text(text);
  };

  http::HttpRequest request = build_request(target, messages);
  // The callback reaches `on_text` through `deliver`, which refers to this frame, so it may run
  // only while the co_await below is pending.
  request.on_data = [reading, &deliver](const http::HttpResponse& head, std::string_view piece) {
    reading->body.feed(head, piece);
    deliver();
  };
  const http::HttpResponse response = co_await http::http_request(std::move(request), stop);
  // Checked again because the answer may have arrived together with the stop; `SubAgent::chat`
  // relies on Cancelled to take its prompt back.
  throw_if_stopped(stop);

  if (!reading->body.is_stream()) {
    if (!response.ok()) co_return RequestFailure{response.error};
    RequestOutcome outcome = read_answer(form, response.status, reading->body.whole(), target.model);
    // Nothing has reached `on_text` on this path yet, as `deliver` hands on text from stream
    // events only.
    if (const auto* answer = std::get_if<SubAgentResult>(&outcome); answer != nullptr && !answer->content.empty() && on_text) {
      on_text(answer->content);
    }
    co_return outcome;
  }
  // Only a transfer that ended properly is finished, and `deliver` must run once more to pass on
  // events completed by that. After a failed transfer the events read so far stand, and the
  // assembler decides whether they make a whole answer.
  if (response.ok()) {
    reading->body.finish();
    deliver();
  }
  const long status = response.ok() ? response.status : 0;
  if (form == RequestForm::OpenAI) co_return openai_outcome(reading->openai.result(status, response.error), target.model);
  co_return reading->messages.result(status, response.error, target.model);
}

}  // namespace tavio::subagent
