/*
 * Relays one upstream answer to one client through a State shared by the ChatStream and a detached
 * transfer coroutine. Pieces arrive through on_data and State::take as pending bytes, and
 * write_to() drains them to the socket; the timer `wake` is the signal between the two sides, so
 * one coroutine at a time may wait on it. opening() comes first, and write_to() follows only when
 * it returned nothing.
 */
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
  using Form = StreamedAnswer::Form;

  State(const asio::any_io_executor& executor, std::string model) : wake(executor), answer(std::move(model)) {}

  void take(const tavio::http::HttpResponse& head, std::string_view piece) {
    // Read before the piece goes in, so that the piece which settles the form wakes opening() even
    // when it leaves nothing pending.
    const bool deciding = answer.form() == Form::unknown;
    answer.take(head.status, deciding ? content_type_of(head) : std::string(), piece);
    // Holds the upstream back from 64 KiB pending; write_to() resumes the valve once it has taken
    // the bytes.
    if (answer.pending() >= HIGH_WATER) valve->pause();
    if ((deciding && answer.form() != Form::unknown) || answer.pending() > 0) notify();
  }

  void end(tavio::http::HttpResponse outcome) {
    response = std::move(outcome);
    ended = true;
    answer.end(response.ok(), response.status, content_type_of(response));
    notify();
  }

  void notify() { wake.cancel(); }

  asio::awaitable<void> wait() {
    // A deadline that never comes, so notify() ends the wait, and the cancellation lands in `ec`
    // instead of being thrown. A notify() with nobody waiting is lost, which does no harm: callers
    // test the state first, on the same thread, and test it again after waking.
    wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> on_client_gone;
  std::shared_ptr<tavio::http::BodyValve> valve = std::make_shared<tavio::http::BodyValve>();
  asio::steady_timer wake;
  StreamedAnswer answer;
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
  // The callback holds a copy of the stop source, which shares its stop state, and not State,
  // which would then own itself. If the client is gone already, it runs right here and the
  // transfer starts with its stop requested.
  state_->on_client_gone.emplace(std::move(client_gone), [stop = state_->stop]() mutable { stop.request_stop(); });

  tavio::http::HttpRequest transfer = upstream_http_request(request);
  transfer.valve = state_->valve;
  transfer.on_data = [state = state_](const tavio::http::HttpResponse& head, std::string_view piece) { state->take(head, piece); };
  // The coroutine holds its own reference to State, so take() and end() still have it when the
  // ChatStream is destroyed first.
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
  using Form = State::Form;
  while (s->answer.form() == Form::unknown || (s->answer.form() == Form::whole && !s->ended)) co_await s->wait();
  if (s->answer.form() == Form::events) co_return std::nullopt;
  co_return upstream_reply(s->response, s->timeout_s, s->answer.take_whole());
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
  // The deadline covers writes only: the upstream may stay silent for longer than one write may
  // take.
  client.expires_never();
  while (!ec) {
    // Pending bytes go out before `ended` is looked at, so the tail of a finished transfer is not
    // lost.
    if (s->answer.pending() == 0) {
      if (s->ended) break;
      co_await s->wait();
      continue;
    }
    // What came while the last write went out leaves in one write; the upstream may go on meanwhile.
    const std::string bytes = s->answer.take_pending();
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
  // The last chunk declares the body complete. After a broken transfer it is left out, which is
  // how the client can tell that the answer was cut short.
  if (whole && chunked) {
    client.expires_after(WRITE_TIMEOUT);
    co_await asio::async_write(client, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    client.expires_never();
  }

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s->started).count();
  const std::size_t events = s->answer.relay().events();
  // The write error is tested first because the transfer may still be running then, with
  // `response` not yet filled in; the stop request ends it.
  if (ec || s->response.cancelled) {
    s->stop.request_stop();
    log().info("{}: the client went away after {} event(s), {} ms", s->label, events, ms);
  } else if (!whole) {
    log().warn("{}: the upstream's stream broke off after {} event(s): {}", s->label, events, s->response.error);
  } else {
    log().info("{}: streamed {} event(s) in {} ms{}", s->label, events, ms, s->answer.relay().done() ? "" : ", without [DONE]");
  }
  // An HTTP/1.0 answer gives false even when whole, since closing the connection is what ends its
  // body.
  co_return whole && !ec && chunked;
}

}  // namespace tavio::service
