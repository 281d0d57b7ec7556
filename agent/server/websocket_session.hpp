#pragma once
// One WebSocket client: the handshake, the receive loop (one message handled to its end
// before the next is read) and the write queue every send of the connection goes through.
#include <memory>
#include <string>
#include <vector>

#include "server/beast.hpp"
#include "server/frame_stream.hpp"
#include "session/connection.hpp"

namespace tavio::server {

// Largest frame accepted; larger ones close the connection with "message too big".
inline constexpr std::size_t MAX_FRAME_BYTES = 64 * 1024 * 1024;

class WebSocketSession final : public Connection, public std::enable_shared_from_this<WebSocketSession> {
 public:
  explicit WebSocketSession(beast::tcp_stream stream);

  // Completes the handshake for `request` and serves the client until it goes away.
  asio::awaitable<void> run(http::request<http::string_body> request);

  void send(const json& message) override;
  bool is_open() const override { return open_; }
  asio::any_io_executor executor() const override { return executor_; }

 private:
  // Writes every queued message, each as one frame, in one gathered write.
  void write_queued();

  websocket::stream<FrameStream> ws_;
  asio::any_io_executor executor_;
  std::vector<std::string> queued_;   // waiting for the write under way to end
  std::vector<std::string> writing_;  // in the write under way
  std::vector<FrameHeader> headers_;  // of `writing_`
  bool write_under_way_ = false;
  bool flush_posted_ = false;  // a call to write the queue is on its way
  bool open_ = false;
};

}  // namespace tavio::server
