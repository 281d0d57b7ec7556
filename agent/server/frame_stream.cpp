/*
 * Builds the header of an outgoing text frame and ties the shared write state to the stream's
 * lifetime.
 */
#include "server/frame_stream.hpp"

namespace tavio::server {

FrameHeader text_frame_header(std::uint64_t payload_size) {
  FrameHeader h;
  h.bytes[0] = 0x81;  // FIN, text
  if (payload_size < 126) {
    h.bytes[1] = static_cast<unsigned char>(payload_size);
    h.size = 2;
  } else if (payload_size <= 0xFFFF) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<unsigned char>(payload_size >> 8);
    h.bytes[3] = static_cast<unsigned char>(payload_size);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    // Most significant byte first: for 65536 the shift is 16 at i = 5, so bytes[7] becomes 1 and
    // the other length bytes 0.
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<unsigned char>(payload_size >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

FrameStream::State::State(beast::tcp_stream& s) : stream(&s), gate(s.get_executor()) {
  // With no expiry of its own, the gate ends a wait only when cancelled.
  gate.expires_at(asio::steady_timer::time_point::max());
}

FrameStream::FrameStream(beast::tcp_stream stream)
    : next_(std::move(stream)), state_(std::make_shared<State>(next_)) {}

FrameStream::~FrameStream() {
  state_->stream = nullptr;
  // A waiting write wakes, finds no stream and ends with operation_aborted.
  state_->gate.cancel();
}

void teardown(beast::role_type role, FrameStream& stream, beast::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tavio::server
