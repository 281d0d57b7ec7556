/*
 * Plays a chat-completions service from a list of steps: a POST takes the first step that fits its
 * body, and that step says what is answered and when. handle records the request, waits for the
 * step's gate and delay, then sends the step's raw text, body or error, or has build_answer make a
 * full answer that stream_answer may turn into events. Targets under the control prefix inspect
 * and steer the script over HTTP instead. Steps and records are shared with the test's threads
 * under a mutex, while gates belong to the server's thread, so open_gate posts its work there.
 */
#include "testing/scripted_chat_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/utf8.hpp"
#include "testing/http_server.hpp"

namespace tavio::testing {
namespace {

constexpr std::string_view CONTROL_PREFIX = "/_script/";
// The longest a request stays at a closed gate, so a test that forgets to open one ends with an
// answer instead of hanging.
constexpr auto GATE_LIMIT = std::chrono::seconds(60);

// Compares header names, whose case does not matter in HTTP. The casts are needed because tolower
// is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

json error_body(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "scripted_error"}}}};
}

Response json_response(unsigned status, const json& body) {
  return make_response(status, dump_ascii(body), "application/json");
}

// Takes files as an object of path to content or as an array of [path, content] pairs. The array
// form keeps the order given and may name a path twice; other kinds of value give no files.
std::vector<std::pair<std::string, std::string>> step_files(const json& files) {
  std::vector<std::pair<std::string, std::string>> out;
  if (files.is_object()) {
    for (auto it = files.begin(); it != files.end(); ++it) out.emplace_back(it.key(), it.value().get<std::string>());
  } else if (files.is_array()) {
    for (const auto& pair : files) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  return out;
}

// The chat-completions answer that a step describes.
json build_answer(const json& step, const json& request, std::size_t body_size, std::size_t sequence) {
  json message = {{"role", "assistant"}};
  json calls = json::array();
  if (step.contains("tool_calls")) {
    std::size_t n = 0;
    for (const auto& call : step.at("tool_calls")) {
      ++n;
      json out = json::object();
      // A call without an id gets a made-up one, such as call_3_2 for the second call in the
      // answer to the third recorded request. An id of null leaves the member out, to play a
      // service that sends none.
      if (!call.contains("id")) {
        out["id"] = "call_" + std::to_string(sequence) + "_" + std::to_string(n);
      } else if (!call.at("id").is_null()) {
        out["id"] = call.at("id");
      }
      out["type"] = "function";
      // Arguments given as a string go out unchanged, so a step can script text that is not valid
      // JSON; other values are serialized, as the chat format carries arguments as a string.
      const json args = call.value("arguments", json(json::object()));
      out["function"] = {{"name", call.value("name", "")},
                         {"arguments", args.is_string() ? args.get<std::string>() : dump_ascii(args)}};
      calls.push_back(std::move(out));
    }
  }

  // Stays null when the step has tool calls but no content; with neither, the answer holds an
  // empty string.
  json content;
  if (step.contains("content")) {
    content = step.at("content");
  } else if (calls.empty()) {
    content = "";
  }
  // The listing follows the step's own text after a blank line, or stands alone when there is
  // none.
  if (step.contains("files")) {
    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    if (!text.empty()) text += "\n\n";
    text += listing_text(step_files(step.at("files")));
    content = text;
  }
  message["content"] = content;
  if (!calls.empty()) message["tool_calls"] = calls;

  json choice = {{"index", 0}, {"message", message}};
  // An explicit null drops the member from the answer; a step that says nothing gets the reason
  // that fits, depending on whether there are calls.
  if (step.contains("finish_reason")) {
    if (!step.at("finish_reason").is_null()) choice["finish_reason"] = step.at("finish_reason");
  } else {
    choice["finish_reason"] = calls.empty() ? "stop" : "tool_calls";
  }

  // A rough count of four bytes, or four code points of content, per token, rounded down: a body
  // of 4,000 bytes and a content of 50 code points give 1000 and 12. Tool calls add nothing to it.
  const long long prompt = static_cast<long long>(body_size / 4);
  const long long completion = content.is_string() ? static_cast<long long>(cp_count(content.get<std::string>()) / 4) : 0;
  json answer = {{"id", "chatcmpl-scripted-" + std::to_string(sequence)},
                 {"object", "chat.completion"},
                 {"created", 0},
                 {"model", request.is_object() && request.contains("model") ? request.at("model") : json("scripted")},
                 {"choices", json::array({choice})}};
  // A step's usage is taken as it is, so a null here also keeps the usage event out of a stream.
  answer["usage"] = step.contains("usage") ? step.at("usage")
                                            : json{{"prompt_tokens", prompt},
                                                   {"completion_tokens", completion},
                                                   {"total_tokens", prompt + completion}};
  return answer;
}

// Cuts by code points, not bytes, so no character is split between two events. A size of 0 falls
// back to 16, and empty text gives no pieces at all.
std::vector<std::string> cp_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  return cp_chunks(text, size == 0 ? 16 : size);
}

// The events of a streamed answer, each as its data text.
std::vector<std::string> answer_events(const json& step, const json& answer, const json& request) {
  const json base = {{"id", answer.at("id")}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", answer.at("model")}};
  // Wraps one delta in the members that the chunks share. The finish reason is null unless given,
  // as in chunks before the last.
  auto chunk = [&](json delta, json finish = nullptr) {
    json c = base;
    c["choices"] = json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}});
    return dump_ascii(c);
  };
  const std::size_t piece = step.value("piece_chars", std::size_t{16});
  const json& choice = answer.at("choices").at(0);
  const json& message = choice.at("message");
  std::vector<std::string> events;
  // The opening event carries the role and empty content; reasoning, content and tool calls follow
  // in that order.
  events.push_back(chunk(json{{"role", "assistant"}, {"content", ""}}));
  if (step.contains("reasoning")) {
    // The key can be changed because services differ in the member that carries reasoning.
    const std::string key = step.value("reasoning_key", std::string("reasoning_content"));
    for (const auto& p : cp_pieces(step.at("reasoning").get<std::string>(), piece)) events.push_back(chunk(json{{key, p}}));
  }
  if (message.at("content").is_string()) {
    for (const auto& p : cp_pieces(message.at("content").get<std::string>(), piece)) events.push_back(chunk(json{{"content", p}}));
  }
  if (message.contains("tool_calls")) {
    // Each call's head (index, id, type, name), then its arguments in pieces; interleaved: the
    // calls' pieces take turns.
    std::vector<std::vector<std::string>> per_call;
    // The index ties a later argument piece to its call, as those pieces repeat neither id nor
    // name.
    std::size_t index = 0;
    for (const json& call : message.at("tool_calls")) {
      json head = {{"index", index}};
      if (call.contains("id")) head["id"] = call.at("id");
      head["type"] = "function";
      head["function"] = {{"name", call.at("function").at("name")}, {"arguments", ""}};
      std::vector<std::string> parts{chunk(json{{"tool_calls", json::array({head})}})};
      for (const auto& p : cp_pieces(call.at("function").at("arguments").get<std::string>(), piece)) {
        parts.push_back(chunk(json{{"tool_calls", json::array({json{{"index", index}, {"function", {{"arguments", p}}}}})}}));
      }
      per_call.push_back(std::move(parts));
      ++index;
    }
    // Takes the first part of each call, then the second of each, until a round finds none. With
    // three parts in call A and two in B the order is A0 B0 A1 B1 A2, so a head still comes before
    // its own arguments.
    if (step.value("interleave", false)) {
      for (std::size_t i = 0;; ++i) {
        bool any = false;
        for (const auto& parts : per_call) {
          if (i < parts.size()) {
            events.push_back(parts[i]);
            any = true;
          }
        }
        if (!any) break;
      }
    } else {
      for (const auto& parts : per_call) events.insert(events.end(), parts.begin(), parts.end());
    }
  }
  // The error takes the place of the ending: neither a finish reason nor usage follows it.
  if (step.contains("stream_error")) {
    events.push_back(dump_ascii(error_body(step.at("stream_error").get<std::string>())));
    return events;
  }
  if (choice.contains("finish_reason")) events.push_back(chunk(json::object(), choice.at("finish_reason")));
  // Usage goes out only when the request asked for it, in an extra last event whose choices are
  // empty.
  const json options = request.is_object() ? request.value("stream_options", json::object()) : json::object();
  if (options.is_object() && options.value("include_usage", false) && answer.contains("usage") && !answer.at("usage").is_null()) {
    json last = base;
    last["choices"] = json::array();
    last["usage"] = answer.at("usage");
    events.push_back(dump_ascii(last));
  }
  return events;
}

// The event stream of a step's answer (see the header for the step's stream members).
StreamedResponse stream_answer(const json& step, const json& answer, const json& request,
                               const std::function<asio::awaitable<void>()>& pause) {
  StreamedResponse out;
  out.status = step.value("status", 200u);
  const std::chrono::milliseconds delay{step.value("piece_delay_ms", 0LL)};
  std::vector<std::string> texts;
  // Scripted events are sent byte for byte, line ends included. The members for line format,
  // errors and cutting in the other branch have no effect on them.
  if (step.contains("events")) {
    for (const auto& e : step.at("events")) texts.push_back(e.get<std::string>());
  } else {
    const bool crlf = step.value("crlf", false);
    const std::string eol = crlf ? "\r\n" : "\n";
    const std::string prefix = step.value("no_space", false) ? "data:" : "data: ";
    const bool comments = step.value("comments", false);
    const bool split = step.value("split_data_lines", false);
    std::vector<std::string> events = answer_events(step, answer, request);
    const bool error_event = step.contains("stream_error");
    // The number of events to keep; -1 means no cut. With 0 not one event is sent, and a number
    // beyond the last event keeps them all but still drops the end marker and cuts the connection.
    const long long cut_after = step.value("cut_after", -1LL);
    if (cut_after >= 0 && static_cast<std::size_t>(cut_after) < events.size()) events.resize(static_cast<std::size_t>(cut_after));
    std::size_t n = 0;
    for (const std::string& data : events) {
      std::string text;
      // Adds a comment line and the fields a client may meet besides data, with ids counting from
      // 1.
      if (comments) text += ": keep-alive" + eol + "event: message" + eol + "id: " + std::to_string(++n) + eol + "retry: 1000" + eol;
      // Splits the data after its first comma into two data lines, which a reader of event streams
      // has to join again with a newline.
      const std::size_t comma = split ? data.find(',') : std::string::npos;
      if (comma != std::string::npos) {
        text += prefix + data.substr(0, comma + 1) + eol + prefix + data.substr(comma + 1) + eol;
      } else {
        text += prefix + data + eol;
      }
      // The extra line end makes the blank line that closes an event.
      texts.push_back(text + eol);
    }
    // Neither case sends the end marker. A cut also breaks off the body, while after an error
    // event the body ends normally.
    if (cut_after >= 0 || error_event) {
      out.cut = cut_after >= 0;
    } else {
      texts.push_back(prefix + "[DONE]" + eol + eol);
    }
  }
  // Joins the whole stream and cuts it anew without regard to events: 10 bytes at a size of 4
  // become pieces of 4, 4 and 2. This shows whether a client can reassemble lines. From here on,
  // the delay and the pause count these pieces.
  if (const std::size_t bytes = step.value("split_bytes", std::size_t{0}); bytes > 0) {
    std::string all;
    for (const auto& t : texts) all += t;
    texts.clear();
    for (std::size_t i = 0; i < all.size(); i += bytes) texts.push_back(all.substr(i, bytes));
  }
  // The number of pieces sent before the pause: 2 holds back the third. Without a gate the value
  // lies past the last index and never matches.
  const std::size_t pause_at = step.contains("pause_gate") ? step.value("pause_after", std::size_t{0}) : texts.size() + 1;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The first piece goes out without delay, so the delay lies between pieces.
    StreamPiece piece{std::move(texts[i]), i == 0 ? std::chrono::milliseconds(0) : delay, nullptr};
    if (i == pause_at) piece.before = pause;
    out.pieces.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

// Gives the first value when a header was sent more than once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

json RecordedRequest::to_json() const {
  json h = json::object();
  // A repeated name keeps its last value here, unlike in header().
  for (const auto& [key, value] : headers) h[key] = value;
  return json{{"method", method}, {"target", target}, {"headers", h}, {"body", body}};
}

struct ScriptedChatServer::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<json> steps;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedRequest> planning_checks;
  std::vector<RecordedRequest> set_aside;
  // Counts the requests kept in the plain list, and goes into the ids of their answers. Planning
  // checks and requests set aside do not raise it, so they cannot shift the ids a test expects.
  std::size_t sequence = 0;

  // Gates, touched on the server's thread only.
  std::map<std::string, bool> gates_open;
  std::map<std::string, std::vector<asio::steady_timer*>> gate_waiters;

  std::unique_ptr<TestHttpServer> server;  // last: stopped before the state above goes

  // A planning check only takes a step whose "match" holds the check's first line: the check
  // quotes the user's request, so a step matching words of the request is not meant for it.
  std::optional<json> take_step(const std::string& body, bool planning_check) {
    std::lock_guard lock(mutex);
    // The first step that fits wins, in script order. Steps passed over stay where they are for
    // later requests.
    for (auto it = steps.begin(); it != steps.end(); ++it) {
      if (planning_check && !(it->contains("match") && it->at("match").is_string() &&
                              it->at("match").get<std::string>().find(PLANNING_CHECK_MARKER) != std::string::npos)) {
        continue;
      }
      // The match is plain text looked for in the raw body, so it must be written as it appears
      // there, JSON escapes included. A step without one fits whatever request reaches this line.
      if (it->contains("match") && body.find(it->at("match").get<std::string>()) == std::string::npos) continue;
      json step = *it;
      // A repeating step stays in place and hides later ones that would fit the same requests.
      if (!it->value("repeat", false)) steps.erase(it);
      return step;
    }
    return std::nullopt;
  }

  void add_steps(const json& more) {
    std::lock_guard lock(mutex);
    // Accepts a list of steps, an object with a list under "steps", or one bare step. Other values
    // add nothing.
    if (more.is_array()) {
      for (const auto& s : more) steps.push_back(s);
    } else if (more.is_object() && more.contains("steps")) {
      for (const auto& s : more.at("steps")) steps.push_back(s);
    } else if (more.is_object()) {
      steps.push_back(more);
    }
  }

  // Must run on the server's thread. A gate stays open for good, so opening it before a request
  // reaches it works too. Cancelling only wakes the waiters; each removes its own timer once it
  // resumes, so the list does not change during this loop.
  void open_gate_here(const std::string& name) {
    gates_open[name] = true;
    for (auto* timer : gate_waiters[name]) timer->cancel();
  }

  // Returns whether the gate is open, at the latest when the limit has passed. The timer lives in
  // this coroutine's frame and serves only as something to wake: being cancelled and running out
  // both resume it, and the loop then looks at the gate again.
  asio::awaitable<bool> wait_gate(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + GATE_LIMIT;
    while (!gates_open[name] && std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(deadline);
      gate_waiters[name].push_back(&timer);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto& waiters = gate_waiters[name];
      // The pointer has to go before the timer does at the end of this round, or opening the gate
      // later would touch a dead object.
      waiters.erase(std::remove(waiters.begin(), waiters.end(), &timer), waiters.end());
    }
    co_return gates_open[name];
  }

  asio::awaitable<Response> control(Request request) {
    const std::string target(request.target());
    const std::string route = target.substr(CONTROL_PREFIX.size());
    // These reads take no step and leave no record, so a test can poll them without changing what
    // it observes.
    if ((route == "requests" || route == "planning_checks") && request.method() == bhttp::verb::get) {
      json out = json::array();
      {
        std::lock_guard lock(mutex);
        for (const auto& r : route == "requests" ? requests : planning_checks) out.push_back(r.to_json());
      }
      co_return json_response(200, out);
    }
    if (route == "steps" && request.method() == bhttp::verb::post) {
      const json more = json::parse(request.body(), nullptr, false);
      // Refused as a whole, so the script stays as it was.
      if (more.is_discarded()) co_return json_response(400, error_body("steps are not JSON"));
      add_steps(more);
      co_return json_response(200, json{{"steps_left", steps_left()}});
    }
    if (route.starts_with("gates/") && request.method() == bhttp::verb::post) {
      // Already on the server's thread, so the gate can be opened directly. The 6 skips "gates/":
      // the route gates/go opens the gate go.
      open_gate_here(route.substr(6));
      co_return json_response(200, json{{"opened", route.substr(6)}});
    }
    co_return json_response(404, error_body("unknown control route " + target));
  }

  std::size_t steps_left() const {
    std::lock_guard lock(mutex);
    return steps.size();
  }

  asio::awaitable<Reply> handle(Request request) {
    if (std::string_view(request.target()).starts_with(CONTROL_PREFIX)) {
      Response r = co_await control(std::move(request));
      co_return r;
    }
    if (request.method() != bhttp::verb::post) {
      co_return json_response(404, error_body("chat requests are POSTs"));
    }

    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    record.body = request.body();
    record.body_json = json::parse(record.body, nullptr, false);
    // A body that is not JSON is kept as text, with null as its parsed form; the request still
    // takes a step.
    if (record.body_json.is_discarded()) record.body_json = nullptr;
    // Copied here because the record is moved into one of the lists below, while the answer still
    // needs the parsed request.
    const json request_json = record.body_json;
    const bool planning_check = request.body().find(PLANNING_CHECK_MARKER) != std::string::npos;
    std::optional<json> step = take_step(request.body(), planning_check);
    const bool aside = step && step->value("aside", false);
    std::size_t sequence = 0;
    {
      // Recorded before the gate and the delay, so a test can wait until the request is there and
      // then open the gate it stands at.
      std::lock_guard lock(mutex);
      if (planning_check) {
        planning_checks.push_back(std::move(record));
      } else if (aside) {
        set_aside.push_back(std::move(record));
      } else {
        requests.push_back(std::move(record));
        sequence = ++this->sequence;
      }
    }
    // Only the plain list has a waiter, so the other two need no wake-up.
    if (!planning_check && !aside) arrived.notify_all();

    // A planning check without a step of its own gets the standard answer, so scripts need not
    // provide for it. Other requests without a step fail loudly with a 500.
    if (!step && planning_check) step = json{{"content", std::string(NO_PLANNING_ANSWER)}};
    if (!step) co_return json_response(500, error_body("scripted chat server: no step left"));
    // Opened before this step waits at its own gate, so two steps can each open the gate the other
    // waits for and so prove that their requests overlap.
    if (step->contains("opens")) open_gate_here(step->at("opens").get<std::string>());

    if (step->contains("wait_for")) {
      const std::string gate = step->at("wait_for").get<std::string>();
      const bool opened = co_await wait_gate(gate);
      if (!opened) co_return json_response(500, error_body("scripted chat server: gate " + gate + " was not opened"));
    }
    // Starts after the gate has opened, and holds up this request alone since the timer does not
    // block the thread.
    if (const long long delay = step->value("delay_ms", 0LL); delay > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(delay));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // The first of raw, body and error that is present decides the answer, and the members for
    // messages and streaming then count for nothing.
    if (step->contains("raw")) {
      co_return make_response(step->value("status", 200), step->at("raw").get<std::string>(), "text/plain");
    }
    if (step->contains("body")) co_return json_response(step->value("status", 200), step->at("body"));
    if (step->contains("error")) {
      co_return json_response(step->value("status", 500), error_body(step->at("error").get<std::string>()));
    }
    json answer = build_answer(*step, request_json, request.body().size(), sequence);
    // A step can turn streaming off for a client that asked for it. Scripted events go out as a
    // stream even to one that did not.
    const bool streamed = request_json.is_object() && request_json.value("stream", false) == true;
    if ((streamed && step->value("stream", true)) || step->contains("events")) {
      std::function<asio::awaitable<void>()> pause;
      if (step->contains("pause_gate")) {
        // The gate's name lives in this function object, which the piece keeps a copy of while the
        // stream is written. The result of the wait is dropped: if the gate stays shut, the stream
        // goes on after the limit.
        pause = [this, gate = step->at("pause_gate").get<std::string>()]() -> asio::awaitable<void> {
          co_await wait_gate(gate);
        };
      }
      co_return stream_answer(*step, answer, request_json, pause);
    }
    co_return json_response(step->value("status", 200), answer);
  }
};

ScriptedChatServer::ScriptedChatServer(json steps, unsigned short port) : impl_(std::make_unique<Impl>()) {
  // The steps go in first because the server starts answering as soon as it is made.
  impl_->add_steps(steps);
  impl_->server = std::make_unique<TestHttpServer>(
      StreamingHandler([impl = impl_.get()](Request request) { return impl->handle(std::move(request)); }), port);
}

ScriptedChatServer::~ScriptedChatServer() { stop(); }

void ScriptedChatServer::stop() {
  // The server object stays after stopping, so its port, address and counters can still be read.
  if (impl_->server) impl_->server->stop();
}

unsigned short ScriptedChatServer::port() const { return impl_->server->port(); }

std::string ScriptedChatServer::url() const { return impl_->server->url("/v1/chat/completions"); }

// Wrapped in an array so that the step is added as it is, even if it has a member named "steps".
void ScriptedChatServer::add_step(json step) { impl_->add_steps(json::array({std::move(step)})); }

void ScriptedChatServer::add_steps(const json& steps) { impl_->add_steps(steps); }

std::size_t ScriptedChatServer::steps_left() const { return impl_->steps_left(); }

// May be called from a test's thread: the gates carry no lock, so the work is posted to the thread
// that owns them. The call returns without waiting for the gate to open.
void ScriptedChatServer::open_gate(const std::string& name) {
  asio::post(impl_->server->executor(), [impl = impl_.get(), name] { impl->open_gate_here(name); });
}

// Returns a copy made under the lock, so the caller can read it while more requests come in.
std::vector<RecordedRequest> ScriptedChatServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedChatServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::vector<RecordedRequest> ScriptedChatServer::planning_checks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->planning_checks;
}

std::vector<RecordedRequest> ScriptedChatServer::set_aside_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->set_aside;
}

std::size_t ScriptedChatServer::abandoned_requests() const { return impl_->server->abandoned_requests(); }

// Waits for the total since the start, not for new arrivals, so it returns at once when enough are
// already there. False means the limit passed first. Planning checks and requests set aside do not
// count.
bool ScriptedChatServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

json text_step(const std::string& content, const std::string& finish_reason) {
  return json{{"content", content}, {"finish_reason", finish_reason}};
}

json tool_calls_step(json calls) { return json{{"tool_calls", std::move(calls)}}; }

json error_step(int status, const std::string& message) { return json{{"status", status}, {"error", message}}; }

// Writes each file as its path on one line, then its content between two fence lines, with a blank
// line between files. A newline is always added after the content, so content that already ends in
// one shows an empty line before the closing fence.
std::string listing_text(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [path, content] : files) {
    if (!out.empty()) out += "\n";
    out += path + "\n```\n" + content + "\n```\n";
  }
  return out;
}

// Takes a bare array or an object holding one under "steps". A single step on its own is refused
// here, though add_steps accepts it. The checks throw with the path in the message, so a broken
// script fails on loading and not in the middle of a test.
json load_script(const std::string& path) {
  const std::string text = read_file_bytes(path);
  json script = json::parse(text, nullptr, false);
  if (script.is_discarded()) throw std::runtime_error(path + " is not valid JSON");
  if (script.is_object() && script.contains("steps")) script = script.at("steps");
  if (!script.is_array()) throw std::runtime_error(path + " holds no array of steps");
  for (const auto& step : script) {
    if (!step.is_object()) throw std::runtime_error(path + ": every step must be an object");
  }
  return script;
}

}  // namespace tavio::testing
