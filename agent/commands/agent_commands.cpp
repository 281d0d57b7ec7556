// /agent: subagents on other model providers. Spawn, list, switch and kill answer like any
// command; run and parallel stream the subagents' answers as they arrive and end with a bare
// `done`. Replies are English Markdown. A key typed here lives only in its subagent: it is never
// logged, shown or added to the conversation history.
#include <memory>
#include <string>
#include <vector>

#include "commands/families.hpp"
#include "commands/text.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "protocol/messages.hpp"
#include "subagent/providers.hpp"
#include "subagent/subagent.hpp"

namespace tavio::commands {
namespace {

using subagent::SubAgentManager;

// The session's manager, made on first need.
SubAgentManager& manager(CommandContext& ctx) {
  auto& m = ctx.session->subagents;
  if (!m) m = std::make_shared<SubAgentManager>();
  return *m;
}

std::size_t subagent_count(const CommandContext& ctx) {
  return ctx.session->subagents ? ctx.session->subagents->size() : 0;
}

std::string agent_help_text() {
  return "**Subagent commands:**\n"
         "\n"
         "`/agent spawn <provider> <model> [api_key]` \u2014 Create subagent\n"
         "`/agent list` \u2014 List all subagents\n"
         "`/agent switch <id>` \u2014 Switch active subagent\n"
         "`/agent kill <id>` \u2014 Remove subagent\n"
         "`/agent run <prompt>` \u2014 Send prompt to active subagent\n"
         "`/agent parallel <prompt>` \u2014 Run on ALL subagents simultaneously\n"
         "\n"
         "**Providers:** " +
         subagent::provider_ids_text() +
         "\n"
         "\n"
         "**Examples:**\n"
         "`/agent spawn anthropic opus sk-ant-...`\n"
         "`/agent spawn norvale q7-pro`\n"
         "`/agent spawn openai 4o sk-...`\n"
         "`/agent run Write a Python function to sort a list`\n"
         "`/agent parallel Compare different approaches to sort a list`";
}

void agent_spawn(CommandContext& ctx, const std::string& rest) {
  const HeadAndRest provider_and_more = split_head(rest);
  const HeadAndRest model_and_key = split_head(provider_and_more.rest);
  const std::string& provider = provider_and_more.head;
  const std::string& model = model_and_key.head;
  const std::string& key = model_and_key.rest;
  if (provider.empty() || model.empty()) {
    respond(ctx,
            "Usage: /agent spawn <provider> <model> [api_key]\n"
            "\n"
            "Examples:\n"
            "  /agent spawn norvale q7-pro\n"
            "  /agent spawn anthropic opus sk-ant-...");
    return;
  }
  // Every provider but the maker's own needs a key; asked before the provider is looked up.
  if (provider != "norvale" && key.empty()) {
    respond(ctx, "API key required for " + provider + ". Usage: `/agent spawn " + provider + " " + model +
                     " <your-api-key>`");
    return;
  }
  if (subagent::find_provider(provider) == nullptr) {
    respond(ctx, "Unknown provider: " + provider + "\nAvailable: " + subagent::provider_ids_text());
    return;
  }
  const auto agent = manager(ctx).spawn(provider, model, key);
  respond(ctx, "Subagent spawned: **" + agent->name() + "** (id: " + agent->id() + ")\nProvider: " + provider +
                   ", Model: " + agent->model() + "\n\nUse `/agent run <prompt>` to send a message.");
}

void agent_list(CommandContext& ctx) {
  if (subagent_count(ctx) == 0) {
    respond(ctx, "No subagents. Use `/agent spawn <provider> <model>` to create one.");
    return;
  }
  std::string text = "**Subagents:**\n";
  for (const subagent::SubAgentInfo& i : ctx.session->subagents->list_agents()) {
    text += "\n- `" + i.id + "` " + i.name + " [" + i.status + "] " + std::to_string(i.messages) + " msgs, " +
            std::to_string(i.total_tokens) + " tokens (" + (i.has_key ? "key set" : "no key") + ")";
    if (i.active) text += " **(active)**";
  }
  respond(ctx, text);
}

void agent_switch(CommandContext& ctx, const std::string& id) {
  if (id.empty()) {
    respond(ctx, "Usage: /agent switch <agent_id>");
    return;
  }
  const auto agent = ctx.session->subagents ? ctx.session->subagents->switch_to(id) : nullptr;
  respond(ctx, agent ? "Switched to: **" + agent->name() + "** (" + agent->id() + ")" : "Agent not found: " + id);
}

void agent_kill(CommandContext& ctx, const std::string& id) {
  if (id.empty()) {
    respond(ctx, "Usage: /agent kill <agent_id>");
    return;
  }
  const bool killed = ctx.session->subagents && ctx.session->subagents->kill(id);
  respond(ctx, (killed ? "Agent killed: " : "Agent not found: ") + id);
}

// The hybrid retrieval's text for `prompt`, off the event loop; empty without a hybrid
// retrieval (a BM25 index alone is not consulted) or when it finds nothing.
asio::awaitable<std::string> project_context(CommandContext& ctx, const std::string& prompt) {
  const RetrievalIndexes indexes = ctx.session->retrieval->get();
  if (!indexes.hybrid_rag) co_return std::string();
  auto query = [retrieval = ctx.session->retrieval, hybrid = indexes.hybrid_rag, prompt]() -> std::string {
    // Retrieval only adds to the prompt: a failure sends the prompt alone.
    try {
      return retrieval->use([&] { return hybrid->query(prompt); });
    } catch (const std::exception& e) {
      LOG_ERROR("Retrieval failed: {}", e.what());
      return {};
    }
  };
  co_return co_await run_blocking(std::move(query), ctx.stop);
}

asio::awaitable<void> agent_run(CommandContext& ctx, const std::string& prompt) {
  const auto agent = ctx.session->subagents ? ctx.session->subagents->get_active() : nullptr;
  if (!agent) {
    respond(ctx, "No active subagent. Use `/agent spawn` first.");
    co_return;
  }
  if (prompt.empty()) {
    respond(ctx, "Usage: /agent run <prompt>");
    co_return;
  }
  SessionState& s = *ctx.session;
  s.send(protocol::status_msg("thinking"));
  s.send(protocol::content_delta_msg("*[" + agent->name() + "] processing...*\n\n"));
  const std::string context = co_await project_context(ctx, prompt);
  std::string text = context.empty() ? prompt : "Context from project:\n" + context + "\n\n---\n\n" + prompt;
  // The answer's text goes out as it arrives; a failure follows what came before it.
  bool streamed = false;
  subagent::TextSink forward = [&s, &streamed](std::string_view piece) {
    streamed = true;
    s.send(protocol::content_delta_msg(std::string(piece)));
  };
  const subagent::SubAgentResult result = co_await agent->chat(std::move(text), {}, ctx.stop, std::move(forward));
  if (result.failed) s.send(protocol::content_delta_msg((streamed ? "\n\n" : "") + result.content));
  s.send(protocol::content_delta_msg("\n\n*[" + agent->name() + "] " + std::to_string(result.completion_tokens) +
                                     " tokens*"));
  s.send(protocol::done_msg(std::nullopt));
}

asio::awaitable<void> agent_parallel(CommandContext& ctx, const std::string& prompt) {
  if (prompt.empty()) {
    respond(ctx, "Usage: /agent parallel <prompt>");
    co_return;
  }
  const std::size_t count = subagent_count(ctx);
  if (count == 0) {
    respond(ctx, "No subagents. Use `/agent spawn` first.");
    co_return;
  }
  // The manager is held for the run: it stays whatever becomes of the session meanwhile.
  const std::shared_ptr<SubAgentManager> agents = ctx.session->subagents;
  SessionState& s = *ctx.session;
  s.send(protocol::status_msg("thinking"));
  s.send(protocol::content_delta_msg("*Running on " + std::to_string(count) + " subagents in parallel...*\n\n"));
  // One section per subagent, in spawn order: its heading, its text as the run hands it on, and
  // its closing line. A section without text says "Error"; a failure follows the text before it.
  bool streamed = false;  // of the section under way
  subagent::ParallelSink sink;
  sink.on_start = [&s, &streamed](const subagent::SubAgent& agent) {
    streamed = false;
    s.send(protocol::content_delta_msg("### " + agent.name() + "\n\n"));
  };
  sink.on_text = [&s, &streamed](std::string_view piece) {
    streamed = true;
    s.send(protocol::content_delta_msg(std::string(piece)));
  };
  sink.on_end = [&s, &streamed](const subagent::ParallelResult& r) {
    std::string text;
    if (r.result.failed) {
      text = (streamed ? "\n\n" : "") + r.result.content;
    } else if (!streamed) {
      text = "Error";
    }
    s.send(protocol::content_delta_msg(text + "\n\n*(" + std::to_string(r.result.completion_tokens) +
                                       " tokens)*\n\n---\n\n"));
  };
  co_await agents->run_parallel(prompt, std::nullopt, {}, ctx.stop, std::move(sink));
  s.send(protocol::done_msg(std::nullopt));
}

asio::awaitable<void> cmd_agent(CommandContext& ctx) {
  const HeadAndRest words = split_head(ctx.argument);
  const std::string sub = ascii_lower(words.head);
  if (sub == "spawn") {
    agent_spawn(ctx, words.rest);
  } else if (sub == "list" || sub == "ls") {
    agent_list(ctx);
  } else if (sub == "switch") {
    agent_switch(ctx, words.rest);
  } else if (sub == "kill") {
    agent_kill(ctx, words.rest);
  } else if (sub == "run") {
    co_await agent_run(ctx, words.rest);
  } else if (sub == "parallel") {
    co_await agent_parallel(ctx, words.rest);
  } else {
    respond(ctx, agent_help_text());
  }
}

}  // namespace

std::span<const CommandEntry> agent_commands() {
  static constexpr CommandEntry COMMANDS[] = {{"/agent", cmd_agent}};
  return COMMANDS;
}

}  // namespace tavio::commands
