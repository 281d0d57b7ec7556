// gateway_stream_bench: what tavio-server's relay of a streamed chat adds to each event's way.
//
// Runs in one process, so that every time stamp comes from the same clock:
//   - an upstream on loopback that answers each request with an event stream (chunked): a first
//     event, --events more one --gap-us apart, then [DONE] and the end of the body; it notes the
//     moment just before it writes the first event and just before it writes the last piece;
//   - the service (tavio_service_lib) with that upstream as UPSTREAM_URL, on its own thread;
//   - a client that posts a streamed chat and notes when the first whole event and the end of the
//     body reach it.
// Each run measures two hops: upstream's first piece -> client's first event, and upstream's last
// piece -> client's end of body. Runs alternate between the client talking to the upstream
// directly (the reference: loopback and the client's own reading) and through the gateway, and
// the medians of both are printed with the gateway's share (gateway minus direct).
//
// Build: cmake --build build/release --target gateway_stream_bench
// Run:   build/release/bench/gateway_stream_bench [--runs N] [--events N] [--gap-us N]
#include "service.hpp"
#include "service_log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace {

using namespace tavio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  int runs = 300;
  int events = 20;
  int gap_us = 200;
};

[[noreturn]] void usage() {
  std::cerr << "usage: gateway_stream_bench [--runs N] [--events N] [--gap-us N]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> int {
      if (i + 1 >= argc) usage();
      return std::atoi(argv[++i]);
    };
    if (a == "--runs") o.runs = next();
    else if (a == "--events") o.events = next();
    else if (a == "--gap-us") o.gap_us = next();
    else usage();
  }
  if (o.runs < 1 || o.events < 0 || o.gap_us < 0) usage();
  return o;
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

std::string event(const std::string& data) { return chunk("data: " + data + "\n\n"); }

std::string delta_event(const std::string& delta) {
  return event(R"({"id":"b","object":"chat.completion.chunk","created":0,"model":"up-bench","choices":[{"index":0,"delta":)" +
               delta + R"(,"finish_reason":null}]})");
}

// The upstream: one request per connection, answered on its own thread with blocking writes so
// that each time stamp is taken right before the bytes go to the socket.
class Upstream {
 public:
  explicit Upstream(const Options& o) : options_(o) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  Clock::time_point first_written() const { return first_.load(); }
  Clock::time_point last_written() const { return last_.load(); }

 private:
  void serve() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n";
    const std::string first = delta_event(R"({"role":"assistant","content":""})");
    const std::string middle = delta_event(R"({"content":"0123456789abcdef"})");
    const std::string last = event("[DONE]") + "0\r\n\r\n";
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) continue;
      s.set_option(tcp::no_delay(true), ec);
      if (!read_request(s)) continue;
      asio::write(s, asio::buffer(head), ec);
      first_ = Clock::now();
      asio::write(s, asio::buffer(first), ec);
      for (int i = 0; i < options_.events && !ec; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(options_.gap_us));
        asio::write(s, asio::buffer(middle), ec);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(options_.gap_us));
      last_ = Clock::now();
      asio::write(s, asio::buffer(last), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
      // Until the other side closes, so the close is not a reset.
      char sink[256];
      while (!ec) s.read_some(asio::buffer(sink), ec);
    }
  }

  // Reads the head and a Content-Length body.
  static bool read_request(tcp::socket& s) {
    std::string in;
    char buffer[8192];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string lower = in.substr(0, end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        if (in.size() >= end + 4 + length) return true;
      }
      const std::size_t n = s.read_some(asio::buffer(buffer), ec);
      if (ec) return false;
      in.append(buffer, n);
    }
  }

  Options options_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::time_point> first_{};
  std::atomic<Clock::time_point> last_{};
  std::thread thread_;
};

struct Arrival {
  Clock::time_point first_event;
  Clock::time_point end;
};

// Posts a streamed chat to `port` and notes when the first whole event and the end of the
// (chunked) body arrive.
Arrival stream_once(unsigned short port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  s.set_option(tcp::no_delay(true));
  const std::string body = R"({"model":"q7-flash","messages":[{"role":"user","content":"hi"}],"stream":true})";
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  asio::write(s, asio::buffer(request));
  Arrival out{};
  std::string in;
  char buffer[16384];
  bool have_first = false;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buffer), ec);
    const auto now = Clock::now();
    if (ec) throw std::runtime_error("the stream ended before its last chunk: " + ec.message());
    in.append(buffer, n);
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (!have_first && in.find("\n\n", head_end + 4) != std::string::npos) {
      out.first_event = now;
      have_first = true;
    }
    if (in.size() >= 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0 && in.find("[DONE]") != std::string::npos) {
      out.end = now;
      return out;
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::string dir = (std::filesystem::temp_directory_path() / "tavio-gateway-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  Upstream upstream(o);
  service::ServiceOptions so;
  so.data_dir = dir;
  so.port = 0;
  so.upstream_url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1/chat/completions";
  so.models = service::ModelMap("up-bench", {});
  service::log().set_level(spdlog::level::warn);
  service::Service gateway(so);
  const unsigned short gateway_port = gateway.listen();
  std::thread loop([&] { gateway.run(); });

  std::vector<double> direct_first, direct_last, gateway_first, gateway_last;
  int failures = 0;
  for (int i = 0; i < o.runs; ++i) {
    for (const bool through : {false, true}) {
      try {
        const Arrival a = through ? stream_once(gateway_port, "/q7/v1/chat/completions")
                                  : stream_once(upstream.port(), "/v1/chat/completions");
        (through ? gateway_first : direct_first).push_back(ms(a.first_event - upstream.first_written()));
        (through ? gateway_last : direct_last).push_back(ms(a.end - upstream.last_written()));
      } catch (const std::exception& e) {
        if (++failures <= 3) std::cerr << "run " << i << (through ? " (gateway)" : " (direct)") << ": " << e.what() << "\n";
      }
    }
  }
  gateway.stop();
  loop.join();
  std::filesystem::remove_all(dir);
  if (gateway_first.empty() || direct_first.empty()) return 1;

  std::printf("gateway_stream_bench: %d runs, %d events %d us apart, %d failed\n", o.runs, o.events + 2, o.gap_us, failures);
  std::printf("%-34s %10s %10s %10s\n", "hop (ms)", "direct", "gateway", "added");
  auto row = [](const char* name, const std::vector<double>& direct, const std::vector<double>& through, double p) {
    const double d = p < 0 ? median(direct) : percentile(direct, p);
    const double g = p < 0 ? median(through) : percentile(through, p);
    std::printf("%-34s %10.3f %10.3f %10.3f\n", name, d, g, g - d);
  };
  row("first piece -> first event, median", direct_first, gateway_first, -1);
  row("first piece -> first event, p90", direct_first, gateway_first, 0.9);
  row("last piece -> end of body, median", direct_last, gateway_last, -1);
  row("last piece -> end of body, p90", direct_last, gateway_last, 0.9);
  return 0;
}
