/*
 * Builds one process-wide logger on first use and sends each record to stderr and to a shared
 * fan-out sink. Taps join or leave that fan-out sink, so the logger's own list stays fixed after
 * construction. Records below info are dropped before they reach either.
 */
#include "common/log.hpp"

#include <csignal>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <unistd.h>

namespace tavio {
namespace {

// Level name in capitals ("INFO", "WARNING", "ERROR").
class level_upper final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<level_upper>(); }
};

// Writes straight to fd 2 and ignores every failure: the desktop shell may have closed the pipe.
class stderr_sink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // The base class calls this with its mutex held, so lines from different threads do not mix even
  // when one takes several writes.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      // A write may take only part of the line; the loop advances past those bytes and sends the
      // rest.
      const ssize_t w = ::write(2, p, left);
      if (w <= 0) return;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  void flush_() override {}
};

// Sinks that come and go while the agent logs; the logger's own sink list may not change then.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& taps() {
  static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

std::shared_ptr<spdlog::logger> make_logger() {
  // Without this, writing to a closed pipe would kill the process by signal before write could
  // return its error.
  std::signal(SIGPIPE, SIG_IGN);
  auto sink = std::make_shared<stderr_sink>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is registered before set_pattern, which compiles the pattern and must already know
  // '*'.
  formatter->add_flag<level_upper>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  sink->set_formatter(std::move(formatter));
  auto lg = std::make_shared<spdlog::logger>("tavio-agent", spdlog::sinks_init_list{sink, taps()});
  lg->set_level(spdlog::level::info);
  return lg;
}

}  // namespace

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> lg = make_logger();
  return *lg;
}

void init_logging() { (void)logger(); }

void add_log_tap(std::shared_ptr<spdlog::sinks::sink> sink) {
  (void)logger();
  taps()->add_sink(std::move(sink));
}

void remove_log_tap(const std::shared_ptr<spdlog::sinks::sink>& sink) { taps()->remove_sink(sink); }

}  // namespace tavio

