#include "server/websocket_session.hpp"

#include <chrono>

#include "common/blocking.hpp"
#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "protocol/messages.hpp"
#include "server/client_handler.hpp"

namespace tavio::server {
namespace {

bool is_file_tree(const json& message) {
  if (!message.is_object()) return false;
  const auto it = message.find("type");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "file_tree";
}

protocol::ParsedFrame parse_frame(const std::string& text) {
  try {
    return protocol::parse_client_message(text);
  } catch (const std::exception& e) {
    return protocol::ParseError{std::string("Internal error: ") + e.what()};
  }
}

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, ServerOptions options)
    : ws_(std::move(stream)), executor_(ws_.get_executor()), options_(options), inbox_signal_(executor_) {}

// What the client's work held is free once the connection is gone.
WebSocketSession::~WebSocketSession() { release_free_memory(); }

// ---- sending ----

void WebSocketSession::send(const json& message) {
  if (!open_ || ws_.next_layer().close_sent()) return;
  send_text(dump_ascii(message), is_file_tree(message));
}

void WebSocketSession::send_text(std::string text, bool file_tree) {
  if (!open_ || ws_.next_layer().close_sent()) return;
  Outgoing out{std::move(text), file_tree};
  if (out.file_tree) {
    // Only the newest tree matters to a client that has not taken the previous one yet.
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (!it->file_tree) continue;
      queued_bytes_ -= it->text.size();
      queued_.erase(it);
      break;
    }
  }
  queued_bytes_ += out.text.size();
  queued_.push_back(std::move(out));
  if (queued_bytes_ > options_.max_queued_bytes) {
    drop_slow_client();
    return;
  }
  if (write_under_way_ || flush_posted_) return;
  // The write starts once the sender yields, so that the messages of one step of a turn
  // (a tool's start and result, the status after it) leave together in one write.
  flush_posted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    if (!self->write_under_way_ && !self->queued_.empty() && !self->ws_.next_layer().close_sent()) {
      self->write_queued();
    }
  });
}

void WebSocketSession::write_queued() {
  write_under_way_ = true;
  writing_.clear();
  for (Outgoing& out : queued_) writing_.push_back(std::move(out.text));
  queued_.clear();
  headers_.clear();
  for (const std::string& text : writing_) headers_.push_back(text_frame_header(text.size()));
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * writing_.size());
  for (std::size_t i = 0; i < writing_.size(); ++i) {
    buffers.push_back(headers_[i].buffer());
    buffers.push_back(asio::buffer(writing_[i]));
  }
  ws_.next_layer().async_write_exclusive(std::move(buffers), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->write_under_way_ = false;
    for (const std::string& text : self->writing_) self->queued_bytes_ -= text.size();
    self->writing_.clear();
    if (ec) {
      self->open_ = false;
      for (const Outgoing& out : self->queued_) self->queued_bytes_ -= out.text.size();
      self->queued_.clear();
      return;
    }
    if (!self->queued_.empty() && !self->ws_.next_layer().close_sent()) self->write_queued();
  });
}

void WebSocketSession::drop_slow_client() {
  LOG_WARN("Closing a client that does not read: {} bytes waiting to be sent", queued_bytes_);
  open_ = false;
  for (const Outgoing& out : queued_) queued_bytes_ -= out.text.size();
  queued_.clear();
  // An abortive close: what the kernel still holds for the client is dropped at once instead of
  // trickling out to a reader that does not read. The reader and a write under way end with an
  // error, which takes the client's leaving path.
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// ---- receiving ----

void WebSocketSession::wake_handler() { inbox_signal_.cancel(); }

void WebSocketSession::on_cancel() {
  if (!handling_) {
    send(protocol::status_msg("cancelled"));  // nothing runs: the answer is all there is to do
    return;
  }
  if (!handling_->stop_requested()) LOG_INFO("Cancel requested by the client");
  handling_->request_stop();
}

void WebSocketSession::client_gone() {
  reading_done_ = true;
  open_ = false;
  inbox_.clear();
  for (const Outgoing& out : queued_) queued_bytes_ -= out.text.size();
  queued_.clear();
  if (handling_) handling_->request_stop();
  wake_handler();
}

asio::awaitable<void> WebSocketSession::read_frames() {
  auto self = shared_from_this();  // the reader may outlive run()'s caller
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, broken, keep-alive failed, or a frame over the limit ("message too big")
    protocol::ParsedFrame parsed;
    if (!ws_.got_text()) {
      parsed = protocol::ParseError{"Binary frames are not supported; send JSON text frames"};
    } else {
      std::string frame = beast::buffers_to_string(buffer.data());
      if (buffer.capacity() > PARSE_ON_WORKER_BYTES) buffer = beast::flat_buffer();  // give a big frame's memory back
      if (frame.size() > PARSE_ON_WORKER_BYTES) {
        auto parse = [frame = std::move(frame)] { return parse_frame(frame); };
        try {
          parsed = co_await run_blocking(std::move(parse));
        } catch (const std::exception& e) {
          parsed = protocol::ParseError{std::string("Internal error: ") + e.what()};
        }
        if (reading_done_) break;  // the client was dropped meanwhile
      } else {
        parsed = parse_frame(frame);
      }
    }
    if (const auto* message = std::get_if<protocol::ClientMessage>(&parsed);
        message != nullptr && std::holds_alternative<protocol::Cancel>(*message)) {
      on_cancel();
      continue;
    }
    inbox_.push_back(std::move(parsed));
    wake_handler();
  }
  client_gone();
}

asio::awaitable<void> WebSocketSession::handle_frames(ClientHandler& handler) {
  for (;;) {
    while (inbox_.empty() && !reading_done_) {
      inbox_signal_.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await inbox_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reading_done_) co_return;
    const protocol::ParsedFrame frame = std::move(inbox_.front());
    inbox_.pop_front();
    handling_.emplace();
    bool stopped = false;
    try {
      co_await handler.handle(frame, handling_->get_token());
    } catch (const Cancelled&) {
      stopped = true;
    } catch (const std::exception& e) {
      LOG_ERROR("Unhandled error while handling a message: {}", e.what());
      send(protocol::error_msg(std::string("Internal error: ") + e.what()));
    }
    stopped = stopped || handling_->stop_requested();
    handling_.reset();
    // One answer to a cancel, after the last message of what it stopped.
    if (stopped) send(protocol::status_msg("cancelled"));
    if (inbox_.empty()) release_free_memory();  // the client waits for nothing now
  }
}

asio::awaitable<void> WebSocketSession::run(http::request<http::string_body> request) {
  beast::get_lowest_layer(ws_).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = options_.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(MAX_FRAME_BYTES);
  try {
    co_await ws_.async_accept(request, asio::use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }
  ws_.next_layer().handshake_done();
  open_ = true;
  LOG_INFO("WebSocket client connected");
  ClientHandler handler(shared_from_this());
  asio::co_spawn(executor_, read_frames(), asio::detached);
  co_await handle_frames(handler);
  handler.disconnected();
  LOG_INFO("WebSocket client disconnected");
}

}  // namespace tavio::server
