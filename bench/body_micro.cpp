// The per-round work on a long message list, without the network: the context preamble
// (shortening old tool results, counting tokens, the status) and writing the request body, over
// a history that grows from 400 to 800 entries by one tool round at a time as in a turn.
// Prints the mean time per round of each. Run: build/<dir>/bench/body_micro
#include <chrono>
#include <cstdio>

#include "common/json.hpp"
#include "context/context.hpp"
#include "chat/round_body.hpp"
#include "tools/tools.hpp"

using namespace tavio;
using Clock = std::chrono::steady_clock;

namespace {
double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}
}  // namespace

int main() {
  json messages = json::array();
  messages.push_back(json{{"role", "system"}, {"content", std::string(6000, 's')}});
  messages.push_back(json{{"role", "user"}, {"content", "hello"}});
  std::string listing;
  for (int i = 1; i <= 60; ++i) listing += "module_" + std::to_string(i) + ".cpp (" + std::to_string(200 + i * 37) + " bytes)\n";
  auto add_round = [&](int k) {
    const std::string id = "call_" + std::to_string(k);
    messages.push_back(json{{"role", "assistant"},
                            {"content", "Listing the sources."},
                            {"tool_calls", json::array({json{{"id", id},
                                                             {"type", "function"},
                                                             {"function", {{"name", "list_directory"}, {"arguments", R"({"path":"src"})"}}}}})}});
    messages.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"content", listing}});
  };
  for (int k = 0; k < 200; ++k) add_round(k);

  const json& tools = tools::agentic_tools();
  chat::RoundBodyWriter writer;
  chat::ChatTarget target;
  target.model = "q7-flash";
  target.stream_false = true;
  target.temperature = 0.7;
  target.max_tokens = 32768;
  context::RoundContextState state;
  const context::SendJson send = [](json) -> asio::awaitable<void> { co_return; };
  double prepare_us = 0, body_us = 0;
  std::size_t bytes = 0;
  int rounds = 0;
  for (int k = 200; k < 400; ++k, ++rounds) {
    add_round(k);
    const auto a = Clock::now();
    asio::io_context io;
    asio::co_spawn(io, context::prepare_round_context(send, messages, state), asio::detached);
    io.run();
    const auto b = Clock::now();
    if (state.replaced) writer.reset();
    for (const std::size_t i : state.rewritten) writer.rewritten(i);
    const std::string body = writer.write(target, messages, tools);
    const auto c = Clock::now();
    prepare_us += us_between(a, b);
    body_us += us_between(b, c);
    bytes += body.size();
  }
  std::printf("%d rounds, %zu entries at the end, %.0f KB bodies on average\n", rounds, messages.size(),
              static_cast<double>(bytes) / rounds / 1024);
  std::printf("per round: context preamble %.1f us, request body %.1f us\n", prepare_us / rounds, body_us / rounds);
}
