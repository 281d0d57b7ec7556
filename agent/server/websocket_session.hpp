#pragma once
// One WebSocket client: the handshake, the receive loop, the handling of its messages one after
// another, and the write queue every send of the connection goes through.
//
// Frames are read all the time, so the keep-alive works during the longest turn. A frame that
// arrives while a message is being handled waits in the inbox for its turn, except `cancel`,
// which stops the handling at once through the handled message's stop source. A client that
// goes away stops it in the same way.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "protocol/client_messages.hpp"
#include "server/beast.hpp"
#include "server/frame_stream.hpp"
#include "server/options.hpp"
#include "session/connection.hpp"

namespace tavio::server {

class ClientHandler;

// Largest frame accepted; larger ones close the connection with "message too big".
inline constexpr std::size_t MAX_FRAME_BYTES = 64 * 1024 * 1024;
// Frames larger than this are parsed on a worker rather than on the event loop.
inline constexpr std::size_t PARSE_ON_WORKER_BYTES = 2 * 1024 * 1024;

class WebSocketSession final : public Connection, public std::enable_shared_from_this<WebSocketSession> {
 public:
  explicit WebSocketSession(beast::tcp_stream stream, ServerOptions options = {});
  ~WebSocketSession() override;

  // Completes the handshake for `request` and serves the client until it goes away.
  asio::awaitable<void> run(http::request<http::string_body> request);

  void send(const json& message) override;
  void send_text(std::string text, bool file_tree) override;
  bool is_open() const override { return open_; }
  asio::any_io_executor executor() const override { return executor_; }

 private:
  struct Outgoing {
    std::string text;
    bool file_tree = false;  // a newer tree replaces this one while it waits
  };

  // Reads frames until the client goes away; `cancel` acts at once, the rest join the inbox.
  asio::awaitable<void> read_frames();
  // Handles the inbox one message at a time until the reader has ended.
  asio::awaitable<void> handle_frames(ClientHandler& handler);
  void on_cancel();
  void wake_handler();
  // The client has gone: stop what runs, forget what waits.
  void client_gone();
  // Writes every queued message, each as one frame, in one gathered write.
  void write_queued();
  // Drops a client that lets its queue grow past the bound.
  void drop_slow_client();

  websocket::stream<FrameStream> ws_;
  asio::any_io_executor executor_;
  ServerOptions options_;

  // Receiving.
  std::deque<protocol::ParsedFrame> inbox_;
  asio::steady_timer inbox_signal_;  // cancelled to wake the handler
  bool reading_done_ = false;
  std::optional<std::stop_source> handling_;  // the stop source of the message being handled

  // Sending.
  std::vector<Outgoing> queued_;      // waiting for the write under way to end
  std::vector<std::string> writing_;  // in the write under way
  std::vector<FrameHeader> headers_;  // of `writing_`
  std::size_t queued_bytes_ = 0;      // of `queued_` and `writing_`
  bool write_under_way_ = false;
  bool flush_posted_ = false;  // a call to write the queue is on its way
  bool open_ = false;
};

}  // namespace tavio::server
