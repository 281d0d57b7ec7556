#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_stream.hpp"
#include "server/websocket_session.hpp"
#include "common/json.hpp"

namespace tavio::server {
namespace {

TEST(FrameStream, TextFrameHeaderUsesTheShortestLengthForm) {
  struct Case {
    std::uint64_t size;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {0x0102030405ULL, {0x81, 127, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}},
  };
  for (const Case& c : cases) {
    const FrameHeader h = text_frame_header(c.size);
    EXPECT_EQ(std::vector<unsigned char>(h.bytes.begin(), h.bytes.begin() + static_cast<long>(h.size)), c.bytes)
        << "payload of " << c.size << " bytes";
  }
}

// One session served on its own thread, reached by a plain WebSocket client.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    client_.next_layer().connect(acceptor_.local_endpoint());
    client_.read_message_max(0);
    client_.handshake("127.0.0.1", "/ws");
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::use_awaitable);
    session_ = std::make_shared<WebSocketSession>(std::move(stream));
    co_await session_->run(std::move(request));
  }

  // Runs `action` on the session's thread once the handshake is through on its side too.
  void on_open_session(std::function<void(WebSocketSession&)> action) {
    asio::post(io_, [this, action = std::move(action)]() mutable {
      if (session_ && session_->is_open()) {
        action(*session_);
      } else {
        on_open_session(std::move(action));
      }
    });
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<WebSocketSession> session_;
  std::thread thread_;
  asio::io_context client_io_;
  websocket::stream<tcp::socket> client_{client_io_};
};

// A burst far larger than the socket buffers: the messages queue up behind the write under way
// and go out gathered, while the client's pings make Beast answer with pongs through the same
// stream. Every message must arrive whole and in order, and every ping must be answered.
TEST_F(SessionFixture, BurstOfMessagesArrivesWholeAndInOrderBetweenPongs) {
  constexpr int COUNT = 40;
  auto pad_of = [](int i) { return std::string(static_cast<std::size_t>(i % 3 == 0 ? i : i * 13'001), 'a' + i % 26); };
  std::promise<void> queued;
  on_open_session([&](WebSocketSession& s) {
    for (int i = 0; i < COUNT; ++i) s.send(json{{"type", "burst"}, {"i", i}, {"pad", pad_of(i)}});
    queued.set_value();
  });
  queued.get_future().wait();

  int pongs = 0;
  client_.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  for (int i = 0; i < 3; ++i) client_.ping({});

  for (int i = 0; i < COUNT; ++i) {
    beast::flat_buffer buffer;
    client_.read(buffer);
    ASSERT_TRUE(client_.got_text());
    const json m = json::parse(beast::buffers_to_string(buffer.data()));
    ASSERT_EQ(m.value("i", -1), i);
    ASSERT_EQ(m.value("pad", ""), pad_of(i));
  }
  // The server reads the next message only after its pongs are written, so its reply comes
  // after them.
  client_.write(asio::buffer(std::string(R"({"type":"no such type"})")));
  beast::flat_buffer reply;
  client_.read(reply);
  EXPECT_EQ(json::parse(beast::buffers_to_string(reply.data())).value("type", ""), "error");
  EXPECT_EQ(pongs, 3);
  client_.close(websocket::close_code::normal);
}

}  // namespace
}  // namespace tavio::server
