#pragma once
// The agent's log channel "tavio-agent": INFO and above, written to standard error as
// "<local time> <LEVEL> <message>". Writes to a closed stderr are dropped silently.
#include <spdlog/spdlog.h>

namespace tavio {

// Sets up the channel once; safe to call again. Also ignores SIGPIPE for the process.
void init_logging();

// The channel's logger (initialises it on first use).
spdlog::logger& logger();

// Extra sinks that also receive every line; they may be added and removed while other threads
// log (the logger's own sink list may not change then).
void add_log_tap(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_tap(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace tavio

#define LOG_INFO(...) ::tavio::logger().info(__VA_ARGS__)
#define LOG_WARN(...) ::tavio::logger().warn(__VA_ARGS__)
#define LOG_ERROR(...) ::tavio::logger().error(__VA_ARGS__)
