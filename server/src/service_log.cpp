#include "service_log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

namespace tavio::service {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> lg = [] {
    auto l = std::make_shared<spdlog::logger>("tavio-server", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *lg;
}

}  // namespace tavio::service
