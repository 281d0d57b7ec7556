// Session commands: the history, the context list, the session file, the model and the
// language.
#include "commands/session_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "commands/families.hpp"
#include "commands/help.hpp"
#include "commands/text.hpp"
#include "common/blocking.hpp"
#include "common/safe_write.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "context/context.hpp"
#include "conversations/keeping.hpp"
#include "i18n/i18n.hpp"
#include "process/sandbox.hpp"
#include "protocol/messages.hpp"

namespace fs = std::filesystem;

namespace tavio::commands {
namespace {

// The limit of model rounds in one conversation turn, as /settings reports it.
constexpr int TOOL_ROUNDS_MAX = 50;

// The names /model accepts, also listed in its refusal.
constexpr std::array<std::string_view, 3> VALID_MODELS = {"q7-flash", "q7-pro", "gpt-oss-20b"};

// Takes a share, not a percentage: 0.5 with 0 decimals gives "50".
std::string percent(double share, int decimals) { return format_fixed(share * 100.0, decimals); }

// What /reset and /new have in common: a new conversation with no context files and no pending
// edits. Callers must send the context update themselves, since nothing here tells the UI.
void clear_conversation(SessionState& s) {
  conversations::begin_new_conversation(s);
  s.context_files.clear();
  s.pending_edits.clear();
}

asio::awaitable<void> cmd_help(CommandContext& ctx) {
  respond(ctx, help_text());
  co_return;
}

// Starts a new conversation without the clearing of context files and pending edits that
// clear_conversation adds, so it sends no context update either.
asio::awaitable<void> cmd_clear(CommandContext& ctx) {
  conversations::begin_new_conversation(*ctx.session);
  LOG_INFO("Command /clear");
  respond(ctx, "Historico de conversa limpo.");
  co_return;
}

asio::awaitable<void> cmd_reset(CommandContext& ctx) {
  clear_conversation(*ctx.session);
  // Sent after the clearing, so the UI receives the emptied list.
  ctx.session->send(protocol::context_update_msg(ctx.session->context_files));
  LOG_INFO("Command /reset");
  respond(ctx, "Conversa, contexto e edits pendentes limpos.");
  co_return;
}

asio::awaitable<void> cmd_new(CommandContext& ctx) {
  // The project and the retrieval indexes stay.
  clear_conversation(*ctx.session);
  ctx.session->send(protocol::context_update_msg(ctx.session->context_files));
  // A null index pointer means the project has no retrieval index at the moment; the reply only
  // reports this and starts no indexing.
  const bool indexed = ctx.session->retrieval->get().rag != nullptr;
  respond(ctx, "Nova conversa iniciada. Projeto: " + ctx.session->project_path + "\nRAG: " +
                   (indexed ? "ativo" : "inativo"));
  co_return;
}

// Measures the context share on both sides of the compaction, so the reply can show the gain. The
// argument is handed on to compact_messages as it was typed.
asio::awaitable<void> cmd_compact(CommandContext& ctx) {
  const double before = context::context_percentage(ctx.session->messages);
  json compacted = co_await context::compact_messages(ctx.session->messages, ctx.argument, ctx.stop);
  // The history is replaced only after the compaction has returned; if it throws, for example on a
  // cancel, this assignment is never reached.
  ctx.session->messages = std::move(compacted);
  const double after = context::context_percentage(ctx.session->messages);
  const std::string b = percent(before, 0), a = percent(after, 0);
  LOG_INFO("Command /compact \u2014 {}% \u2192 {}%", b, a);
  respond(ctx, "Contexto compactado: " + b + "% \u2192 " + a + "%");
}

asio::awaitable<void> cmd_tokens(CommandContext& ctx) {
  const SessionState& s = *ctx.session;
  std::size_t chars = 0;
  // Counts code points rather than bytes, so an accented letter in UTF-8 counts once.
  for (const json& m : s.messages) chars += cp_count(content_text(m));
  // The token figure is a rough estimate of four characters per token, with integer division: 4003
  // characters give ~1000.
  respond(ctx, "Mensagens: " + std::to_string(s.messages.size()) + "\nArquivos no contexto: " +
                   std::to_string(s.context_files.size()) + "\nCaracteres no historico: " + std::to_string(chars) +
                   "\nTokens estimados: ~" + std::to_string(chars / 4));
  co_return;
}

// Reports process-wide settings next to the state of this session. Only the chunk count needs the
// blocking pool, and without an index that step is skipped and the line stays "inativo".
asio::awaitable<void> cmd_settings(CommandContext& ctx) {
  const SessionState& s = *ctx.session;
  const Settings& cfg = settings();
  std::string rag_line = "inativo";
  if (const auto index = s.retrieval->get().rag) {
    // The job copies both the index and the retrieval handle, and reads the statistics inside
    // retrieval->use rather than directly.
    auto count = [index, retrieval = s.retrieval] { return retrieval->use([&] { return index->stats().chunks; }); };
    rag_line = std::to_string(co_await run_blocking(std::move(count), ctx.stop)) + " chunks";
  }
  const std::string lines[] = {
      "Configuracoes atuais:",
      "",
      "Modelo: " + cfg.model,
      "Proxy: " + cfg.proxy_url,
      "Projeto: " + s.project_path,
      "Janela contexto: " + std::to_string(cfg.context_window) + " tokens",
      "Contexto usado: " + percent(context::context_percentage(s.messages), 1) + "%",
      "Compact trigger: " + percent(context::COMPACT_TRIGGER, 0) + "%",
      "Mensagens: " + std::to_string(s.messages.size()),
      "Arquivos no contexto: " + std::to_string(s.context_files.size()),
      "RAG: " + rag_line,
      "Tool rounds max: " + std::to_string(TOOL_ROUNDS_MAX),
      "Sandbox: " + std::string(process::sandbox_mode_name(s.sandbox_mode)),
  };
  respond(ctx, join(std::vector<std::string>(std::begin(lines), std::end(lines)), "\n"));
  co_return;
}

asio::awaitable<void> cmd_exit(CommandContext& ctx) {
  // The exit message goes out before the farewell text.
  ctx.session->send(protocol::app_exit_msg());
  respond(ctx, "Saindo...");
  co_return;
}

// The path and the full text are built here from the session, and the pool job gets copies, so it
// never reads session state while writing. /load resolves its argument through the same
// session_file_path, so the same argument in the same project names the same file.
asio::awaitable<void> cmd_save(CommandContext& ctx) {
  const std::string target = session_file_path(ctx.argument, ctx.session->project_path);
  const std::string text = session_file_text(*ctx.session);
  auto write = [target, text]() -> std::string {
    // An empty string stands for success; a failure carries the system's message followed by the
    // path.
    if (const std::error_code ec = write_file_safely(target, text)) return ec.message() + ": " + target;
    return {};
  };
  const std::string error = co_await run_blocking(std::move(write), ctx.stop);
  if (!error.empty()) {
    respond_error(ctx, error);
    co_return;
  }
  respond(ctx, "Sessao salva em: " + target);
}

// Three outcomes of reading: `found` false for a missing file, `error` filled when reading or
// parsing failed, otherwise `data` holds the parsed JSON.
struct LoadedFile {
  bool found = false;
  std::string error;
  json data;
};

asio::awaitable<void> cmd_load(CommandContext& ctx) {
  const std::string source = session_file_path(ctx.argument, ctx.session->project_path);
  auto read = [source] {
    LoadedFile r;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined gives false
    // and is reported as not found.
    if (!fs::exists(source, ec)) return r;
    r.found = true;
    // A failure to read or parse becomes text here, so the command answers with an error reply
    // instead of an exception leaving the job.
    try {
      r.data = json::parse(read_file_bytes(source));
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  };
  LoadedFile loaded = co_await run_blocking(std::move(read), ctx.stop);
  if (!loaded.found) {
    respond(ctx, "Arquivo nao encontrado: " + source);
    co_return;
  }
  // The session is touched only here, back in the coroutine and only with JSON that parsed. A
  // refusal by apply_session_file lands in the same field, so one check below covers both kinds of
  // error.
  if (loaded.error.empty()) loaded.error = apply_session_file(loaded.data, *ctx.session);
  if (!loaded.error.empty()) {
    respond_error(ctx, loaded.error);
    co_return;
  }
  const SessionState& s = *ctx.session;
  // The loaded file may bring another context list, so the UI is sent the current one before the
  // reply.
  s.send(protocol::context_update_msg(s.context_files));
  respond(ctx, "Sessao carregada: " + std::to_string(s.messages.size()) + " mensagens, " +
                   std::to_string(s.context_files.size()) + " arquivos");
}

// Matches are exact and case-sensitive: "pt" and "br" both become pt_BR, while "EN", an unknown
// word or no argument at all just shows the current language and changes nothing.
asio::awaitable<void> cmd_lang(CommandContext& ctx) {
  const std::string& word = ctx.argument;
  std::string locale, name;
  if (word == "pt_BR" || word == "pt" || word == "br") {
    locale = "pt_BR";
    name = "Portugues (BR)";
  } else if (word == "en" || word == "eng" || word == "english") {
    locale = "en";
    name = "English";
  } else {
    respond(ctx, i18n::t("locale.current", ctx.session->locale, {{"locale", ctx.session->locale}}));
    co_return;
  }
  // The session switches before the choice is stored, and the reply below is already looked up in
  // the new language.
  ctx.session->locale = locale;
  auto store = [locale] { config::set_locale(locale); };
  co_await run_blocking(std::move(store), ctx.stop);
  respond(ctx, i18n::t("locale.changed", locale, {{"locale", name}}));
}

// The model replies are the catalogue's Portuguese texts whatever the session's language.
constexpr std::string_view COMMAND_LOCALE = "pt_BR";

// Reads and changes the model in settings(), which is shared by the whole process rather than held
// by the session; /settings and /models show the same value.
asio::awaitable<void> cmd_model(CommandContext& ctx) {
  const std::string& name = ctx.argument;
  if (name.empty()) {
    respond(ctx, i18n::t("model.current", COMMAND_LOCALE, {{"model", settings().model}}));
    co_return;
  }
  // Only an exact name passes, so "Q7-pro" is refused with the list of valid names and the current
  // model stays.
  if (std::find(VALID_MODELS.begin(), VALID_MODELS.end(), name) == VALID_MODELS.end()) {
    const std::vector<std::string> names(VALID_MODELS.begin(), VALID_MODELS.end());
    respond(ctx, i18n::t("model.invalid", COMMAND_LOCALE, {{"model", name}, {"available", join(names, ", ")}}));
    co_return;
  }
  // Set in memory only; unlike /lang, this command makes no call to the config store.
  settings().model = name;
  LOG_INFO("Command /model \u2014 {}", name);
  respond(ctx, i18n::t("model.changed", COMMAND_LOCALE, {{"model", name}}));
}

asio::awaitable<void> cmd_models(CommandContext& ctx) {
  respond(ctx, i18n::t("models.list", COMMAND_LOCALE, {{"model", settings().model}}));
  co_return;
}

}  // namespace

// The table is static because the returned span only points into it and must outlive this call.
// /exit and /quit share one handler.
std::span<const CommandEntry> session_commands() {
  static constexpr CommandEntry COMMANDS[] = {
      {"/help", cmd_help},       {"/clear", cmd_clear},   {"/reset", cmd_reset},     {"/new", cmd_new},
      {"/compact", cmd_compact}, {"/tokens", cmd_tokens}, {"/settings", cmd_settings}, {"/exit", cmd_exit},
      {"/quit", cmd_exit},       {"/save", cmd_save},     {"/load", cmd_load},       {"/lang", cmd_lang},
      {"/model", cmd_model},     {"/models", cmd_models},
  };
  return COMMANDS;
}

}  // namespace tavio::commands
