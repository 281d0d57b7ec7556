// /rag: the session's retrieval indexes (build, status, drop) and the sequential mode of plans.
// Replies are Portuguese; the sequential texts come from the catalogue in the session's
// language.
#include <memory>

#include "commands/families.hpp"
#include "commands/text.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "rag/hybrid.hpp"

namespace tavio::commands {
namespace {

// "/rag clear" is accepted as well, as another word for off, though it is not listed here.
constexpr std::string_view USAGE = "Uso: /rag [build|status|on|off|sequential on|off]";

struct Built {
  std::shared_ptr<rag::HybridRAG> hybrid;
  rag::HybridBuildResult result;
};

// A new hybrid retrieval of the project, loaded from its cache or built, off the event loop;
// it replaces the session's indexes only once it is whole.
asio::awaitable<Built> build_hybrid(CommandContext& ctx) {
  // The lambda captures its own project path, window size and stop, so the work off the event loop
  // does not read the session.
  auto build = [project = ctx.session->project_path, window = settings().context_window, stop = ctx.stop] {
    Built b{std::make_shared<rag::HybridRAG>(project, window), {}};
    b.result = b.hybrid->build_index(stop);
    return b;
  };
  Built built = co_await run_apart(std::move(build), ctx.stop);
  // Both indexes are set together, the plain one being the hybrid's own project index. If the
  // build throws, this line is not reached and the session keeps what it had.
  ctx.session->retrieval->set({.rag = built.hybrid->project_rag(), .hybrid_rag = built.hybrid});
  co_return built;
}

std::string counts(std::size_t files, std::size_t chunks) {
  return std::to_string(files) + " arquivos, " + std::to_string(chunks) + " chunks";
}

asio::awaitable<void> rag_build(CommandContext& ctx) {
  const Built b = co_await build_hybrid(ctx);
  const std::string_view mode = rag::mode_name(b.result.mode);
  LOG_INFO("Command /rag build \u2014 hybrid mode={}, {} files, {} chunks", mode, b.result.files, b.result.chunks);
  // Integer division drops the remainder, so a budget of 209999 is shown as 209K.
  respond(ctx, "RAG Hibrido: modo=" + std::string(mode) + ", " + counts(b.result.files, b.result.chunks) +
                   ", budget=" + std::to_string(b.result.context_budget / 1000) + "K chars");
}

// Does the same work as rag_build; only the reply differs, and no "/rag build" line is logged.
asio::awaitable<void> rag_on(CommandContext& ctx) {
  const Built b = co_await build_hybrid(ctx);
  respond(ctx, "RAG Hibrido reativado: modo=" + std::string(rag::mode_name(b.result.mode)) + ", " +
                   counts(b.result.files, b.result.chunks));
}

asio::awaitable<void> rag_status(CommandContext& ctx) {
  const RetrievalIndexes indexes = ctx.session->retrieval->get();
  // The job holds its own copies of the index handles and of the retrieval object, so it does not
  // go through ctx.session while it runs elsewhere.
  auto read = [indexes, retrieval = ctx.session->retrieval]() -> std::string {
    return retrieval->use([&]() -> std::string {
      // The hybrid index has to be tested first: build_hybrid sets both, and the other order would
      // report a built hybrid as plain BM25. The second branch serves a session that holds only
      // the plain index.
      if (indexes.hybrid_rag) {
        const rag::HybridStats s = indexes.hybrid_rag->stats();
        return "RAG Hibrido: modo=" + std::string(rag::mode_name(s.mode)) + ", " + counts(s.files, s.chunks) +
               ", gerados=" + std::to_string(s.generated_files);
      }
      if (indexes.rag) {
        const rag::RagStats s = indexes.rag->stats();
        return "RAG BM25: " + counts(s.files, s.chunks) + ", indexado: " + (s.indexed ? "True" : "False");
      }
      return "RAG nao indexado. Use /rag para indexar.";
    });
  };
  respond(ctx, co_await run_blocking(std::move(read), ctx.stop));
}

asio::awaitable<void> rag_sequential(CommandContext& ctx, const std::string& value) {
  SessionState& s = *ctx.session;
  // Values are compared exactly, so "on", "1" and "true" switch the mode on, while "ON", an empty
  // value or any other word falls through to the status reply and changes nothing.
  if (value == "on" || value == "1" || value == "true" || value == "off" || value == "0" || value == "false") {
    const bool on = value == "on" || value == "1" || value == "true";
    // The session's flag changes first, then the choice is written to the config off the event
    // loop, and the reply goes out only after that write.
    s.sequential_mode = on;
    auto store = [on] { config::set_sequential_mode(on); };
    co_await run_blocking(std::move(store), ctx.stop);
    respond(ctx, i18n::t(on ? "sequential.on" : "sequential.off", s.locale));
    co_return;
  }
  respond(ctx, i18n::t("sequential.status", s.locale, {{"status", s.sequential_mode ? "ON" : "OFF"}}));
}

asio::awaitable<void> cmd_rag(CommandContext& ctx) {
  const std::string& arg = ctx.argument;
  const HeadAndRest words = split_head(arg);
  // Only this subcommand is recognised by its first word. Its value is passed on in the case it
  // was typed, which is why "/rag SEQUENTIAL ON" shows the status and does not switch.
  if (ascii_lower(words.head) == "sequential") {
    co_await rag_sequential(ctx, words.rest);
    co_return;
  }
  // The whole argument is compared here, not its first word: "STATUS" matches, but "status now"
  // ends in the usage text. A bare /rag means build.
  const std::string sub = arg.empty() ? "build" : ascii_lower(arg);
  if (sub == "build") {
    co_await rag_build(ctx);
  } else if (sub == "status") {
    co_await rag_status(ctx);
  } else if (sub == "clear" || sub == "off") {
    ctx.session->retrieval->clear();
    respond(ctx, "RAG desativado.");
  } else if (sub == "on") {
    co_await rag_on(ctx);
  } else {
    respond(ctx, std::string(USAGE));
  }
}

}  // namespace

std::span<const CommandEntry> rag_commands() {
  static constexpr CommandEntry COMMANDS[] = {{"/rag", cmd_rag}};
  return COMMANDS;
}

}  // namespace tavio::commands
