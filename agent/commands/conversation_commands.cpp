// /sessions and /resume: the project's kept conversations.
#include <charconv>
#include <optional>

#include "commands/families.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "conversations/keeping.hpp"
#include "conversations/store.hpp"
#include "i18n/i18n.hpp"
#include "protocol/messages.hpp"

namespace tavio::commands {
namespace {

// The list the numbers of /sessions and /resume refer to, read on the worker.
asio::awaitable<std::vector<conversations::ConversationInfo>> kept(const CommandContext& ctx) {
  auto list = [root = ctx.session->project_path] { return conversations::list_conversations(root); };
  co_return co_await run_blocking(std::move(list), ctx.stop);
}

asio::awaitable<void> cmd_sessions(CommandContext& ctx) {
  const std::string& locale = ctx.session->locale;
  if (ctx.session->project_path.empty()) {
    respond(ctx, i18n::t("sessions.none", locale));
    co_return;
  }
  const auto list = co_await kept(ctx);
  if (list.empty()) {
    respond(ctx, i18n::t("sessions.none", locale));
    co_return;
  }
  std::string text = i18n::t("sessions.header", locale);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    text += "\n" + i18n::t("sessions.line", locale,
                           {{"n", std::to_string(i + 1)},
                            {"time", c.updated},
                            {"count", std::to_string(c.user_messages)},
                            {"title", c.title}});
    if (c.id == ctx.session->conversation_id) text += i18n::t("sessions.current", locale);
  }
  respond(ctx, text);
}

std::optional<std::size_t> parse_number(const std::string& text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

asio::awaitable<void> cmd_resume(CommandContext& ctx) {
  SessionState& session = *ctx.session;
  const std::string& locale = session.locale;
  if (session.project_path.empty()) {
    respond(ctx, i18n::t("sessions.none", locale));
    co_return;
  }
  const auto list = co_await kept(ctx);
  std::optional<std::size_t> chosen;
  if (ctx.argument.empty()) {
    for (std::size_t i = 0; i < list.size() && !chosen; ++i) {
      if (list[i].id != session.conversation_id) chosen = i;
    }
  } else if (const auto n = parse_number(ctx.argument); n && *n <= list.size()) {
    chosen = *n - 1;
  }
  if (!chosen) {
    respond(ctx, list.empty() ? i18n::t("sessions.none", locale) : i18n::t("resume.usage", locale));
    co_return;
  }
  const std::string number = std::to_string(*chosen + 1);
  auto load = [root = session.project_path, id = list[*chosen].id] { return conversations::load_conversation(root, id); };
  const std::optional<json> conversation = co_await run_blocking(std::move(load), ctx.stop);
  const std::string error =
      conversation ? conversations::resume_conversation(session, *conversation) : std::string("unreadable");
  if (!error.empty()) {
    LOG_WARN("Conversation {} not resumed: {}", list[*chosen].id, error);
    respond(ctx, i18n::t("resume.unreadable", locale, {{"n", number}}));
    co_return;
  }
  LOG_INFO("Command /resume \u2014 conversation {}", session.conversation_id);
  session.send(protocol::context_update_msg(session.context_files));
  session.send(json{{"type", "conversation"}, {"id", session.conversation_id}, {"messages", session.shown}});
  respond(ctx, i18n::t("resume.done", locale, {{"count", std::to_string(session.messages.size())}}));
}

}  // namespace

std::span<const CommandEntry> conversation_commands() {
  static constexpr CommandEntry COMMANDS[] = {{"/sessions", cmd_sessions}, {"/resume", cmd_resume}};
  return COMMANDS;
}

}  // namespace tavio::commands
