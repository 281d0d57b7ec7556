#pragma once
// Captures the agent's log lines for one scope (tests only), while the agent's threads go on
// logging.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"

namespace tavio::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { add_log_tap(sink_); }
  ~LogCapture() { remove_log_tap(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured message (without time and level), one per line.
  std::string text() const {
    std::lock_guard lock(sink_->lines_mutex);
    std::string all;
    for (const auto& l : sink_->lines) all += l + "\n";
    return all;
  }
  // How many captured messages contain `needle`.
  int count(std::string_view needle) const {
    std::lock_guard lock(sink_->lines_mutex);
    return static_cast<int>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavio::testing
