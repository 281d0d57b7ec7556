// An MCP server as a child process: one JSON message per line on its standard input and
// output; its standard error is drained by the child's handle and only looked at for a log line.
#include <stdexcept>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "mcp/transport.hpp"

namespace tavio::mcp {
namespace {

using Clock = process::AsyncChild::Clock;
using LineRead = process::AsyncChild::LineRead;
using Write = process::AsyncChild::Write;

}  // namespace

void StdioTransport::close() {
  if (child_) child_->terminate();
}

std::string StdioTransport::stderr_hint() const {
  if (!child_) return {};
  std::string tail = child_->stderr_tail();
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
  const auto nl = tail.find_last_of('\n');
  if (nl != std::string::npos) tail.erase(0, nl + 1);
  if (tail.size() > 300) tail.erase(0, tail.size() - 300);
  if (tail.empty()) return {};
  return " (its last error output: " + sanitize_utf8(tail) + ")";
}

asio::awaitable<std::optional<json>> StdioTransport::exchange(const json& request, int id,
                                                              std::chrono::milliseconds timeout,
                                                              std::stop_token stop) {
  if (!child_) co_return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;
  // Owed until its answer is read; an exchange ending any other way while the child lives
  // leaves it owed (see the class comment).
  owed_.insert(id);
  const std::string text = dump_ascii(request);
  const Write sent = co_await child_->write_line(text, deadline, stop);
  if (sent == Write::closed) {
    owed_.erase(id);  // the child reads no more: no answer can come
    co_return std::nullopt;
  }
  if (sent == Write::timed_out) co_return std::nullopt;
  for (;;) {
    const LineRead line = co_await child_->read_line(deadline, stop);
    switch (line.kind) {
      case LineRead::closed:
        owed_.erase(id);
        co_return std::nullopt;
      case LineRead::timed_out:
        co_return std::nullopt;
      case LineRead::too_long:
        throw std::runtime_error("a line of more than " + std::to_string(options_.max_line) +
                                 " bytes on its standard output");
      case LineRead::line:
        break;
    }
    LineVerdict verdict = read_line(line.text, id);
    if (verdict.kind == LineVerdict::Answer) {
      owed_.erase(id);
      co_return std::move(verdict.message);
    }
    if (verdict.kind == LineVerdict::ServerRequest && verdict.reply) {
      // The server asks something of the client (ping, roots/list): answered, then on.
      const std::string reply = dump_ascii(*verdict.reply);
      if (co_await child_->write_line(reply, deadline, stop) == Write::timed_out) co_return std::nullopt;
    }
  }
}

asio::awaitable<Handshake> StdioTransport::open(std::stop_token stop) {
  Handshake h;
  try {
    process::ProcessSpec spec;
    spec.argv.push_back(config_.command);
    spec.argv.insert(spec.argv.end(), config_.args.begin(), config_.args.end());
    spec.env = config_.env;  // the agent's environment plus these; the agent's working directory
    child_ = std::make_unique<process::AsyncChild>(
        executor_, spec, process::AsyncChildOptions{.max_line = options_.max_line, .grace = options_.terminate_grace});

    const json initialize = initialize_request();
    const std::optional<json> init = co_await exchange(initialize, INITIALIZE_ID, options_.handshake_step, stop);
    if (!init) throw std::runtime_error("no answer to initialize" + stderr_hint());
    // Not answered; a child that no longer reads shows in the listing.
    const std::string initialized = dump_ascii(initialized_notification());
    co_await child_->write_line(initialized, Clock::now() + options_.handshake_step, stop);
    const json list = tools_list_request();
    const std::optional<json> listed = co_await exchange(list, LIST_ID, options_.handshake_step, stop);
    h.connected = true;
    if (listed) h.tools = listed_tools(*listed);
  } catch (const std::exception& e) {
    LOG_ERROR("MCP {} (stdio): failed: {}", config_.name, e.what());
    close();
    h = Handshake{};
  }
  co_return h;
}

asio::awaitable<std::string> StdioTransport::call(std::string tool, json arguments, std::stop_token stop) {
  try {
    const json request = tools_call_request(tool, arguments);
    const std::optional<json> answer = co_await exchange(request, CALL_ID, options_.call, stop);
    if (!answer) co_return std::string("MCP: no response");
    co_return call_text(*answer);
  } catch (const std::exception& e) {
    co_return std::string("MCP error: ") + e.what();
  }
}

}  // namespace tavio::mcp
