/*
 * Builds one answer out of a stream of JSON events. Each call of `event` parses one event and
 * files what it carries: text goes both into the whole answer and into the part `take_text` has
 * not handed out yet, while the model and the token counts replace what was held. Once an answer
 * has ended, later events change nothing. `result` belongs after the transfer and turns the
 * gathered state into an answer or the reason of a failure.
 */
#include "subagent/anthropic_stream.hpp"

#include "common/strings.hpp"

namespace tavio::subagent {
namespace {

constexpr std::size_t STREAM_EVENT_EXCERPT = 200;

// A member's text; anything but a string reads as empty.
std::string_view text_in(const json* value) {
  // The view points into the JSON value, so callers copy the text before the parsed event goes
  // away.
  const std::string* text = text_of(value);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// The counts a usage object holds; a count it does not name is left as it was.
void read_usage(const json* usage, long long& input, long long& output) {
  if (usage == nullptr) return;
  // Counts replace the held ones and are not added up: a message_start with input 25 and output 1,
  // then a message_delta with output 40, leaves 25 and 40, and `result` totals 65.
  if (present_member(*usage, "input_tokens") != nullptr) input = token_count(*usage, "input_tokens");
  if (present_member(*usage, "output_tokens") != nullptr) output = token_count(*usage, "output_tokens");
}

}  // namespace

void AnthropicStreamAssembler::event(std::string_view data) {
  if (ended()) return;
  const json e = json::parse(data.begin(), data.end(), nullptr, false);
  if (e.is_discarded() || !e.is_object()) {
    error_ = "an event of the answer is not a JSON object: " + tavio::excerpt(data, STREAM_EVENT_EXCERPT);
    return;
  }
  const std::string_view type = text_in(present_member(e, "type"));
  if (type == "message_start") {
    const json* message = present_member(e, "message");
    if (message == nullptr) return;
    if (const std::string_view model = text_in(present_member(*message, "model")); !model.empty()) model_ = model;
    read_usage(present_member(*message, "usage"), input_tokens_, output_tokens_);
  } else if (type == "content_block_start") {
    // A text block may open with text of its own.
    const json* block = present_member(e, "content_block");
    if (block != nullptr && text_in(present_member(*block, "type")) == "text") {
      const std::string_view text = text_in(present_member(*block, "text"));
      text_ += text;
      new_text_ += text;
    }
  } else if (type == "content_block_delta") {
    const json* delta = present_member(e, "delta");
    if (delta != nullptr && text_in(present_member(*delta, "type")) == "text_delta") {
      const std::string_view text = text_in(present_member(*delta, "text"));
      text_ += text;
      new_text_ += text;
    }
  } else if (type == "message_delta") {
    read_usage(present_member(e, "usage"), input_tokens_, output_tokens_);
  } else if (type == "message_stop") {
    stopped_ = true;
  } else if (type == "error") {
    const json* error = present_member(e, "error");
    std::string_view message = error == nullptr ? std::string_view() : text_in(present_member(*error, "message"));
    if (message.empty() && error != nullptr) message = text_in(present_member(*error, "type"));
    // `error_` must not stay empty here, since `ended` and `result` know a failure by its text
    // alone; hence the fixed sentence when the event has neither a message nor a type.
    error_ = message.empty() ? "the provider reported an error" : "the provider reported an error: " + std::string(message);
  }
}

RequestOutcome AnthropicStreamAssembler::result(long status, std::string_view transport_error,
                                                std::string_view requested_model) const {
  // An error read from the stream outranks everything else. After that message_stop decides: once
  // it has come the answer is complete, even if the transfer failed afterwards.
  if (!error_.empty()) return RequestFailure{error_};
  if (!stopped_) {
    if (!transport_error.empty()) return RequestFailure{"the answer broke off: " + std::string(transport_error)};
    return RequestFailure{"the answer broke off before its end (HTTP " + std::to_string(status) + ")"};
  }
  SubAgentResult r;
  r.content = text_;
  r.prompt_tokens = input_tokens_;
  r.completion_tokens = output_tokens_;
  r.total_tokens = input_tokens_ + output_tokens_;
  r.model = model_.empty() ? std::string(requested_model) : model_;
  return r;
}

}  // namespace tavio::subagent
