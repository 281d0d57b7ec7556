#pragma once
// The gateway's chat answers as its client reads them: the model named the way the client asked
// for it, an upstream event stream relayed event by event, and a whole chat completion turned
// into an event stream for a client that asked for one. Text in, text out: no I/O here.
#include "chat/event_stream.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavio::service {

// `text` with its top-level "model" member set to `model`: a chat completion or one chunk of a
// stream. Anything else comes back as it was: text that is no JSON object (such as "[DONE]"), an
// object without "model", and any text when `model` is empty.
std::string with_model(std::string_view text, std::string_view model);

// One event as the client is sent it: each line of `data` as a "data: " line, then a blank line.
std::string sse_event(std::string_view data);

// Relays an upstream's event stream, read in pieces of any size: each whole event is written
// again as sse_event with its model renamed (with_model); comments and the fields other than
// "data" are left out, and so is anything after [DONE].
class EventRelay {
 public:
  explicit EventRelay(std::string model) : model_(std::move(model)) {}

  // The client's bytes for the events that `bytes` complete (empty when they complete none).
  std::string feed(std::string_view bytes);
  // The upstream's stream has ended: the bytes of an event whose closing blank line never came.
  std::string finish();

  // Whether [DONE] has come: the upstream's answer was whole.
  bool done() const { return done_; }
  // Events relayed so far ([DONE] included).
  std::size_t events() const { return relayed_; }

 private:
  std::string relay();

  chat::EventStreamReader reader_;
  std::vector<std::string> read_;  // the events of the last piece, reused
  std::string model_;
  bool done_ = false;
  std::size_t relayed_ = 0;
};

// The upstream's answer to a streamed request, read in pieces of any size as it arrives. The
// first piece that is not blank decides its form: an error status, a JSON content type or a body
// that opens as JSON is one whole answer, kept for the gateway to answer with; anything else is
// an event stream, relayed as it comes (EventRelay).
class StreamedAnswer {
 public:
  enum class Form { unknown, events, whole };

  explicit StreamedAnswer(std::string model) : relay_(std::move(model)) {}

  // A piece of the body. `status` and `content_type` are the answer's; they are looked at only
  // while the form is unknown.
  void take(int status, std::string_view content_type, std::string_view piece);
  // The transfer has ended; `ok` when it ended whole rather than broke off. A stream that ended
  // whole gives its last event even without the closing blank line; one that broke off gives
  // nothing more. An answer of blank bytes only (or none) is an event stream when it came whole,
  // with a success status and an event-stream type that is not also JSON; else it is whole.
  void end(bool ok, int status, std::string_view content_type);

  Form form() const { return form_; }
  // The client's bytes of the events relayed and not taken yet.
  std::size_t pending() const { return out_.size(); }
  std::string take_pending() { return std::exchange(out_, {}); }
  // The body of a whole answer.
  std::string take_whole() { return std::exchange(held_, {}); }
  const EventRelay& relay() const { return relay_; }

 private:
  EventRelay relay_;
  Form form_ = Form::unknown;
  std::string held_;  // blank bytes while the form is unknown; the body of a whole answer
  std::string out_;
};

// A whole chat completion `answer` (JSON text) as the client's bytes of an event stream: one
// chunk with each choice's message as its `delta` (role, content, and the tool calls with their
// `index`), one chunk with the finish reasons, a chunk with the usage when `include_usage` and
// the answer has one, then [DONE]. The chunks keep the answer's other members (id, created, ...)
// with the model renamed as in with_model. nullopt when `answer` is no chat completion (not a
// JSON object, or no `choices` that each hold a `message` object).
std::optional<std::string> completion_as_events(std::string_view answer, std::string_view model, bool include_usage);

}  // namespace tavio::service
