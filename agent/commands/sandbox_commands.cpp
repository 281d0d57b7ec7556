// The sandbox of the model's commands: /sandbox.
#include <string>

#include "commands/families.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "process/sandbox.hpp"
#include "protocol/messages.hpp"

namespace tavio::commands {
namespace {

// "Sandbox: <mode>" and what the mode allows, in the session's language.
std::string mode_text(const char* key, process::SandboxMode mode, const std::string& locale) {
  // The name is also the end of the catalogue key: project looks up "sandbox.about.project".
  const std::string name(process::sandbox_mode_name(mode));
  return i18n::t(key, locale, {{"mode", name}, {"about", i18n::t("sandbox.about." + name, locale)}});
}

asio::awaitable<void> cmd_sandbox(CommandContext& ctx) {
  SessionState& s = *ctx.session;
  if (ctx.argument.empty()) {
    respond(ctx, mode_text("sandbox.current", s.sandbox_mode, s.locale));
    co_return;
  }
  // The whole argument must be a mode name, so "off now" gets the usage text and neither the
  // session nor the stored mode changes.
  const std::optional<process::SandboxMode> mode = process::parse_sandbox_mode(ctx.argument);
  if (!mode) {
    respond(ctx, i18n::t("sandbox.usage", s.locale));
    co_return;
  }
  // The session takes the mode before the wait below, so it is already in force while the
  // configuration is written.
  s.sandbox_mode = *mode;
  const std::string name(process::sandbox_mode_name(*mode));
  // The job holds its own copy of the name and touches no session state from the pool.
  auto store = [name] { config::set_sandbox_mode(name); };
  co_await run_blocking(std::move(store), ctx.stop);
  LOG_INFO("Command /sandbox \u2014 {}", name);
  // The UI hears of the mode before the reply text arrives.
  s.send(protocol::sandbox_msg(name));
  respond(ctx, mode_text("sandbox.changed", *mode, s.locale));
}

}  // namespace

std::span<const CommandEntry> sandbox_commands() {
  static constexpr CommandEntry COMMANDS[] = {{"/sandbox", cmd_sandbox}};
  return COMMANDS;
}

}  // namespace tavio::commands
