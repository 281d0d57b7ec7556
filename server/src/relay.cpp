/*
 * Rewrites chat answers as text: it renames the model inside a completion or a stream chunk,
 * frames data as server-sent events, and turns a whole completion into such events. StreamedAnswer
 * takes the body's pieces and settles once whether they are one whole answer, collected in held_,
 * or an event stream, passed on to its EventRelay, whose output gathers in out_. EventRelay puts
 * what its reader completes through with_model and sse_event until [DONE]. Pieces must arrive in
 * order and end must follow the last one, since it settles a form that is still unknown and
 * flushes the reader.
 */
#include "relay.hpp"

#include <algorithm>
#include <cctype>

#include "common/json.hpp"
#include "gateway.hpp"

namespace tavio::service {
namespace {

// The parsed object of `text`, or nothing (not an object, or too deep or large to parse).
std::optional<json> parse_object(std::string_view text) {
  // The look at the first character turns away [DONE] and other text that is no object before the
  // shape check and the parse.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  if (json_shape_problem(text)) return std::nullopt;
  // With exceptions turned off, text that fails to parse gives a discarded value, which is not an
  // object and so ends as nullopt too.
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

bool is_done(std::string_view data) {
  const std::size_t first = data.find_first_not_of(" \t\r\n");
  const std::size_t last = data.find_last_not_of(" \t\r\n");
  return first != std::string_view::npos && data.substr(first, last + 1 - first) == "[DONE]";
}

// A message of a whole answer as the delta of a chunk: the role first, the content always, each
// tool call with its index and its arguments as text (the form streamed chunks use).
json message_delta(const json& message) {
  json delta = json::object();
  const auto role = message.find("role");
  delta["role"] = role != message.end() && role->is_string() ? *role : json("assistant");
  // Null comes first so that the member is there even when the message has no content; otherwise
  // the loop overwrites it.
  delta["content"] = nullptr;
  for (const auto& [key, value] : message.items()) {
    if (key == "role") continue;
    if (key != "tool_calls" || !value.is_array()) {
      delta[key] = value;
      continue;
    }
    json calls = json::array();
    std::size_t index = 0;
    for (const json& call : value) {
      // The index is the call's place in the array, and an "index" that the call brings itself is
      // skipped below: the second call gets 1 whatever it said.
      json indexed = {{"index", index++}};
      if (call.is_object()) {
        for (const auto& [name, member] : call.items()) {
          if (name != "index") indexed[name] = member;
        }
        const auto function = indexed.find("function");
        if (function != indexed.end() && function->is_object()) {
          const auto arguments = function->find("arguments");
          // Arguments given as an object become its JSON text, so {"a":1} turns into a string of
          // those seven characters. Text and null stay as they are.
          if (arguments != function->end() && !arguments->is_string() && !arguments->is_null()) {
            *arguments = dump_ascii(*arguments);
          }
        }
      }
      calls.push_back(std::move(indexed));
    }
    delta[key] = std::move(calls);
  }
  return delta;
}

}  // namespace

std::string with_model(std::string_view text, std::string_view model) {
  if (model.empty()) return std::string(text);
  std::optional<json> parsed = parse_object(text);
  if (!parsed) return std::string(text);
  const auto it = parsed->find("model");
  // An object that already names this model goes back byte for byte; only a real change is
  // serialised again.
  if (it == parsed->end() || (it->is_string() && it->get_ref<const std::string&>() == model)) return std::string(text);
  *it = std::string(model);
  return dump_ascii(*parsed);
}

std::string sse_event(std::string_view data) {
  std::string out;
  // Room for a single line: six bytes of "data: " and two newlines. Data with more lines makes the
  // string grow.
  out.reserve(data.size() + 8);
  for (std::size_t start = 0;;) {
    // "a\nb" gives "data: a" and then "data: b". The loop leaves only after a piece without a
    // newline, so empty data still gives one "data: " line.
    const std::size_t end = data.find('\n', start);
    out += "data: ";
    out.append(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

std::string EventRelay::feed(std::string_view bytes) {
  read_.clear();
  reader_.feed(bytes, read_);
  return relay();
}

std::string EventRelay::finish() {
  read_.clear();
  reader_.finish(read_);
  return relay();
}

std::string EventRelay::relay() {
  std::string out;
  for (const std::string& data : read_) {
    // Tested before each event, so [DONE] itself is still written and counted, while what follows
    // it in this piece or a later one is dropped.
    if (done_) break;
    done_ = is_done(data);
    out += sse_event(done_ ? data : with_model(data, model_));
    ++relayed_;
  }
  return out;
}

namespace {

// `word` must be lower case already: only the characters of `text` are folded.
bool contains_lower(std::string_view text, std::string_view word) {
  const auto at = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return at != text.end();
}

}  // namespace

void StreamedAnswer::take(int status, std::string_view content_type, std::string_view piece) {
  if (piece.empty()) return;  // an empty transfer may still report a piece
  if (form_ == Form::unknown) {
    const std::size_t first = piece.find_first_not_of(" \t\r\n");
    const bool event_type = contains_lower(content_type, "event-stream");
    if (first == std::string_view::npos && !event_type) {
      held_.append(piece);
      return;
    }
    const bool opens_json = first != std::string_view::npos && (piece[first] == '{' || piece[first] == '[');
    // An error status or a JSON type wins even over an event-stream type. The first character
    // counts only without an event-stream type: status 200 with text/plain and "{" is whole, with
    // text/event-stream and "{" it is events.
    const bool whole = status >= 300 || contains_lower(content_type, "json") || (!event_type && opens_json);
    form_ = whole ? Form::whole : Form::events;
    // The held blanks came before this piece in the body, so the reader gets them first.
    if (form_ == Form::events && !held_.empty()) out_ += relay_.feed(std::exchange(held_, {}));
  }
  if (form_ == Form::whole) {
    held_.append(piece);
    return;
  }
  out_ += relay_.feed(piece);
}

void StreamedAnswer::end(bool ok, int status, std::string_view content_type) {
  if (form_ == Form::unknown) {
    // Decided as the first piece would have been, had one come whole.
    const bool events = ok && status < 300 && contains_lower(content_type, "event-stream") &&
                        !contains_lower(content_type, "json");
    form_ = events ? Form::events : Form::whole;
    if (form_ == Form::events) out_ += relay_.feed(std::exchange(held_, {}));
  }
  if (form_ == Form::events && ok) out_ += relay_.finish();
}

std::optional<std::string> completion_as_events(std::string_view answer, std::string_view model, bool include_usage) {
  const std::optional<json> parsed = parse_object(answer);
  if (!parsed) return std::nullopt;
  const auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty()) return std::nullopt;

  json base = json::object();
  for (const auto& [key, value] : parsed->items()) {
    // The usage stays out of the base, which is copied into each chunk; it goes into a chunk of
    // its own at the end.
    if (key != "choices" && key != "usage") base[key] = value;
  }
  base["object"] = "chat.completion.chunk";
  if (!model.empty() && base.contains("model")) base["model"] = std::string(model);

  json deltas = json::array();
  json finishes = json::array();
  std::size_t position = 0;
  for (const json& choice : *choices) {
    if (!choice.is_object()) return std::nullopt;
    const auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) return std::nullopt;
    // A choice without an index gets its place in the array, so both chunks name it alike.
    const json index = choice.contains("index") ? choice.at("index") : json(position);
    ++position;
    const auto reason = choice.find("finish_reason");
    deltas.push_back({{"index", index}, {"delta", message_delta(*message)}, {"finish_reason", nullptr}});
    finishes.push_back({{"index", index},
                        {"delta", json::object()},
                        {"finish_reason", reason != choice.end() && !reason->is_null() ? *reason : json("stop")}});
  }

  // Works on a copy of the base, so what one chunk sets does not reach the next.
  auto chunk = [&base](const char* key, json value) {
    json c = base;
    c[key] = std::move(value);
    return sse_event(dump_ascii(c));
  };
  std::string out = chunk("choices", std::move(deltas));
  out += chunk("choices", std::move(finishes));
  const auto usage = parsed->find("usage");
  if (include_usage && usage != parsed->end() && !usage->is_null()) {
    json last = base;
    last["choices"] = json::array();
    last["usage"] = *usage;
    out += sse_event(dump_ascii(last));
  }
  out += sse_event("[DONE]");
  return out;
}

}  // namespace tavio::service
