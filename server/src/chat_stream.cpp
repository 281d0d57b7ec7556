#include "chat_stream.hpp"

#include "relay.hpp"
#include "service_log.hpp"

#include <cctype>
#include <functional>
#include <string_view>
#include <utility>

namespace tavio::service {
namespace {

namespace bhttp = boost::beast::http;

// How long one write to the client may take before the client counts as gone.
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);

// The answer's content type in lower case ("" when it has none).
std::string content_type_of(const tavio::http::HttpResponse& response) {
  std::string type = response.header("Content-Type").value_or("");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

}  // namespace

// Everything here runs on the event loop's thread: the transfer's pieces (take), its end (end)
// and the client's side (opening, write_to), which sleeps on `wake` until one of those calls it.
struct ChatStream::State {
  enum class Form { unknown, events, whole };

  State(const asio::any_io_executor& executor, std::string model) : wake(executor), relay(std::move(model)) {}

  // A piece of the upstream's body. The first one that is not blank decides the answer's form: an
  // error status, a JSON content type or a body that opens as JSON is one whole answer.
  void take(const tavio::http::HttpResponse& head, std::string_view piece) {
    if (form == Form::unknown) {
      const std::string type = content_type_of(head);
      const bool event_type = type.find("event-stream") != std::string::npos;
      const std::size_t first = piece.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos && !event_type) {
        held.append(piece);
        return;
      }
      const bool opens_json = first != std::string_view::npos && (piece[first] == '{' || piece[first] == '[');
      form = head.status >= 300 || type.find("json") != std::string::npos || (!event_type && opens_json) ? Form::whole : Form::events;
      if (form == Form::events && !held.empty()) out += relay.feed(std::exchange(held, {}));
      notify();
    }
    if (form == Form::whole) {
      held.append(piece);
      return;
    }
    out += relay.feed(piece);
    if (out.size() >= HIGH_WATER) valve->pause();
    if (!out.empty()) notify();
  }

  // The transfer has ended. A stream that ended whole gives its last event even without the
  // closing blank line; one that broke off gives nothing more.
  void end(tavio::http::HttpResponse outcome) {
    response = std::move(outcome);
    ended = true;
    if (form == Form::unknown && response.ok() && response.status < 300 && content_type_of(response).find("event-stream") != std::string::npos) {
      form = Form::events;
      out += relay.feed(std::exchange(held, {}));
    }
    if (form == Form::unknown) form = Form::whole;
    if (form == Form::events && response.ok()) out += relay.finish();
    notify();
  }

  void notify() { wake.cancel(); }

  asio::awaitable<void> wait() {
    wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> on_client_gone;
  std::shared_ptr<tavio::http::BodyValve> valve = std::make_shared<tavio::http::BodyValve>();
  asio::steady_timer wake;
  EventRelay relay;
  Form form = Form::unknown;
  std::string held;  // blank bytes while the form is unknown; the body of a whole answer
  std::string out;   // the client's bytes not written yet
  bool ended = false;
  tavio::http::HttpResponse response;  // the transfer's outcome, once ended
  long timeout_s = 0;
  std::string label;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

ChatStream::ChatStream(asio::any_io_executor executor, const UpstreamRequest& request, std::string model,
                       std::string label, std::stop_token client_gone)
    : state_(std::make_shared<State>(executor, std::move(model))) {
  state_->timeout_s = request.timeout_s;
  state_->label = std::move(label);
  state_->on_client_gone.emplace(std::move(client_gone), [stop = state_->stop]() mutable { stop.request_stop(); });

  tavio::http::HttpRequest transfer = upstream_http_request(request);
  transfer.valve = state_->valve;
  transfer.on_data = [state = state_](const tavio::http::HttpResponse& head, std::string_view piece) { state->take(head, piece); };
  asio::co_spawn(
      executor,
      [state = state_, transfer = std::move(transfer)]() mutable -> asio::awaitable<void> {
        tavio::http::HttpResponse outcome = co_await tavio::http::http_request(std::move(transfer), state->stop.get_token());
        state->end(std::move(outcome));
      },
      asio::detached);
}

ChatStream::~ChatStream() { state_->stop.request_stop(); }

asio::awaitable<std::optional<UpstreamReply>> ChatStream::opening() {
  const std::shared_ptr<State> s = state_;
  while (s->form == State::Form::unknown || (s->form == State::Form::whole && !s->ended)) co_await s->wait();
  if (s->form == State::Form::events) co_return std::nullopt;
  co_return upstream_reply(s->response, s->timeout_s, std::exchange(s->held, {}));
}

asio::awaitable<bool> ChatStream::write_to(boost::beast::tcp_stream& client,
                                           bhttp::response<bhttp::string_body> head) {
  const std::shared_ptr<State> s = state_;
  // HTTP/1.0 knows no chunks: its body ends where the connection does.
  const bool chunked = head.version() >= 11;
  if (chunked) {
    head.chunked(true);
  } else {
    head.keep_alive(false);
  }
  boost::system::error_code ec;
  bhttp::response_serializer<bhttp::string_body> serializer{head};
  client.expires_after(WRITE_TIMEOUT);
  co_await bhttp::async_write_header(client, serializer, asio::redirect_error(asio::use_awaitable, ec));
  client.expires_never();
  while (!ec) {
    if (s->out.empty()) {
      if (s->ended) break;
      co_await s->wait();
      continue;
    }
    // What came while the last write went out leaves in one write; the upstream may go on meanwhile.
    const std::string bytes = std::exchange(s->out, {});
    s->valve->resume();
    client.expires_after(WRITE_TIMEOUT);
    if (chunked) {
      co_await asio::async_write(client, bhttp::make_chunk(asio::buffer(bytes)), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    }
    client.expires_never();
  }
  const bool whole = !ec && s->response.ok();
  if (whole && chunked) {
    client.expires_after(WRITE_TIMEOUT);
    co_await asio::async_write(client, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    client.expires_never();
  }

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s->started).count();
  const std::size_t events = s->relay.events();
  if (ec || s->response.cancelled) {
    s->stop.request_stop();
    log().info("{}: the client went away after {} event(s), {} ms", s->label, events, ms);
  } else if (!whole) {
    log().warn("{}: the upstream's stream broke off after {} event(s): {}", s->label, events, s->response.error);
  } else {
    log().info("{}: streamed {} event(s) in {} ms{}", s->label, events, ms, s->relay.done() ? "" : ", without [DONE]");
  }
  co_return whole && !ec && chunked;
}

}  // namespace tavio::service
