#pragma once
// The service's log channel "tavio-server": INFO and above on standard error. Passwords, API
// keys, tokens and the upstream key are never written to it.
#include <spdlog/spdlog.h>

namespace tavio::service {

spdlog::logger& log();

}  // namespace tavio::service
