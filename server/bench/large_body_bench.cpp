// What large and deeply nested request bodies cost the service: for each kind of body, the
// answer it gets, how long /health takes while the body is being sent and handled (as a ratio of
// /health on an idle service, measured in the same run), and the process's peak memory after it.
#include "service.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdlib.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace tavio;
using namespace tavio::service;
namespace beast = boost::beast;
using Steady = std::chrono::steady_clock;

namespace {

// An empty body makes this a GET, which is how the /health probes use it. Each call opens its own
// connection and blocks until the answer is read. The result is the HTTP status, or 0 when no
// complete answer could be read.
unsigned post(unsigned short port, const std::string& target, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{body.empty() ? http::verb::get : http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);  // a refused body may be cut short by the service: the answer still comes
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // The read overwrites the write's error code, so a cut-short send still counts as long as an
  // answer arrives.
  http::read(stream, buffer, res, ec);
  return ec ? 0 : res.result_int();
}

// The time covers connecting as well as the answer; the status is not looked at.
double health_ms(unsigned short port) {
  const auto t0 = Steady::now();
  post(port, "/health", "");
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so a case shows at
  // least the peak of the cases before it, and the bodies built here count too because client and
  // service share the process.
  return u.ru_maxrss / 1024;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "tavio-large-body-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ServiceOptions o;
  o.data_dir = dir;
  o.port = 0;
  o.upstream_url = "http://127.0.0.1:9/v1/chat/completions";  // nothing listens: chats end as 502
  Service service(o);
  const unsigned short port = service.listen();
  std::thread loop([&] { service.run(); });

  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(health_ms(port));
  std::sort(idle.begin(), idle.end());
  // With 50 sorted samples this is index 25, the upper of the two middle ones.
  const double reference = idle[idle.size() / 2];
  std::printf("/health on an idle service: median %.3f ms; peak memory %ld MiB\n", reference, peak_rss_mib());

  // 33,553,408 bytes: the 1 KiB left below 32 MiB leaves room for the JSON wrapped around the long
  // chat's text.
  const std::size_t size = 32 * 1024 * 1024 - 1024;
  const std::string nested = std::string(size / 2, '[') + std::string(size / 2, ']');
  const std::string long_chat = R"({"model":"q7-flash","messages":[{"role":"user","content":")" + std::string(size, 'x') + "\"}]}";
  // Each round adds three bytes, giving about 11 million empty arrays; the last one is added
  // without a comma so the JSON stays valid.
  std::string many_arrays = R"({"model":"q7-flash","messages":[],"x":[)";
  while (many_arrays.size() < size) many_arrays += "[],";
  many_arrays += "[]]}";
  struct Case {
    const char* what;
    const char* target;
    const std::string* body;
  };
  const Case cases[] = {
      {"32 MB of nested arrays to the sign-in route", "/api/tavio/auth", &nested},
      {"32 MB of nested arrays to the gateway", "/q7/v1/chat/completions", &nested},
      {"a 32 MB chat to the gateway", "/q7/v1/chat/completions", &long_chat},
      {"32 MB of small arrays to the gateway", "/q7/v1/chat/completions", &many_arrays},
  };
  for (const auto& c : cases) {
    std::atomic<bool> done{false};
    unsigned status = 0;
    const auto t0 = Steady::now();
    // status is a plain variable: it is written before done is set and read only after the join.
    std::thread sender([&] {
      status = post(port, c.target, *c.body);
      done = true;
    });
    double worst = 0;
    int probes = 0;
    // Probes run one after another; if the post ends before the first check, there are none and
    // the ratio prints as 0.
    while (!done) {
      worst = std::max(worst, health_ms(port));
      ++probes;
    }
    sender.join();
    const double total = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    std::printf("%s: HTTP %u after %.0f ms; /health answered %d times meanwhile, the slowest %.1fx idle; peak memory %ld MiB\n",
                c.what, status, total, probes, reference > 0 ? worst / reference : 0.0, peak_rss_mib());
  }

  // The loop thread sits in run(), so the service is stopped before the join.
  service.stop();
  loop.join();
  std::filesystem::remove_all(dir);
  return 0;
}
