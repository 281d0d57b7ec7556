#include "server/websocket_session.hpp"

#include "common/log.hpp"
#include "protocol/messages.hpp"
#include "server/client_handler.hpp"

namespace tavio::server {

WebSocketSession::WebSocketSession(beast::tcp_stream stream)
    : ws_(std::move(stream)), executor_(ws_.get_executor()) {}

void WebSocketSession::send(const json& message) {
  if (!open_) return;
  queue_.push_back(dump_ascii(message));
  if (queue_.size() == 1) write_next();
}

void WebSocketSession::write_next() {
  ws_.text(true);
  ws_.async_write(asio::buffer(queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    if (ec) {
                      self->open_ = false;
                      self->queue_.clear();
                      return;
                    }
                    self->queue_.pop_front();
                    if (!self->queue_.empty()) self->write_next();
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
  queue_.clear();
  handler.disconnected();
  LOG_INFO("WebSocket client disconnected");
}

}  // namespace tavio::server
