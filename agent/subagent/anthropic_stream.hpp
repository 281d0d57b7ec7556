#pragma once
// The streamed answer of the Messages form. Its events name their kind in the JSON's `type`:
// `message_start` (the model and the input tokens), `content_block_start`, `content_block_delta`
// (a "text_delta" carries text; other deltas, such as a tool's input, are passed over),
// `content_block_stop`, `message_delta` (the stop reason and the output tokens so far),
// `message_stop` (the end), `ping`, and `error`. Kinds it does not know are passed over.
#include <string>
#include <string_view>
#include <utility>

#include "subagent/forms.hpp"

namespace tavio::subagent {

// Puts one Messages answer together from the data of its events, in order.
class AnthropicStreamAssembler {
 public:
  // One event's data. Events after the end (message_stop or an error) are passed over.
  void event(std::string_view data);

  // Whether message_stop or an error has ended the answer.
  bool ended() const { return stopped_ || !error_.empty(); }
  // The text read since the last call.
  std::string take_text() { return std::exchange(new_text_, {}); }

  // The answer once the transfer has ended. `status`: the HTTP status; `transport_error`: the
  // client's error when the transfer failed; `requested_model` stands in for a model the stream
  // did not name. An error event, an event that is not a JSON object, or a stream that ends
  // without message_stop is a failure.
  RequestOutcome result(long status, std::string_view transport_error, std::string_view requested_model) const;

 private:
  std::string text_;
  std::string new_text_;
  std::string model_;
  std::string error_;  // an error event's message, or why an event could not be read
  long long input_tokens_ = 0;
  long long output_tokens_ = 0;
  bool stopped_ = false;
};

}  // namespace tavio::subagent
