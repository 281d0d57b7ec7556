// Streamed chats through the gateway, with the scripted chat-completions server (or a small
// server of the test's own) as upstream, read by a client that sees each event as it arrives.
#include "chat/event_stream.hpp"
#include "http/http_client.hpp"
#include "test_http.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tavio::service::test {
namespace {

using namespace std::chrono_literals;

// A chat request through the service, read as it arrives by the agent's HTTP client on a thread
// of its own: the test can wait for events while the answer is still coming, hold the reading
// back after some events (the client's own valve: the service then has a client that reads
// nothing) and hang up.
class StreamingChat {
 public:
  struct Outcome {
    bool ok = false;  // the answer ended whole
    std::string error;
    long status = 0;
    std::string content_type;
    std::string transfer_encoding;
    std::string body;                 // every byte of the body
    std::vector<std::string> events;  // the data of its events
  };

  StreamingChat(unsigned short port, const json& request, std::size_t hold_after = 0) : holding_(hold_after > 0) {
    tavio::http::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/q7/v1/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dump_ascii(request);
    r.timeout = 120s;
    r.valve = valve_;
    r.on_data = [this, hold_after](const tavio::http::HttpResponse& head, std::string_view piece) {
      std::lock_guard lock(mu_);
      out_.status = head.status;
      out_.content_type = head.header("Content-Type").value_or("");
      out_.transfer_encoding = head.header("Transfer-Encoding").value_or("");
      out_.body.append(piece);
      reader_.feed(piece, out_.events);
      if (holding_ && out_.events.size() >= hold_after) valve_->pause();
      changed_.notify_all();
    };
    thread_ = std::thread([this, r = std::move(r)]() mutable {
      asio::co_spawn(io_, run(std::move(r)), asio::detached);
      io_.run();
    });
  }

  ~StreamingChat() {
    hang_up();
    thread_.join();
  }

  // Waits until `count` events have come; false when the answer ended before or 30 s passed.
  bool wait_events(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return out_.events.size() >= count || ended_; }) &&
           out_.events.size() >= count;
  }

  // The answer once it has ended (a client that waited 60 s hangs up and reports that).
  Outcome finish() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 60s, [&] { return ended_; })) {
      Outcome gave_up = out_;
      gave_up.error = "the test client gave up waiting";
      return gave_up;
    }
    return out_;
  }

  // Reading goes on after being held back.
  void release() {
    asio::post(io_, [this] {
      holding_ = false;
      valve_->resume();
    });
  }

  void hang_up() { stop_.request_stop(); }

 private:
  asio::awaitable<void> run(tavio::http::HttpRequest request) {
    const tavio::http::HttpResponse response = co_await tavio::http::http_request(std::move(request), stop_.get_token());
    std::lock_guard lock(mu_);
    out_.ok = response.ok();
    out_.error = response.error;
    if (response.ok()) {
      out_.status = response.status;
      out_.content_type = response.header("Content-Type").value_or("");
      reader_.finish(out_.events);
    }
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  Outcome out_;
  bool ended_ = false;
  bool holding_;  // on the client's thread only
  chat::EventStreamReader reader_;
  asio::io_context io_;
  std::stop_source stop_;
  std::shared_ptr<tavio::http::BodyValve> valve_ = std::make_shared<tavio::http::BodyValve>();
  std::thread thread_;
};

json stream_request(const std::string& model, bool include_usage = false) {
  json body = {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}, {"stream", true}};
  if (include_usage) body["stream_options"] = {{"include_usage", true}};
  return body;
}

// The text of a stream's chunks, joined.
std::string joined_text(const std::vector<std::string>& events) {
  std::string text;
  for (const auto& data : events) {
    const json chunk = json::parse(data, nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices")) continue;
    for (const auto& choice : chunk["choices"]) {
      const json& delta = choice["delta"];
      if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
    }
  }
  return text;
}

// Waits until `ready()` holds, 30 s at most.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

const std::string TEXT = "Relayed as it comes, event by event, under the asked name.";

// The upstream's events reach the client in order and while the upstream is still answering
// (its stream is held at a gate when the first ones are checked), each under the model the
// client asked for, with [DONE] at the end; however the upstream writes its stream.
TEST_F(ServiceTest, StreamedChatIsRelayedEventByEvent) {
  start();
  struct Case {
    const char* what;
    json step;
  };
  const Case cases[] = {
      {"plain", json::object()},
      {"CR LF, comments and other fields, no space", {{"crlf", true}, {"comments", true}, {"no_space", true}}},
      {"events over two data lines, cut anywhere", {{"split_data_lines", true}, {"split_bytes", 7}}},
  };
  for (const auto& c : cases) {
    const std::string gate = std::string("gate-") + c.what;
    json step = c.step;
    step["content"] = TEXT;
    step["piece_chars"] = 5;
    step["pause_gate"] = gate;
    step["pause_after"] = 4;
    upstream.add_step(step);
    StreamingChat client(port(), stream_request("q7-pro", true));
    if (!c.step.contains("split_bytes")) {
      // The role chunk and three pieces of text left before the gate.
      ASSERT_TRUE(client.wait_events(4)) << c.what;
    }
    upstream.open_gate(gate);
    const auto out = client.finish();
    ASSERT_TRUE(out.ok) << c.what << ": " << out.error;
    EXPECT_EQ(out.status, 200) << c.what;
    EXPECT_EQ(out.content_type, "text/event-stream") << c.what;
    EXPECT_EQ(out.transfer_encoding, "chunked") << c.what;
    ASSERT_GE(out.events.size(), 4u) << c.what;
    // The role, the text in pieces of 5, the finish, the usage, [DONE].
    EXPECT_EQ(out.events.size(), 1 + (TEXT.size() + 4) / 5 + 3) << c.what;
    EXPECT_EQ(out.events.back(), "[DONE]") << c.what;
    EXPECT_EQ(joined_text(out.events), TEXT) << c.what;
    for (std::size_t i = 0; i + 1 < out.events.size(); ++i) {
      EXPECT_EQ(json::parse(out.events[i])["model"], "q7-pro") << c.what << ", event " << i;
    }
    EXPECT_EQ(json::parse(out.events[out.events.size() - 3])["choices"][0]["finish_reason"], "stop") << c.what;
    EXPECT_TRUE(json::parse(out.events[out.events.size() - 2])["usage"].is_object()) << c.what;
  }
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.body_json["stream"], true);
    EXPECT_EQ(r.body_json["model"], "up-pro");
    EXPECT_EQ(r.body_json["stream_options"]["include_usage"], true);
  }
}

// An HTTP/1.0 client knows no chunks: its stream ends where the connection does.
TEST_F(ServiceTest, StreamToAnHttp10ClientEndsWithTheConnection) {
  start();
  upstream.add_step({{"content", TEXT}});
  const std::string body = dump_ascii(stream_request("auto"));
  const auto r = raw_request(port(), "POST /q7/v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("transfer-encoding"), "");
  std::vector<std::string> events;
  chat::EventStreamReader reader;
  reader.feed(r.body, events);
  ASSERT_FALSE(events.empty()) << r.body;
  EXPECT_EQ(events.back(), "[DONE]");
  EXPECT_EQ(joined_text(events), TEXT);
  EXPECT_EQ(json::parse(events.front())["model"], "auto");
}

// A client that goes away stops the upstream's transfer at once: while the upstream has not
// begun its answer, in the middle of a stream, and while an unstreamed answer is awaited. The
// service goes on serving.
TEST_F(ServiceTest, AClientThatGoesAwayStopsTheUpstream) {
  start();
  struct Case {
    const char* what;
    json step;
    bool stream;
    std::size_t events_first;  // events read before hanging up
  };
  const Case cases[] = {
      {"mid-stream", {{"content", TEXT}, {"pause_gate", "never"}, {"pause_after", 2}}, true, 2},
      {"before the first byte", {{"content", TEXT}, {"wait_for", "never"}}, true, 0},
      {"unstreamed", {{"content", TEXT}, {"wait_for", "never"}}, false, 0},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    upstream.add_step(c.step);
    const std::size_t asked = upstream.request_count() + 1;
    json request = stream_request("q7-flash");
    request["stream"] = c.stream;
    {
      StreamingChat client(port(), request);
      ASSERT_TRUE(upstream.wait_for_requests(asked, 30s)) << c.what;
      if (c.events_first > 0) {
        ASSERT_TRUE(client.wait_events(c.events_first)) << c.what;
      }
      client.hang_up();
      EXPECT_FALSE(client.finish().ok) << c.what;
    }
    ++expected;
    EXPECT_TRUE(eventually([&] { return upstream.abandoned_requests() >= expected; })) << c.what;
    EXPECT_EQ(upstream.abandoned_requests(), expected) << c.what;
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u) << c.what;
  }
}

// A service stopping while streams are under way closes them: the clients see their answers
// broken off, and the upstream its transfers let go of.
TEST_F(ServiceTest, StoppingTheServiceEndsTheStreamsUnderWay) {
  start();
  upstream.add_step({{"content", TEXT}, {"pause_gate", "never"}, {"pause_after", 2}, {"repeat", true}});
  StreamingChat first(port(), stream_request("q7-flash"));
  StreamingChat second(port(), stream_request("q7-pro"));
  ASSERT_TRUE(first.wait_events(2));
  ASSERT_TRUE(second.wait_events(2));
  svc.reset();
  EXPECT_FALSE(first.finish().ok);
  EXPECT_FALSE(second.finish().ok);
  EXPECT_TRUE(eventually([&] { return upstream.abandoned_requests() >= 2; }));
  EXPECT_EQ(upstream.abandoned_requests(), 2u);
}

// Failures before the upstream's answer begins are answered as for an unstreamed request: JSON
// with the same statuses.
TEST_F(ServiceTest, StreamErrorsBeforeTheFirstByteAreJsonAnswers) {
  start();
  struct Case {
    json step;
    unsigned status;
    const char* message;
  };
  const Case cases[] = {
      {{{"status", 429}, {"error", "slow down"}}, 429, "slow down"},
      {{{"status", 500}, {"raw", "boom"}}, 500, "upstream answered HTTP 500: boom"},
      {{{"status", 503}, {"events", json::array({"data: {\"x\":1}\n\n"})}}, 503, "upstream answered HTTP 503: data: {\"x\":1}\n\n"},
  };
  for (const auto& c : cases) {
    upstream.add_step(c.step);
    const auto r = chat(stream_request("q7-flash"));
    EXPECT_EQ(r.status, c.status) << c.step;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.step;
    EXPECT_EQ(r.js()["error"]["message"], c.message) << r.body;
  }

  // An upstream that stays silent past the time-out.
  start([](ServiceOptions& o) { o.upstream_timeout_s = 1; });
  upstream.add_step({{"content", TEXT}, {"delay_ms", 5000}});
  const auto late = chat(stream_request("q7-flash"));
  EXPECT_EQ(late.status, 504u);
  EXPECT_EQ(late.js()["error"]["message"], "upstream did not answer within 1 s") << late.body;

  unsigned short closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  start([&](ServiceOptions& o) { o.upstream_url = "http://127.0.0.1:" + std::to_string(closed) + "/v1/chat/completions"; });
  const auto unreachable = chat(stream_request("q7-flash"));
  EXPECT_EQ(unreachable.status, 502u);
  EXPECT_EQ(unreachable.js()["error"]["message"].get<std::string>().rfind("upstream unreachable: ", 0), 0u) << unreachable.body;
}

// An upstream that answers a streamed request with one JSON answer: the client still gets a
// stream, with the whole message in one chunk, the finish reason in the next, the usage when
// asked for, and [DONE].
TEST_F(ServiceTest, AJsonAnswerToAStreamedRequestBecomesAStream) {
  start();
  upstream.add_step({{"content", TEXT}, {"stream", false}});
  upstream.add_step({{"tool_calls", json::array({{{"name", "read_file"}, {"arguments", {{"path", "a.txt"}}}}})}, {"stream", false}});

  const auto text = chat(stream_request("q7-pro", true));
  ASSERT_EQ(text.status, 200u) << text.body;
  EXPECT_EQ(text.header("content-type"), "text/event-stream");
  std::vector<std::string> events;
  chat::EventStreamReader reader;
  reader.feed(text.body, events);
  ASSERT_EQ(events.size(), 4u) << text.body;
  const json first = json::parse(events[0]);
  EXPECT_EQ(first["object"], "chat.completion.chunk");
  EXPECT_EQ(first["model"], "q7-pro");
  EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(first["choices"][0]["delta"]["content"], TEXT);
  EXPECT_EQ(json::parse(events[1])["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(json::parse(events[2])["usage"].is_object());
  EXPECT_EQ(events[3], "[DONE]");

  const auto calls = chat(stream_request("q7-flash"));
  ASSERT_EQ(calls.status, 200u) << calls.body;
  events.clear();
  reader.feed(calls.body, events);
  ASSERT_EQ(events.size(), 3u) << calls.body << " (no usage chunk when it was not asked for)";
  const json call = json::parse(events[0])["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["index"], 0);
  EXPECT_EQ(call["function"]["name"], "read_file");
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), (json{{"path", "a.txt"}}));
  EXPECT_EQ(json::parse(events[1])["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(events[2], "[DONE]");
}

// A stream the upstream ends without [DONE] ends the same way for the client: one closed
// properly ends properly, one broken off is broken off (the client's connection closes before
// the end of its body). Neither gets a [DONE] it never had.
TEST_F(ServiceTest, StreamsEndingWithoutDoneEndTheSameWayForTheClient) {
  start();
  LogCapture log;
  upstream.add_step({{"content", TEXT}, {"cut_after", 3}});
  upstream.add_step({{"events", json::array({"data: {\"model\":\"up\",\"n\":1}\n\n", "data: {\"n\":2}\n\n"})}});

  StreamingChat cut(port(), stream_request("q7-flash"));
  const auto broken = cut.finish();
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.events.size(), 3u);
  for (const auto& e : broken.events) EXPECT_NE(e, "[DONE]");
  EXPECT_TRUE(eventually([&] { return log.text().find("the upstream's stream broke off after 3 event(s)") != std::string::npos; }))
      << log.text();

  StreamingChat ended(port(), stream_request("q7-flash"));
  const auto whole = ended.finish();
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.events, (std::vector<std::string>{R"({"model":"q7-flash","n":1})", R"({"n":2})"}));
  EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u);
}

// Ten slow streams held open at once leave the event loop free: /health and a sign-in are
// answered while they wait, and all ten end whole once their upstream goes on.
TEST_F(ServiceTest, TenOpenStreamsLeaveTheServiceAnswering) {
  start();
  constexpr std::size_t STREAMS = 10;
  upstream.add_step({{"content", TEXT}, {"piece_chars", 4}, {"piece_delay_ms", 2}, {"pause_gate", "ten"},
                     {"pause_after", 3}, {"repeat", true}});
  std::vector<std::unique_ptr<StreamingChat>> clients;
  for (std::size_t i = 0; i < STREAMS; ++i) clients.push_back(std::make_unique<StreamingChat>(port(), stream_request("q7-flash")));
  for (auto& client : clients) ASSERT_TRUE(client->wait_events(3));
  ASSERT_EQ(upstream.request_count(), STREAMS);

  EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u);
  EXPECT_EQ(sign_in(OWNER).status, 200u);

  upstream.open_gate("ten");
  for (auto& client : clients) {
    const auto out = client->finish();
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.events.back(), "[DONE]");
    EXPECT_EQ(joined_text(out.events), TEXT);
  }
  EXPECT_EQ(upstream.abandoned_requests(), 0u);
}

// An upstream that streams the same event `count` times as fast as it can be taken, through a
// socket with a small send buffer, and counts the events written so far. Serves one request.
class FloodUpstream {
 public:
  FloodUpstream(std::string event, std::size_t count) : event_(std::move(event)), count_(count) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FloodUpstream() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/chat/completions"; }
  std::size_t written() const { return written_.load(); }

 private:
  asio::awaitable<void> serve() {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(asio::socket_base::send_buffer_size(16 * 1024), ec);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && !ec) {
      char buffer[4096];
      const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      request.append(buffer, n);
    }
    auto chunk = [](const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + data + "\r\n";
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string event = chunk(event_);
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    for (std::size_t i = 0; i < count_ && !ec; ++i) {
      co_await asio::async_write(socket, asio::buffer(event), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) ++written_;
    }
    const std::string end = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(end), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::string event_;
  std::size_t count_;
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

// A client that reads nothing holds the upstream back instead of the service taking in the whole
// answer: the upstream's writes stop far short of the end (the buffers on the way hold a few MB)
// until the client reads again, and then every event arrives.
TEST_F(ServiceTest, AClientThatReadsNothingHoldsTheUpstreamBack) {
  constexpr std::size_t EVENTS = 1024;  // of 64 KB: 64 MB
  const std::string text(64 * 1024 - 100, 'x');
  const json chunk = {{"model", "up"}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  FloodUpstream flood("data: " + dump_ascii(chunk) + "\n\n", EVENTS);
  start([&](ServiceOptions& o) { o.upstream_url = flood.url(); });

  StreamingChat client(port(), stream_request("q7-flash"), 1);
  ASSERT_TRUE(client.wait_events(1));
  // Until the upstream's writes stop (a service without back-pressure takes them all).
  std::size_t seen = flood.written();
  for (int still = 0, rounds = 0; still < 3 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = flood.written();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  EXPECT_LT(seen, EVENTS / 2);
  EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u);

  client.release();
  const auto out = client.finish();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(flood.written(), EVENTS);
  ASSERT_EQ(out.events.size(), EVENTS + 1);
  EXPECT_EQ(out.events.back(), "[DONE]");
  EXPECT_EQ(joined_text(out.events).size(), EVENTS * text.size());
}

}  // namespace
}  // namespace tavio::service::test
