// /sessions and /resume: the project's kept conversations; /rewind: back to before one of the
// current conversation's messages, files included.
#include <charconv>
#include <optional>

#include "commands/families.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "conversations/keeping.hpp"
#include "checkpoint/checkpoint.hpp"
#include "commands/text.hpp"
#include "common/strings.hpp"
#include "conversations/store.hpp"
#include "i18n/i18n.hpp"
#include "protocol/messages.hpp"

namespace tavio::commands {
namespace {

// The list the numbers of /sessions and /resume refer to, read on the worker.
asio::awaitable<std::vector<conversations::ConversationInfo>> kept(const CommandContext& ctx) {
  // The project path is copied into the lambda, so the worker holds its own string and does not
  // touch the session while this coroutine is suspended.
  auto list = [root = ctx.session->project_path] { return conversations::list_conversations(root); };
  co_return co_await run_blocking(std::move(list), ctx.stop);
}

// Lists the project's kept conversations, numbered from 1 in the order kept() gives. /resume reads
// its list the same way, so the number shown here is the one to pass there. Without an open
// project the reply is the same as for an empty list.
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

// Reads a whole text as a positive decimal number. "12" gives 12; "12a" is refused because parsing
// stops before the end, "-1" because an unsigned from_chars takes no sign, and a number too large
// for size_t because ec is set. Zero is refused as well, so callers may subtract 1 to get an
// index.
std::optional<std::size_t> parse_number(const std::string& text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

// Loads the chosen conversation on the worker and puts it in place of the session's current one.
// An empty argument picks for the user, a number picks from the list, and anything else gets the
// usage text.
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
    // Takes the first entry that is not the current conversation. If the current one is the only
    // one kept, nothing is chosen and the usage text is shown.
    for (std::size_t i = 0; i < list.size() && !chosen; ++i) {
      if (list[i].id != session.conversation_id) chosen = i;
    }
  } else if (const auto n = parse_number(ctx.argument); n && *n <= list.size()) {
    // With three kept conversations, "3" becomes index 2, while "4" leaves chosen empty.
    chosen = *n - 1;
  }
  if (!chosen) {
    respond(ctx, list.empty() ? i18n::t("sessions.none", locale) : i18n::t("resume.usage", locale));
    co_return;
  }
  const std::string number = std::to_string(*chosen + 1);
  auto load = [root = session.project_path, id = list[*chosen].id] { return conversations::load_conversation(root, id); };
  const std::optional<json> conversation = co_await run_blocking(std::move(load), ctx.stop);
  // An empty error string means success. A conversation that could not be loaded gets a text of
  // its own, so both kinds of failure share the branch below.
  const std::string error =
      conversation ? conversations::resume_conversation(session, *conversation) : std::string("unreadable");
  if (!error.empty()) {
    LOG_WARN("Conversation {} not resumed: {}", list[*chosen].id, error);
    respond(ctx, i18n::t("resume.unreadable", locale, {{"n", number}}));
    co_return;
  }
  LOG_INFO("Command /resume \u2014 conversation {}", session.conversation_id);
  // Both messages must go out before respond(), which ends the exchange with `done`.
  session.send(protocol::context_update_msg(session.context_files));
  session.send(conversations::drawn_conversation(session));
  // Counted as /sessions counts them: the user's messages.
  respond(ctx, i18n::t("resume.done", locale, {{"count", std::to_string(conversations::user_messages(session).size())}}));
}

constexpr std::size_t WORDS_SHOWN = 60;  // characters of a message /rewind shows

std::string rewind_list(const std::vector<conversations::UserMessage>& messages, const std::string& locale) {
  if (messages.empty()) return i18n::t("rewind.none", locale);
  std::vector<std::string> lines{i18n::t("rewind.header", locale)};
  for (const auto& m : messages) {
    std::string words = m.text;
    // Line breaks and tabs become blanks so that each message keeps to one line of the list.
    for (char& c : words) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // Length is counted and cut in code points, so a multi-byte character is not split. A text of
    // 61 is shown as its first 60 and "...".
    if (cp_count(words) > WORDS_SHOWN) words = cp_prefix(words, WORDS_SHOWN) + "...";
    const i18n::Values params{{"n", std::to_string(m.number)}, {"words", words}, {"files", join(m.files, ", ")}};
    lines.push_back(i18n::t(m.files.empty() ? "rewind.line" : "rewind.line_files", locale, params));
  }
  return join(lines, "\n");
}

// "N" or "N --force" (either order); none when the words are anything else.
struct RewindArgs {
  int number = 0;
  bool force = false;
};
// Accepts each part at most once: "2 --force" and "--force 2" both give number 2 with force set,
// while "2 3", a repeated --force or a lone "--force" give nothing.
std::optional<RewindArgs> parse_rewind(const std::string& argument) {
  RewindArgs args;
  for (const std::string& word : split_blanks(argument)) {
    if (word == "--force" && !args.force) {
      // A number of 0 means none was seen yet, which works because parse_number never returns 0.
      // The upper bound keeps the cast to int in range.
      args.force = true;
    } else if (const auto n = parse_number(word); n && *n <= 1000000 && args.number == 0) {
      args.number = static_cast<int>(*n);
    } else {
      return std::nullopt;
    }
  }
  if (args.number == 0) return std::nullopt;
  return args;
}

// Rewinds the files first and the conversation second. Every check that can refuse comes before
// the history is cut, so a refusal leaves the messages as they were.
asio::awaitable<void> cmd_rewind(CommandContext& ctx) {
  SessionState& session = *ctx.session;
  const std::string& locale = session.locale;
  if (session.project_path.empty()) {
    respond(ctx, i18n::t("rewind.no_project", locale));
    co_return;
  }
  const std::vector<conversations::UserMessage> messages = conversations::user_messages(session);
  if (ctx.argument.empty()) {
    respond(ctx, rewind_list(messages, locale));
    co_return;
  }
  const auto args = parse_rewind(ctx.argument);
  const bool known = args && std::any_of(messages.begin(), messages.end(),
                                         [&](const conversations::UserMessage& m) { return m.number == args->number; });
  if (!known) {
    respond(ctx, i18n::t("rewind.usage", locale));
    co_return;
  }
  const std::string n = std::to_string(args->number);
  // Asked before any file is touched: otherwise the files could go back while the conversation
  // could not be cut to match.
  if (conversations::cut_problem(session, args->number)) {
    respond(ctx, i18n::t("rewind.replaced", locale, {{"n", n}}));
    co_return;
  }
  // The answers from that message on that wrote files, but for those /revert already undid.
  std::vector<int> written;
  // For /rewind 2 with files written by answers 1, 2 and 3, and 3 already reverted, only 2 is
  // collected.
  for (const auto& m : messages) {
    const bool reverted = std::find(session.reverted_messages.begin(), session.reverted_messages.end(), m.number) !=
                          session.reverted_messages.end();
    if (m.number >= args->number && !m.files.empty() && !reverted) written.push_back(m.number);
  }
  // Quick file work that must not stop half way: it runs to its end even on a cancel.
  auto rewind = [root = session.project_path, id = session.conversation_id, number = args->number,
                 written = std::move(written), force = args->force] {
    return checkpoint::rewind_conversation(root, id, number, written, force);
  };
  const checkpoint::RewindResult r = co_await run_blocking(std::move(rewind));
  if (r.failure) {
    std::vector<std::string> lines{
        i18n::t("revert.failed", locale, {{"path", r.failure->path}, {"error", r.failure->reason}})};
    // Each file that could not be put back after the failure gets its own line. Only when there is
    // none does the reply say that everything was rolled back.
    for (const auto& u : r.undo_failures) {
      lines.push_back(i18n::t("revert.undo_failed", locale, {{"path", u.path}, {"error", u.reason}}));
    }
    if (r.undo_failures.empty()) lines.push_back(i18n::t("rewind.rolled_back", locale));
    respond(ctx, join(lines, "\n"));
    co_return;
  }
  // Refused without a failure: either files changed since the agent wrote them, or checkpoints are
  // missing. Changed files are reported first when both apply.
  if (!r.rewound) {
    std::vector<std::string> numbers;
    for (const int m : r.missing) numbers.push_back(std::to_string(m));
    respond(ctx, !r.changed.empty()
                     ? i18n::t("rewind.changed", locale, {{"files", join(r.changed, "\n")}, {"n", n}})
                     : i18n::t("rewind.missing", locale, {{"numbers", join(numbers, ", ")}, {"n", n}}));
    co_return;
  }
  conversations::cut_before(session, args->number);
  bool dropped = false;
  // The |= does not short-circuit, so every deleted path is erased from the context list even
  // after one was found. The client gets a new list only if something left it.
  for (const auto& p : r.deleted) dropped |= session.context_files.erase(p) > 0;
  if (dropped) session.send(protocol::context_update_msg(session.context_files));
  LOG_INFO("Command /rewind {} \u2014 {} restored, {} deleted", n, r.restored.size(), r.deleted.size());
  session.send(conversations::drawn_conversation(session));
  // Counted after the cut: going back to before message 2 of three reports 1.
  std::vector<std::string> lines{
      i18n::t("rewind.done", locale, {{"n", n}, {"count", std::to_string(conversations::user_messages(session).size())}})};
  for (const auto& p : r.restored) lines.push_back(i18n::t("revert.restored", locale, {{"path", p}}));
  for (const auto& p : r.deleted) lines.push_back(i18n::t("revert.deleted", locale, {{"path", p}}));
  respond(ctx, join(lines, "\n"));
}

}  // namespace

std::span<const CommandEntry> conversation_commands() {
  // Static, because the returned span only points at the table and must stay valid after the call.
  static constexpr CommandEntry COMMANDS[] = {
      {"/sessions", cmd_sessions}, {"/resume", cmd_resume}, {"/rewind", cmd_rewind}};
  return COMMANDS;
}

}  // namespace tavio::commands
