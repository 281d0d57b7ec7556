#include "service_log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavio::service {
namespace {

// Sinks that come and go while the service logs; the logger's own sink list may not change then.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& taps() {
  static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

}  // namespace

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> lg = [] {
    auto l = std::make_shared<spdlog::logger>(
        "tavio-server", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stderr_sink_mt>(), taps()});
    l->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *lg;
}

void add_log_tap(std::shared_ptr<spdlog::sinks::sink> sink) {
  (void)log();
  taps()->add_sink(std::move(sink));
}

void remove_log_tap(const std::shared_ptr<spdlog::sinks::sink>& sink) { taps()->remove_sink(sink); }

}  // namespace tavio::service
