#pragma once
// Streamed chat-completions answers: the request asks for `"stream": true` and the answer is
// read as server-sent events while it arrives. The text and the reasoning go to the caller's
// sink as they are read; tool calls are put together from their fragments; the whole answer
// then comes back as a ChatResult like an unstreamed one. A server that ignores the request
// and answers one JSON object is read as before, its text handed to the sink in one piece.
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_client.hpp"
#include "chat/event_stream.hpp"

namespace tavio::chat {

// Where a streamed answer's pieces go. Either may be empty.
struct StreamSink {
  std::function<void(std::string_view text)> on_content;
  std::function<void(std::string_view reasoning)> on_reasoning;
};

// The body of an answer to a request that asked for a stream, read as its pieces arrive. A
// server may ignore the request and answer one JSON object: an error status, a JSON content type,
// or a body whose first byte that is not blank opens JSON (under a content type that does not
// name an event stream) is kept whole; any other body is split into events.
class StreamedBody {
 public:
  // Reads one piece of the body; `head` holds the status and the header fields. The data of the
  // events the piece completes replace those of the previous call in events().
  void feed(const http::HttpResponse& head, std::string_view piece);
  // The body has ended: an event whose closing blank line never came is complete all the same
  // and is left in events().
  void finish();

  // Whether the body is an event stream. A body that has brought only blank bytes, under a
  // content type that does not name an event stream, is not (yet) one.
  bool is_stream() const { return form_ == Form::Events; }
  const std::vector<std::string>& events() const { return events_; }
  // The whole body when it is not an event stream.
  const std::string& whole() const { return whole_; }

 private:
  enum class Form { Unknown, Events, Whole };
  Form form_ = Form::Unknown;
  EventStreamReader reader_;
  std::vector<std::string> events_;
  std::string whole_;  // also the blank bytes read while the form was unknown
};

// Puts one answer together from the data of its events, in order.
class ChatStreamAssembler {
 public:
  // One event's data: a chunk, an {"error": ...} event, or "[DONE]". Events after the end are
  // passed over.
  void event(std::string_view data);

  // Whether [DONE] or an error event has ended the answer.
  bool ended() const { return done_ || !error_.empty(); }

  // The text and the reasoning read since the last call (pieces of one read leave together).
  std::string take_content() { return std::exchange(new_content_, {}); }
  std::string take_reasoning() { return std::exchange(new_reasoning_, {}); }
  // All the text so far.
  const std::string& content() const { return content_; }

  // The answer once the transfer has ended. `status`: the HTTP status; `transport_error`: the
  // client's error when the transfer failed. A stream that ends without [DONE] and without a
  // finish reason, an error event, or a chunk that is not JSON is a failure.
  ChatResult result(long status, std::string_view transport_error) const;

 private:
  struct PartialCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::string content_;
  std::string new_content_;
  std::string new_reasoning_;
  std::string finish_reason_;
  std::string model_;
  std::string error_;  // an error event's message, or why a chunk could not be read
  bool error_from_service_ = false;
  json usage_;
  std::map<long long, PartialCall> calls_;  // by index, in index order
  bool has_choices_ = false;
  bool done_ = false;
};

// Posts `body` (which asks for a stream) to the target and reads the answer as it comes, handing
// text and reasoning to `sink` on the event loop's thread. The target's time-out is the longest
// silence allowed (before the first byte and between two bytes), not a limit on the whole answer.
// A stop requested on `stop` aborts the transfer at once and throws Cancelled.
asio::awaitable<ChatResult> post_streamed(std::string body, ChatTarget target, StreamSink sink,
                                          std::stop_token stop = {});

}  // namespace tavio::chat
