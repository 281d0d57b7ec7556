#pragma once
// The service's log channel "tavio-server": INFO and above on standard error. Passwords, API
// keys, tokens and the upstream key are never written to it.
#include <memory>
#include <spdlog/spdlog.h>

namespace tavio::service {

spdlog::logger& log();

// Extra sinks that also receive every line (tests capture the log with one); they may be added
// and removed while other threads log.
void add_log_tap(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_tap(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace tavio::service
