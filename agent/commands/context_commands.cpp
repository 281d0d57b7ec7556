// Context and code commands: the context list, the project's files, reference material,
// requests handed to the model in a chosen mode, the clipboard, and the user's shell, test and
// lint commands.
#include "commands/context_commands.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "commands/families.hpp"
#include "commands/runner.hpp"
#include "commands/text.hpp"
#include "common/blocking.hpp"
#include "common/utf8.hpp"
#include "conversation/turn.hpp"
#include "protocol/messages.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavio::commands {
namespace {

// Each command is a coroutine that reads `ctx.argument`, answers a missing one with its usage text
// or a default, and reports its outcome through `respond` or `respond_error`. Disk walks, file
// reads and child processes are awaited through the `run_*` helpers. The lambdas given to those
// helpers hold copies of what they need, and the session is changed after the await, from the
// returned value. The commands meet in the session: `context_files` holds project-relative paths,
// and `messages` is the conversation history, where `/read_only`, `/web`, `/test` and `/lint`
// leave entries.
constexpr std::size_t READ_ONLY_MAX_CHARS = 10000;
constexpr std::size_t LS_MAX_LINES = 100;
// This limit counts bytes, because it is applied to the raw download before decoding; the `_CHARS`
// limits count characters of decoded text.
constexpr std::size_t WEB_MAX_BYTES = 10000;
constexpr std::size_t WEB_HISTORY_CHARS = 5000;
constexpr std::size_t COPY_CONTEXT_ENTRY_CHARS = 1000;
constexpr std::size_t RUN_REPLY_CHARS = 3000;
constexpr std::size_t TEST_REPLY_CHARS = 3000;
constexpr std::size_t TEST_HISTORY_CHARS = 2000;
constexpr std::size_t LINT_REPLY_LINES = 20;
constexpr std::size_t LINT_HISTORY_LINES = 10;
constexpr std::size_t LINT_CLEAN_CHARS = 1000;

// Longer than the 15 seconds curl itself is given in cmd_web, so curl's own limit normally ends a
// slow download first.
constexpr auto WEB_TIMEOUT = 20s;
// The timeout reply in cmd_test spells out "120s" by hand, so a change here needs the same change
// there.
constexpr auto TEST_TIMEOUT = 120s;
constexpr auto LINT_TIMEOUT = 60s;

constexpr const char* DEFAULT_TEST_COMMAND = "php vendor/bin/phpunit";
constexpr const char* DEFAULT_LINT_COMMAND = "php -l src/";

// In this code a mode is nothing but such a prefix: no mode is stored in the session, so it holds
// for the one request it is put in front of.
constexpr const char* ASK_PREFIX = "[MODO ASK \u2014 apenas responda, nao edite arquivos] ";
constexpr const char* ARCHITECT_PREFIX =
    "[MODO ARQUITETO \u2014 primeiro analise a arquitetura, identifique dependencias, proponha um plano "
    "detalhado com arquivos e responsabilidades. Depois pergunte se devo implementar.]\n\n";

// ---- the context list ----

struct AddResult {
  // Relative to the project, in the order of the words typed; a folder contributes one entry for
  // each file its walk keeps.
  std::vector<std::string> added;
  std::optional<std::string> missing;  // the first word that names nothing
};

// Classifies each word as a file, a folder or neither, and stops at the first that is neither.
// With `a.php nope b.php` the result holds `a.php` and `missing` is `nope`; `b.php` is not looked
// at.
AddResult collect_add(const std::vector<std::string>& words, const std::string& project) {
  AddResult r;
  for (const auto& word : words) {
    const std::string full = resolve_user_path(word, project);
    std::error_code ec;
    // The error_code overloads turn a failed lookup into "not a file" and "not a folder", so such
    // a path ends up as `missing` instead of throwing.
    if (fs::is_regular_file(full, ec)) {
      r.added.push_back(project_relative(full, project));
    } else if (fs::is_directory(full, ec)) {
      // A folder whose walk yields nothing is not `missing`; it just adds no paths.
      for (auto& f : add_folder_files(full, project)) r.added.push_back(std::move(f));
    } else {
      r.missing = word;
      break;
    }
  }
  return r;
}

asio::awaitable<void> cmd_add(CommandContext& ctx) {
  if (ctx.argument.empty()) {
    respond(ctx, "Uso: /add <caminho_do_arquivo>");
    co_return;
  }
  // Blanks separate paths here, so a path that contains one is taken as several words.
  const std::vector<std::string> words = split_blanks(ctx.argument);
  const std::string project = ctx.session->project_path;
  auto collect = [words, project] { return collect_add(words, project); };
  const AddResult r = co_await run_blocking(std::move(collect), ctx.stop);
  // Paths found before an unknown word stay in the context list.
  for (const auto& p : r.added) ctx.session->context_files.insert(p);
  if (r.missing) {
    respond(ctx, "Arquivo nao encontrado: " + *r.missing);
    co_return;
  }
  ctx.session->send(protocol::context_update_msg(ctx.session->context_files));
  respond(ctx, "Adicionado ao contexto: " + join(r.added, ", "));
}

asio::awaitable<void> cmd_drop(CommandContext& ctx) {
  // A reference to the session's own set: the erasures below take effect at once, and the update
  // sent afterwards shows the result.
  auto& files = ctx.session->context_files;
  if (ctx.argument.empty()) {
    files.clear();
    ctx.session->send(protocol::context_update_msg(files));
    respond(ctx, "Todos os arquivos removidos do contexto.");
    co_return;
  }
  std::vector<std::string> removed;
  for (const auto& word : split_blanks(ctx.argument)) {
    // An exact path wins and removes that entry alone. Only when there is none is the word tried
    // as a part of paths: with `src/A.php` and `src/B.php` in the list, `/drop src` removes both,
    // while `/drop src/A.php` removes one.
    if (files.erase(word)) {
      removed.push_back(word);
      continue;
    }
    for (auto it = files.begin(); it != files.end();) {
      if (it->find(word) != std::string::npos) {
        removed.push_back(*it);
        // Erasing invalidates the iterator, so the loop goes on from the one `erase` returns; the
        // path was copied to `removed` before that.
        it = files.erase(it);
      } else {
        ++it;
      }
    }
  }
  ctx.session->send(protocol::context_update_msg(files));
  if (removed.empty()) {
    respond(ctx, "Arquivo nao encontrado no contexto: " + ctx.argument);
  } else {
    respond(ctx, "Removido do contexto: " + join(removed, ", "));
  }
}

struct ReadOnlyFile {
  // False when the path names no regular file. When true, a non-empty `error` means the file
  // exists but could not be read, and `text` is then empty.
  bool found = false;
  std::string error;
  std::string relative;
  std::string text;
};

asio::awaitable<void> cmd_read_only(CommandContext& ctx) {
  if (ctx.argument.empty()) {
    respond(ctx, "Uso: /read_only <caminho>");
    co_return;
  }
  const std::string project = ctx.session->project_path;
  const std::string path = ctx.argument;  // one path, blanks included
  auto read = [project, path] {
    ReadOnlyFile r;
    const std::string full = resolve_user_path(path, project);
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return r;
    r.found = true;
    r.relative = project_relative(full, project);
    // A read failure is carried back as text in the result, so the coroutine can tell it from a
    // missing file and answer with `respond_error`.
    try {
      r.text = cp_prefix(read_text_file(full), READ_ONLY_MAX_CHARS);
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  };
  const ReadOnlyFile r = co_await run_blocking(std::move(read), ctx.stop);
  if (!r.found) {
    respond(ctx, "Arquivo nao encontrado: " + ctx.argument);
    co_return;
  }
  if (!r.error.empty()) {
    respond_error(ctx, r.error);
    co_return;
  }
  // The content goes into the history as a user entry, cut to READ_ONLY_MAX_CHARS, and the wording
  // of its first line is what marks it as reference. The path also joins the context list, like
  // one added with `/add`.
  ctx.session->messages.push_back(user_entry("[REFERENCIA \u2014 nao editar este arquivo]\n" + r.relative +
                                             ":\n```\n" + r.text + "\n```"));
  ctx.session->context_files.insert(r.relative);
  ctx.session->send(protocol::context_update_msg(ctx.session->context_files));
  respond(ctx, "Adicionado como referencia (read-only): " + r.relative);
}

asio::awaitable<void> cmd_context(CommandContext& ctx) {
  const auto& files = ctx.session->context_files;
  if (files.empty()) {
    respond(ctx, "Nenhum arquivo no contexto.");
    co_return;
  }
  std::string text = "Arquivos no contexto (" + std::to_string(files.size()) + "):";
  for (const auto& f : files) text += "\n- " + f;
  respond(ctx, text);
}

// ---- the project's files ----

// The tree of a big project is large: it is walked, read and freed on the worker.

asio::awaitable<void> cmd_ls(CommandContext& ctx) {
  struct Listing {
    std::string tree_message;
    std::vector<std::string> lines;
  };
  // The project path and the context set are copied into the closure, so the worker does not read
  // session state.
  auto list = [project = ctx.session->project_path, files = ctx.session->context_files] {
    const auto tree = tools::build_file_tree(project);
    // The tree message is built from the whole tree; only the reply's lines are cut to
    // LS_MAX_LINES afterwards.
    Listing l{protocol::file_tree_text(tree, project), ls_lines(tree, files)};
    if (l.lines.size() > LS_MAX_LINES) l.lines.resize(LS_MAX_LINES);
    return l;
  };
  Listing listing = co_await run_blocking(std::move(list), ctx.stop);
  // Sent before the check for an empty listing, so the client receives the tree of an empty
  // project too.
  ctx.session->send_text(std::move(listing.tree_message), true);
  if (listing.lines.empty()) {
    respond(ctx, "Projeto vazio.");
    co_return;
  }
  respond(ctx, join(listing.lines, "\n"));
}

asio::awaitable<void> cmd_map(CommandContext& ctx) {
  auto map = [project = ctx.session->project_path] { return map_reply(map_lines(tools::build_file_tree(project))); };
  respond(ctx, co_await run_blocking(std::move(map), ctx.stop));
}

asio::awaitable<void> cmd_diff(CommandContext& ctx) {
  const auto& edits = ctx.session->pending_edits;
  if (edits.empty()) {
    respond(ctx, "Nenhum diff pendente.");
    co_return;
  }
  // The map is ordered by call id, and call ids grow with each staged edit.
  respond(ctx, "Ultimo edit pendente: " + edits.rbegin()->second.path);
}

// ---- reference material from the web ----

asio::awaitable<void> cmd_web(CommandContext& ctx) {
  if (ctx.argument.empty()) {
    respond(ctx, "Uso: /web <url>");
    co_return;
  }
  const std::string& url = ctx.argument;
  // The arguments are passed as a list, so the URL needs no shell quoting, and `--` keeps a URL
  // that begins with a dash from being read as a curl option.
  RunSpec spec = program_spec({"curl", "-sL", "--max-time", "15", "--", url}, WEB_TIMEOUT);
  spec.need_text = false;  // only the head of the output is read as text
  const RunOutput r = co_await run_command(std::move(spec), ctx.stop);
  if (!r.ok()) {
    respond_error(ctx, r.error);
    co_return;
  }
  std::string head;
  // `head` is filled even when the check fails, which is why the error text can be made from it.
  if (!utf8_head(r.out, WEB_MAX_BYTES, head)) {
    respond_error(ctx, process::utf8_error(head));
    co_return;
  }
  const std::string text = trim(head);
  if (text.empty()) {
    respond(ctx, "Web: sem conteudo de " + url);
    co_return;
  }
  // Three steps shrink the page: the first WEB_MAX_BYTES bytes are decoded, blanks at the ends are
  // trimmed, and the first WEB_HISTORY_CHARS characters go into the history.
  ctx.session->messages.push_back(
      user_entry("[CONTEUDO DA WEB: " + url + "]\n" + cp_prefix(text, WEB_HISTORY_CHARS)));
  respond(ctx, "Web: " + std::to_string(cp_count(text)) + " chars carregados de " + url);
}

// ---- requests handed to the model ----

// Without an argument, `usage`; with one, a conversation turn on `prefix` and the argument.
asio::awaitable<void> hand_on(CommandContext& ctx, const char* usage, std::string_view prefix) {
  if (ctx.argument.empty()) {
    respond(ctx, usage);
    co_return;
  }
  // `prefix` is only a view, so its characters must live until this coroutine has run this far;
  // the callers pass literals or constants, which live for the whole program.
  std::string request = std::string(prefix) + ctx.argument;
  co_await conversation::handle_message(ctx.session, std::move(request), ctx.stop);
}

asio::awaitable<void> cmd_code(CommandContext& ctx) {
  // The empty prefix makes the request exactly what the user typed after the command.
  co_await hand_on(ctx, "Modo codigo ativo (default). Use com prompt: /code <tarefa>", "");
}

asio::awaitable<void> cmd_ask(CommandContext& ctx) { co_await hand_on(ctx, "Uso: /ask <pergunta>", ASK_PREFIX); }

asio::awaitable<void> cmd_architect(CommandContext& ctx) {
  co_await hand_on(ctx, "Uso: /architect <descricao do que construir>", ARCHITECT_PREFIX);
}

// ---- the clipboard ----

asio::awaitable<void> cmd_copy(CommandContext& ctx) {
  const json& messages = ctx.session->messages;
  // Walks from the newest entry back and stops at the first assistant entry that has text.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The object test must come first, since `value` throws on any other JSON type. An entry
    // without a role yields null, which differs from "assistant" and is passed over.
    if (!it->is_object() || it->value("role", json()) != "assistant") continue;
    const std::string content = content_text(*it);
    // An assistant entry without text does not end the search; an older answer is taken instead.
    if (content.empty()) continue;
    ctx.session->send(protocol::clipboard_copy_msg(content));
    respond(ctx, "Copiado para clipboard (" + std::to_string(cp_count(content)) + " chars)");
    co_return;
  }
  respond(ctx, "Nenhuma resposta para copiar.");
}

asio::awaitable<void> cmd_copy_context(CommandContext& ctx) {
  const SessionState& s = *ctx.session;
  std::vector<std::string> lines = {"# Contexto Tavio Code", "", "**Projeto:** " + s.project_path,
                                    "**Mensagens:** " + std::to_string(s.messages.size()), ""};
  for (const json& m : s.messages) {
    std::string role = "?";
    // `contains` comes before the lookup because `m` is const and reading an absent key of a const
    // object is undefined. A role that is not a string is shown as its JSON text.
    if (m.is_object() && m.contains("role")) role = m["role"].is_string() ? m["role"].get<std::string>() : dump_ascii(m["role"]);
    lines.push_back("## " + role);
    // The cut applies to each entry separately, so the total still grows with the number of
    // messages.
    lines.push_back(cp_prefix(content_text(m), COPY_CONTEXT_ENTRY_CHARS));
    lines.push_back("");
  }
  const std::string text = join(lines, "\n");
  s.send(protocol::clipboard_copy_msg(text));
  respond(ctx, "Contexto copiado como markdown (" + std::to_string(cp_count(text)) + " chars)");
  // The only coroutine keyword in this body, and so what makes the function a coroutine; it must
  // stay as long as nothing here is awaited.
  co_return;
}

// ---- the user's own commands ----

asio::awaitable<void> cmd_run(CommandContext& ctx) {
  if (ctx.argument.empty()) {
    respond(ctx, "Uso: /run <comando>");
    co_return;
  }
  json args = json::object();
  args["command"] = ctx.argument;
  // The arguments are a JSON string that contains the encoded object, not the object itself: for
  // `ls` the string's text is an object with "command" set to "ls".
  const json arguments = dump_ascii(args);
  const std::string root = ctx.session->project_path;
  // The user's own command: never confined, whatever the session's sandbox mode.
  auto run = [arguments, root, stop = ctx.stop] {
    return tools::execute_tool("run_shell_command", arguments, root, stop, tools::Caller{});
  };
  const std::string result = co_await run_apart(std::move(run), ctx.stop);
  // Only the reply carries the output, up to RUN_REPLY_CHARS; this command adds no history entry,
  // unlike a failed `/test`.
  respond(ctx, "$ " + ctx.argument + "\n\n" + cp_prefix(result, RUN_REPLY_CHARS));
}

asio::awaitable<void> cmd_test(CommandContext& ctx) {
  const std::string command = ctx.argument.empty() ? DEFAULT_TEST_COMMAND : ctx.argument;
  const RunOutput r = co_await run_in_project(ctx.session->project_path, shell_line_spec(command, TEST_TIMEOUT), ctx.stop);
  // Tested before `ok()` so that a timeout gets its own message rather than the general error
  // reply.
  if (r.timed_out) {
    respond(ctx, "Timeout: testes demoraram mais de 120s");
    co_return;
  }
  if (!r.ok()) {
    respond_error(ctx, r.error);
    co_return;
  }
  const std::string result = trim(r.combined());
  const bool passed = r.exit_code == 0;
  // Only a failed run enters the history, where the model finds the command and its output on the
  // next turn. The history gets a shorter cut of the output than the reply.
  if (!passed) {
    ctx.session->messages.push_back(user_entry("[TESTES FALHARAM \u2014 corrigir]\n$ " + command + "\n\n" +
                                               cp_prefix(result, TEST_HISTORY_CHARS)));
  }
  respond(ctx, std::string("Testes: ") + (passed ? "PASSED" : "FAILED") + "\n\n$ " + command + "\n\n" +
                   cp_prefix(result, TEST_REPLY_CHARS));
}

asio::awaitable<void> cmd_lint(CommandContext& ctx) {
  const std::string command = ctx.argument.empty() ? DEFAULT_LINT_COMMAND : ctx.argument;
  const std::string project = ctx.session->project_path;
  // A non-empty target is only a candidate. The default `php -l src/` gives `src/`; if that is a
  // folder of the project, each PHP file below it is checked through `find`. For `php -l
  // src/A.php` the folder test fails, and the command runs as typed.
  std::string target = lint_target(command);
  if (!target.empty() && !project.empty()) {
    auto is_folder = [project, target] {
      std::error_code ec;
      return fs::is_directory(fs::path(project) / target, ec);
    };
    const bool folder = co_await run_blocking(std::move(is_folder), ctx.stop);
    if (!folder) target.clear();
  } else {
    target.clear();
  }
  RunSpec spec;
  if (!target.empty()) {
    // A relative folder name that find would read as part of its expression gets "./" first.
    if (target[0] == '-' || target == "!" || target == "(" || target == ")" || target == ",") target = "./" + target;
    // No shell is involved, so the pattern and the closing `;` reach find as they stand, without
    // quotes or backslashes.
    spec = program_spec({"find", target, "-name", "*.php", "-exec", "php", "-l", "{}", ";"}, LINT_TIMEOUT);
  } else {
    spec = shell_line_spec(command, LINT_TIMEOUT);
  }
  // Running in the project folder is what gives the relative `target` the same meaning as in the
  // folder test above.
  const RunOutput r = co_await run_in_project(project, std::move(spec), ctx.stop);
  if (!r.ok()) {
    respond_error(ctx, r.error);
    co_return;
  }
  const std::string result = trim(r.combined());
  std::vector<std::string> errors = lint_error_lines(result);
  if (errors.empty()) {
    respond(ctx, "Lint: sem erros\n\n" + cp_prefix(result, LINT_CLEAN_CHARS));
    co_return;
  }
  // Taken before the list is shortened, so the reply gives the full number. With 35 matching lines
  // it says 35 and lists 20, while the history entry gets the first 10.
  const std::size_t count = errors.size();
  std::vector<std::string> for_history(errors.begin(), errors.begin() + std::min(count, LINT_HISTORY_LINES));
  ctx.session->messages.push_back(user_entry("[LINT ERROS \u2014 corrigir]\n" + join(for_history, "\n")));
  if (errors.size() > LINT_REPLY_LINES) errors.resize(LINT_REPLY_LINES);
  respond(ctx, "Lint: " + std::to_string(count) + " erros\n\n" + join(errors, "\n"));
}

}  // namespace

std::span<const CommandEntry> context_commands() {
  // Static storage keeps the returned span valid after the function ends. Several names may share
  // one handler, as `/read_only`, `/readonly` and `/ro` do.
  static constexpr CommandEntry COMMANDS[] = {
      {"/add", cmd_add},
      {"/drop", cmd_drop},
      {"/read_only", cmd_read_only},
      {"/readonly", cmd_read_only},
      {"/ro", cmd_read_only},
      {"/context", cmd_context},
      {"/ls", cmd_ls},
      {"/map", cmd_map},
      {"/diff", cmd_diff},
      {"/web", cmd_web},
      {"/code", cmd_code},
      {"/architect", cmd_architect},
      {"/ask", cmd_ask},
      {"/copy", cmd_copy},
      {"/copy_context", cmd_copy_context},
      {"/copyctx", cmd_copy_context},
      {"/run", cmd_run},
      {"/!", cmd_run},
      {"/test", cmd_test},
      {"/lint", cmd_lint},
  };
  return COMMANDS;
}

}  // namespace tavio::commands
