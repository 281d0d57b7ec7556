// /revert: the agent's edits of the most recent checkpoint undone; /revert list shows the
// checkpoints. Replies in the session's language.
#include "checkpoint/checkpoint.hpp"
#include "commands/families.hpp"
#include "commands/text.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "i18n/i18n.hpp"
#include "protocol/messages.hpp"

namespace tavio::commands {
namespace {

// One line per file, in the order the reply and the history note name them.
std::vector<std::string> file_lines(const checkpoint::RevertResult& r, const std::string& locale, bool with_left) {
  std::vector<std::string> lines;
  for (const auto& p : r.restored) lines.push_back(i18n::t("revert.restored", locale, {{"path", p}}));
  for (const auto& p : r.deleted) lines.push_back(i18n::t("revert.deleted", locale, {{"path", p}}));
  if (with_left) {
    for (const auto& p : r.left) lines.push_back(i18n::t("revert.left", locale, {{"path", p}}));
  }
  return lines;
}

std::string reply_text(const checkpoint::RevertResult& r, const std::string& locale) {
  if (!r.found) return i18n::t("revert.nothing", locale);
  if (r.failure) {
    std::vector<std::string> lines{
        i18n::t("revert.failed", locale, {{"path", r.failure->path}, {"error", r.failure->reason}})};
    for (const auto& u : r.undo_failures) {
      lines.push_back(i18n::t("revert.undo_failed", locale, {{"path", u.path}, {"error", u.reason}}));
    }
    if (r.undo_failures.empty()) lines.push_back(i18n::t("revert.rolled_back", locale));
    return join(lines, "\n");
  }
  std::vector<std::string> lines{
      i18n::t("revert.header", locale, {{"time", r.checkpoint.time}, {"words", r.checkpoint.words}})};
  for (auto& line : file_lines(r, locale, true)) lines.push_back(std::move(line));
  if (!r.left.empty()) lines.push_back(i18n::t("revert.force_hint", locale));
  return join(lines, "\n");
}

std::string list_text(const std::vector<checkpoint::Checkpoint>& checkpoints, const std::string& locale) {
  if (checkpoints.empty()) return i18n::t("revert.nothing", locale);
  std::vector<std::string> lines{
      i18n::t("revert.list_header", locale, {{"count", std::to_string(checkpoints.size())}})};
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    lines.push_back(i18n::t("revert.list_item", locale,
                            {{"time", it->time}, {"count", std::to_string(it->files.size())}, {"words", it->words}}));
  }
  return join(lines, "\n");
}

// The model of the next turn learns which of its edits are gone; deleted files leave the context.
void tell_the_conversation(CommandContext& ctx, const checkpoint::RevertResult& r) {
  if (r.restored.empty() && r.deleted.empty()) return;
  SessionState& s = *ctx.session;
  const std::string files = join(file_lines(r, s.locale, false), "\n");
  s.messages.push_back(user_entry(i18n::t("revert.note", s.locale, {{"words", r.checkpoint.words}, {"files", files}})));
  bool dropped = false;
  for (const auto& p : r.deleted) dropped |= s.context_files.erase(p) > 0;
  if (dropped) s.send(protocol::context_update_msg(s.context_files));
}

asio::awaitable<void> cmd_revert(CommandContext& ctx) {
  const std::string& locale = ctx.session->locale;
  const std::string word = ascii_lower(ctx.argument);
  if (!word.empty() && word != "list" && word != "--force") {
    respond(ctx, i18n::t("revert.usage", locale));
    co_return;
  }
  const std::string root = ctx.session->project_path;
  if (root.empty()) {
    respond(ctx, i18n::t("revert.no_project", locale));
    co_return;
  }
  if (word == "list") {
    auto list = [root] { return checkpoint::list_checkpoints(root); };
    const auto checkpoints = co_await run_blocking(std::move(list), ctx.stop);
    respond(ctx, list_text(checkpoints, locale));
    co_return;
  }
  // One job that always runs to its end: a cancel must not leave the project half restored.
  const bool force = word == "--force";
  auto revert = [root, force] { return checkpoint::revert_latest(root, force); };
  const checkpoint::RevertResult r = co_await run_blocking(std::move(revert));
  LOG_INFO("Command /revert{}", force ? " --force" : "");
  // An answer of this conversation whose files are all back needs no checkpoint for a rewind.
  SessionState& s = *ctx.session;
  if (r.found && !r.failure && r.left.empty() && r.checkpoint.message > 0 &&
      r.checkpoint.conversation == s.conversation_id) {
    s.reverted_messages.push_back(r.checkpoint.message);
  }
  tell_the_conversation(ctx, r);
  respond(ctx, reply_text(r, locale));
}

}  // namespace

std::span<const CommandEntry> revert_commands() {
  static constexpr CommandEntry COMMANDS[] = {
      {"/revert", cmd_revert},
  };
  return COMMANDS;
}

}  // namespace tavio::commands
