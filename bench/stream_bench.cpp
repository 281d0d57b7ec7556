// stream_bench: what streaming costs and gains through the agent, in process.
//
// A chat-completions server on a thread of its own streams the rounds' answers and notes when it
// writes each piece; an in-process agent serves a WebSocket client that notes when each message
// arrives (one clock for all). Three measures:
//   hop       from the server's first text piece to the client's first content_delta, and from
//             its last piece to the client's `done` (median and 90th percentile over --turns
//             turns; the planning check answers at once and the text starts 50 ms later, so
//             the check holds nothing back)
//   overlap   time to the first shown text for a message that needs no plan, with a planning
//             check that answers after 1 s and a round whose first piece comes at 0.3 s (the
//             check used to come first: 1.3 s)
//   rate      pieces per second the agent forwards: one answer of --pieces one-word pieces,
//             written as fast as the socket takes them, from the first piece to `done`
// Usage: stream_bench [--turns N] [--pieces N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/settings.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_project.hpp"

namespace asio = boost::asio;

namespace {

using tavio::json;
using Clock = std::chrono::steady_clock;
namespace t = tavio::testing;

constexpr std::string_view CHECK_MARK = "Analise o pedido e responda APENAS com JSON:";

std::string event(const json& delta, const json& finish = nullptr) {
  const json chunk = {{"id", "b"},
                      {"object", "chat.completion.chunk"},
                      {"model", "bench"},
                      {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + tavio::dump_ascii(chunk) + "\n\n";
}

t::Response check_answer() {
  const json answer = {{"choices", json::array({json{{"index", 0},
                                                      {"message", {{"role", "assistant"},
                                                                   {"content", R"({"needs_planning": false, "reason": "x"})"}}},
                                                      {"finish_reason", "stop"}}})}};
  return t::make_response(200, tavio::dump_ascii(answer));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// What the server does for the current measure.
struct Script {
  std::mutex mutex;
  std::chrono::milliseconds check_delay{0};
  std::chrono::milliseconds first_piece{50};
  int pieces = 20;
  bool batch = false;  // all pieces in as few writes as the socket takes
  Clock::time_point first_written, last_written;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 200;
  int rate_pieces = 50000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--turns") turns = std::atoi(argv[i + 1]);
    if (a == "--pieces") rate_pieces = std::atoi(argv[i + 1]);
  }
  t::TempProject home;
  t::TempProject project({{"README.md", "# bench\n"}});
  setenv("HOME", home.root().c_str(), 1);

  Script script;
  t::TestHttpServer chat(t::StreamingHandler([&script](t::Request request) -> asio::awaitable<t::Reply> {
    if (request.body().find(CHECK_MARK) != std::string::npos) {
      if (script.check_delay.count() > 0) co_await sleep_for(script.check_delay);
      co_return check_answer();
    }
    t::StreamedResponse reply;
    reply.pieces.push_back({event(json{{"role", "assistant"}, {"content", ""}}), {}, nullptr});
    reply.pieces.push_back({std::string(), script.first_piece, nullptr});  // the model's first wait
    if (script.batch) {
      std::string all;
      for (int i = 0; i < script.pieces; ++i) all += event(json{{"content", "w "}});
      reply.pieces.push_back({std::move(all), {}, [&script]() -> asio::awaitable<void> {
                                script.first_written = Clock::now();
                                co_return;
                              }});
    } else {
      for (int i = 0; i < script.pieces; ++i) {
        const bool first = i == 0;
        const bool last = i + 1 == script.pieces;
        reply.pieces.push_back({event(json{{"content", "piece " + std::to_string(i) + " "}}),
                                first ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1),
                                [&script, first, last]() -> asio::awaitable<void> {
                                  if (first) script.first_written = Clock::now();
                                  if (last) script.last_written = Clock::now();
                                  co_return;
                                }});
      }
    }
    reply.pieces.push_back({event(json::object(), "stop") + "data: [DONE]\n\n", {}, [&script]() -> asio::awaitable<void> {
                              if (script.batch) script.last_written = Clock::now();
                              co_return;
                            }});
    co_return reply;
  }));
  tavio::settings().proxy_url = chat.url("/v1/chat/completions");
  t::AgentServer agent;
  t::WsClient client(agent.port());
  client.send(json{{"type", "browse_files"}, {"path", project.root()}});
  client.recv_type("file_tree");

  // One turn: when the message left, the first content_delta and `done` arrived.
  struct Seen {
    Clock::time_point sent, first_delta, done;
  };
  int n = 0;
  auto run_turn = [&]() {
    Seen seen;
    seen.sent = Clock::now();
    client.send(json{{"type", "message"}, {"content", "bench " + std::to_string(++n)}, {"project_path", project.root()}});
    for (;;) {
      const json m = client.recv();
      const auto now = Clock::now();
      if (m["type"] == "content_delta" && seen.first_delta == Clock::time_point{}) seen.first_delta = now;
      if (m["type"] == "done") {
        seen.done = now;
        return seen;
      }
      if (m["type"] == "error") {
        std::fprintf(stderr, "turn failed: %s\n", m.dump().c_str());
        std::exit(1);
      }
    }
  };

  // hop
  std::vector<double> first_hop, last_hop;
  for (int i = 0; i < turns; ++i) {
    // Each turn's history grows; a fresh conversation keeps the turns alike.
    client.send(json{{"type", "message"}, {"content", "/clear"}, {"project_path", project.root()}});
    client.recv_type("done");
    const Seen seen = run_turn();
    first_hop.push_back(ms(seen.first_delta - script.first_written));
    last_hop.push_back(ms(seen.done - script.last_written));
  }
  std::printf("hop: first piece -> first content_delta  median %.2f ms  p90 %.2f ms\n", percentile(first_hop, 0.5),
              percentile(first_hop, 0.9));
  std::printf("hop: last piece  -> done                 median %.2f ms  p90 %.2f ms  (%d turns)\n",
              percentile(last_hop, 0.5), percentile(last_hop, 0.9), turns);

  // overlap
  script.check_delay = std::chrono::milliseconds(1000);
  script.first_piece = std::chrono::milliseconds(300);
  std::vector<double> shown;
  for (int i = 0; i < 5; ++i) {
    client.send(json{{"type", "message"}, {"content", "/clear"}, {"project_path", project.root()}});
    client.recv_type("done");
    const Seen seen = run_turn();
    shown.push_back(ms(seen.first_delta - seen.sent));
  }
  std::printf("overlap: first shown text with a 1 s check and a 0.3 s first piece  median %.0f ms  (5 turns)\n",
              percentile(shown, 0.5));

  // rate
  script.check_delay = std::chrono::milliseconds(0);
  script.first_piece = std::chrono::milliseconds(50);
  script.pieces = rate_pieces;
  script.batch = true;
  client.send(json{{"type", "message"}, {"content", "/clear"}, {"project_path", project.root()}});
  client.recv_type("done");
  const Seen seen = run_turn();
  const double seconds = ms(seen.done - script.first_written) / 1000.0;
  std::printf("rate: %d pieces in %.3f s from the first piece to done: %.0f pieces/s\n", rate_pieces, seconds,
              rate_pieces / seconds);
  return 0;
}
