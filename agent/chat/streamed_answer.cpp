/*
 * Splits the body of a chat request's answer into events as it arrives, folds their chunks into
 * one result and hands new text and reasoning to the sink on the way. post_streamed drives this:
 * each piece goes through StreamedBody::feed, then its events through ChatStreamAssembler::event.
 * The events must be used before the next feed or finish, since both clear the list. A body that
 * is not an event stream bypasses the assembler and is parsed whole after the transfer.
 */
#include "chat/streamed_answer.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "chat/event_stream.hpp"
#include "common/cancel.hpp"
#include "common/strings.hpp"

namespace tavio::chat {
namespace {

constexpr std::size_t EVENT_EXCERPT = 300;


// A plain string is taken as it stands, an object gives its message, and other shapes are dumped
// as JSON so that their detail survives.
std::string error_message(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (const std::string* message = text_of(present_member(error, "message"))) return *message;
  return dump_ascii(error);
}

}  // namespace

void ChatStreamAssembler::event(std::string_view data) {
  if (ended()) return;
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  const json chunk = json::parse(data.begin(), data.end(), nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) {
    error_ = "an event of the answer is not a JSON object: " + tavio::excerpt(data, EVENT_EXCERPT);
    return;
  }
  if (const json* error = present_member(chunk, "error"); error != nullptr && !chunk.contains("choices")) {
    error_ = error_message(*error);
    error_from_service_ = true;
    // A non-empty error_ is what marks the failure for ended() and result(), so an empty message
    // has to be replaced.
    if (error_.empty()) error_ = "the server reported an error";
    return;
  }
  if (model_.empty()) {
    if (const std::string* model = text_of(present_member(chunk, "model"))) model_ = *model;
  }
  // Read before the check on choices, because usage can come in a chunk whose choices list is
  // empty; the last one read wins.
  if (const json* usage = present_member(chunk, "usage"); usage != nullptr && usage->is_object()) usage_ = *usage;
  const json* choices = present_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  has_choices_ = true;
  const json& choice = choices->front();
  if (const std::string* finish = text_of(present_member(choice, "finish_reason")); finish != nullptr && !finish->empty()) {
    finish_reason_ = *finish;
  }
  const json* delta = present_member(choice, "delta");
  if (delta == nullptr) return;
  if (const std::string* text = text_of(present_member(*delta, "content"))) {
    content_ += *text;
    new_content_ += *text;
  }
  for (const char* key : {"reasoning_content", "reasoning"}) {
    if (const std::string* text = text_of(present_member(*delta, key))) new_reasoning_ += *text;
  }
  const json* calls = present_member(*delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  long long position = 0;
  for (const json& fragment : *calls) {
    const json* index = present_member(fragment, "index");
    // A fragment without an integer index is filed under its place in this list: two such
    // fragments in one chunk go to calls 0 and 1.
    PartialCall& call = calls_[index != nullptr && index->is_number_integer() ? index->get<long long>() : position];
    ++position;
    if (const std::string* id = text_of(present_member(fragment, "id")); id != nullptr && call.id.empty()) call.id = *id;
    const json* function = present_member(fragment, "function");
    if (function == nullptr) continue;
    if (const std::string* name = text_of(present_member(*function, "name")); name != nullptr && call.name.empty()) call.name = *name;
    if (const json* arguments = present_member(*function, "arguments")) {
      // Some servers send the arguments whole, as an object rather than as JSON text.
      call.arguments += arguments->is_string() ? arguments->get<std::string>() : dump_ascii(*arguments);
    }
  }
}

ChatResult ChatStreamAssembler::result(long status, std::string_view transport_error) const {
  const std::string http = "HTTP " + std::to_string(status);
  if (!error_.empty()) {
    if (error_from_service_) return ChatError{ChatErrorKind::Proxy, http + ": " + error_, status};
    return ChatError{ChatErrorKind::Connection, error_, status};
  }
  // After [DONE] the answer is complete and a transport error no longer matters; a finish reason
  // alone does not excuse one.
  if (!transport_error.empty() && !done_) {
    return ChatError{ChatErrorKind::Connection, "the answer broke off: " + std::string(transport_error), 0};
  }
  if (!done_ && finish_reason_.empty()) {
    return ChatError{ChatErrorKind::Connection, "the answer broke off before its end (" + http + ")", status};
  }
  ChatAnswer out;
  out.content = content_;
  // With no finish reason, this point is reached only after [DONE].
  out.finish_reason = finish_reason_.empty() ? (has_choices_ ? "stop" : "") : finish_reason_;
  out.has_choices = has_choices_;
  out.usage = usage_;
  out.model = model_;
  for (const auto& [index, call] : calls_) {
    // The map yields ascending indexes whatever the order of arrival. A missing id is drawn at
    // random, so two calls of result() can then differ.
    out.tool_calls.push_back(ToolCall{call.id.empty() ? "call_" + random_hex(24) : call.id, call.name, call.arguments});
  }
  return out;
}

void StreamedBody::feed(const http::HttpResponse& head, std::string_view piece) {
  events_.clear();
  if (form_ == Form::Unknown) {
    const std::string type = head.header("Content-Type").value_or("");
    const bool event_type = type.find("event-stream") != std::string::npos;
    const std::size_t first = piece.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos && !event_type) {
      whole_.append(piece);
      return;
    }
    const bool opens_json = first != std::string_view::npos && (piece[first] == '{' || piece[first] == '[');
    // The status and a JSON type outrank an event-stream type: a 503 labelled event-stream is
    // still kept whole. Once settled, the form stays for the rest of the body.
    form_ = head.status >= 300 || type.find("json") != std::string::npos || (!event_type && opens_json)
                ? Form::Whole
                : Form::Events;
    if (form_ == Form::Events && !whole_.empty()) {
      // The blank bytes held while the form was unknown come first.
      reader_.feed(std::exchange(whole_, {}), events_);
    }
  }
  if (form_ == Form::Whole) {
    whole_.append(piece);
    return;
  }
  reader_.feed(piece, events_);
}

void StreamedBody::finish() {
  events_.clear();
  if (form_ == Form::Events) reader_.finish(events_);
}

asio::awaitable<ChatResult> post_streamed(std::string body, ChatTarget target, StreamSink sink, std::stop_token stop) {
  throw_if_stopped(stop);
  target.stream = true;
  // The state the transfer's reader fills; it lives in this frame, which outlives the transfer.
  struct Reading {
    StreamedBody body;
    ChatStreamAssembler answer;
  };
  auto reading = std::make_shared<Reading>();

  // Drains the assembler after all events of a piece, so several chunks reach the sink as one
  // call, reasoning before text. The buffers are emptied even when a callback is missing.
  auto deliver = [&sink, &reading] {
    for (const std::string& data : reading->body.events()) reading->answer.event(data);
    if (std::string reasoning = reading->answer.take_reasoning(); !reasoning.empty() && sink.on_reasoning) {
      sink.on_reasoning(reasoning);
    }
    if (std::string text = reading->answer.take_content(); !text.empty() && sink.on_content) sink.on_content(text);
  };

  http::HttpRequest request = chat_http_request(std::move(body), target);
  // `deliver` is captured by reference, so this callback may run only while the coroutine is
  // suspended in the transfer below.
  request.on_data = [reading, &deliver](const http::HttpResponse& head, std::string_view piece) {
    reading->body.feed(head, piece);
    deliver();
  };
  const http::HttpResponse response = co_await http::http_request(std::move(request), stop);
  throw_if_stopped(stop);

  if (!reading->body.is_stream()) {
    // ok() tells whether the transfer worked, not whether the status was good: an HTTP 503 goes on
    // to parse_chat_answer.
    if (!response.ok()) co_return ChatResult(ChatError{ChatErrorKind::Connection, response.error, 0});
    ChatResult result = parse_chat_answer(response.status, reading->body.whole());
    if (result.ok()) {
      if (!result.answer().reasoning.empty() && sink.on_reasoning) sink.on_reasoning(result.answer().reasoning);
      if (!result.answer().content.empty() && sink.on_content) sink.on_content(result.answer().content);
    }
    co_return result;
  }
  if (response.ok()) {
    // Only a completed transfer flushes the last event. After a broken one the remainder may be
    // half a chunk, whose parse error would hide the transport error.
    reading->body.finish();
    deliver();
  }
  co_return reading->answer.result(response.ok() ? response.status : 0, response.error);
}

}  // namespace tavio::chat
