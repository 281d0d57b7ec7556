#pragma once
// The byte stream under a WebSocket connection. Every write to the socket passes through it,
// one at a time and each written whole: Beast's own frames (the handshake answer, pings, pongs,
// close) through async_write_some, and the connection's text messages, framed by the caller
// with text_frame_header, through async_write_exclusive. Messages queued while a write is under
// way can so go out together in one gathered write: one system call and one wake-up of the
// client instead of one per message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "server/beast.hpp"

namespace tavio::server {

// The header of one unfragmented, unmasked text frame (what a server sends) of `payload_size`
// bytes.
struct FrameHeader {
  std::array<unsigned char, 10> bytes{};
  std::size_t size = 0;
  asio::const_buffer buffer() const { return asio::buffer(bytes.data(), size); }
};
FrameHeader text_frame_header(std::uint64_t payload_size);

// True when `first_byte` starts a close frame.
constexpr bool is_close_frame(unsigned char first_byte) { return (first_byte & 0x0F) == 0x08; }

class FrameStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit FrameStream(beast::tcp_stream stream);
  FrameStream(const FrameStream&) = delete;  // the operations under way point at `next_`
  FrameStream& operator=(const FrameStream&) = delete;
  ~FrameStream();

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  // A close frame has been handed to the stream: no message may follow it.
  bool close_sent() const noexcept { return state_->close_sent; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes. All of `buffers` is written (a valid "some").
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!state_->handshaking) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        if (is_close_frame(*static_cast<const unsigned char*>(b.data()))) state_->close_sent = true;
        break;
      }
    }
    return async_write_exclusive(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` once no other write is under way; the buffers must stay valid
  // until the handler runs.
  template <class ConstBuffers, class Token>
  auto async_write_exclusive(ConstBuffers buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        ExclusiveWrite<ConstBuffers>{state_, std::move(buffers)}, token, next_);
  }

  // The handshake answer is HTTP, not frames: until it is written, no first byte is read as an
  // opcode.
  void handshake_done() noexcept { state_->handshaking = false; }

 private:
  // Shared with the operations under way, which can outlive the stream.
  struct State {
    explicit State(beast::tcp_stream& stream);
    beast::tcp_stream* stream;  // null once the stream is gone
    asio::steady_timer gate;    // waited on while another write is under way
    bool busy = false;
    bool close_sent = false;
    bool handshaking = true;
  };

  template <class ConstBuffers>
  struct ExclusiveWrite {
    std::shared_ptr<State> state;
    ConstBuffers buffers;
    bool writing = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t written = 0) {
      State& s = *state;
      if (writing) {
        s.busy = false;
        s.gate.cancel();  // wakes the writes waiting for their turn
        self.complete(ec, written);
        return;
      }
      if (s.stream == nullptr) {
        self.complete(asio::error::operation_aborted, 0);
        return;
      }
      if (s.busy) {
        s.gate.async_wait(std::move(self));  // ends in operation_aborted when woken
        return;
      }
      s.busy = true;
      writing = true;
      asio::async_write(*s.stream, buffers, std::move(self));
    }
  };

  beast::tcp_stream next_;
  std::shared_ptr<State> state_;
};

// Closing the connection is the TCP stream's own.
void teardown(beast::role_type role, FrameStream& stream, beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(beast::role_type role, FrameStream& stream, TeardownHandler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tavio::server
