#include "server/websocket_session.hpp"

#include "common/log.hpp"
#include "protocol/messages.hpp"
#include "server/client_handler.hpp"

namespace tavio::server {

WebSocketSession::WebSocketSession(beast::tcp_stream stream)
    : ws_(std::move(stream)), executor_(ws_.get_executor()) {}

void WebSocketSession::send(const json& message) {
  if (!open_ || ws_.next_layer().close_sent()) return;
  queued_.push_back(dump_ascii(message));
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
  writing_.swap(queued_);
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
    self->writing_.clear();
    if (ec) {
      self->open_ = false;
      self->queued_.clear();
      return;
    }
    if (!self->queued_.empty() && !self->ws_.next_layer().close_sent()) self->write_queued();
  });
}

asio::awaitable<void> WebSocketSession::run(http::request<http::string_body> request) {
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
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
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    try {
      co_await ws_.async_read(buffer, asio::use_awaitable);
    } catch (const std::exception&) {
      break;  // closed, broken, or a frame over the limit (Beast closes with "message too big")
    }
    if (!ws_.got_text()) {
      send(protocol::error_msg("Binary frames are not supported; send JSON text frames"));
      continue;
    }
    const std::string frame = beast::buffers_to_string(buffer.data());
    try {
      co_await handler.handle(frame);
    } catch (const std::exception& e) {
      LOG_ERROR("Unhandled error while handling a message: {}", e.what());
      send(protocol::error_msg(std::string("Internal error: ") + e.what()));
    }
  }
  open_ = false;
  queued_.clear();
  handler.disconnected();
  LOG_INFO("WebSocket client disconnected");
}

}  // namespace tavio::server
