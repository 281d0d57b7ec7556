#include "subagent/subagent.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"

namespace tavio::subagent {
namespace {

SubAgentResult failure_result(std::string content) {
  SubAgentResult r;
  r.content = std::move(content);
  r.failed = true;
  return r;
}

// What the chats of one parallel run share: their results by slot, the count still under way,
// and the output in slot order. The run's loop has one thread, so nothing here needs a lock.
struct ParallelRun {
  ParallelRun(const asio::any_io_executor& ex, std::vector<std::shared_ptr<SubAgent>> chosen, ParallelSink out,
              std::stop_token stop_token)
      : all_done(ex),
        agents(std::move(chosen)),
        left(agents.size()),
        results(agents.size()),
        held(agents.size()),
        ended(agents.size(), false),
        sink(std::move(out)),
        stop(std::move(stop_token)) {
    all_done.expires_at(asio::steady_timer::time_point::max());
  }

  // The first slot's turn.
  void begin() {
    if (!stop.stop_requested() && sink.on_start) sink.on_start(*agents.front());
  }

  // Text of a slot: handed on when it is the slot's turn, else held for it.
  void text(std::size_t slot, std::string_view piece) {
    if (stop.stop_requested()) return;
    if (slot != current) {
      held[slot].append(piece);
    } else if (sink.on_text) {
      sink.on_text(piece);
    }
  }

  // A slot's chat has ended with its result in `results`: when it was the slot's turn, the turn
  // passes to the next slots, each of which hands on what it holds and, when it has ended too,
  // its end.
  void end(std::size_t slot) {
    ended[slot] = true;
    while (current < agents.size() && ended[current] && !stop.stop_requested()) {
      if (sink.on_end) sink.on_end(results[current]);
      if (++current == agents.size()) break;
      if (sink.on_start) sink.on_start(*agents[current]);
      if (std::string waiting = std::exchange(held[current], {}); !waiting.empty() && sink.on_text) sink.on_text(waiting);
    }
    if (--left == 0) all_done.cancel();
  }

  asio::steady_timer all_done;  // cancelled when the last chat ends
  std::vector<std::shared_ptr<SubAgent>> agents;
  std::size_t left;
  std::vector<ParallelResult> results;
  std::vector<std::string> held;  // text of slots whose turn has not come
  std::vector<bool> ended;
  std::size_t current = 0;  // the slot whose output goes out as it comes
  ParallelSink sink;
  std::stop_token stop;
  bool stopped = false;
};

asio::awaitable<void> run_one(std::string prompt, ChatOptions options, std::shared_ptr<ParallelRun> run,
                              std::size_t slot) {
  const std::shared_ptr<SubAgent> agent = run->agents[slot];
  // Named rather than made inside the co_await: GCC 12 mishandles a capturing temporary there.
  TextSink on_text = [run, slot](std::string_view piece) { run->text(slot, piece); };
  SubAgentResult result;
  try {
    result = co_await agent->chat(std::move(prompt), options, run->stop, std::move(on_text));
  } catch (const Cancelled&) {
    run->stopped = true;
  } catch (const std::exception& e) {
    result = failure_result(e.what());
  } catch (...) {
    result = failure_result("unexpected failure");
  }
  run->results[slot] = ParallelResult{agent->id(), std::move(result)};
  run->end(slot);
}

}  // namespace

// ---- SubAgent ----

SubAgent::SubAgent(std::string id, std::string name, std::string provider, std::string model, std::string api_key,
                   std::string base_url, std::string system_prompt)
    : id_(std::move(id)),
      name_(std::move(name)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      system_prompt_(std::move(system_prompt)) {}

RequestTarget SubAgent::target(const ChatOptions& options) const {
  RequestTarget t;
  t.base_url = base_url_;
  // The agent's own service takes the agent's own key when the user gave none, as every other
  // request of the agent to it does.
  t.api_key = api_key_.empty() && provider_ == "norvale" ? settings().proxy_api_key : api_key_;
  t.model = model_;
  t.form = request_form(provider_);
  t.temperature = options.temperature;
  t.max_tokens = options.max_tokens;
  return t;
}

asio::awaitable<SubAgentResult> SubAgent::chat(std::string prompt, ChatOptions options, std::stop_token stop,
                                               TextSink on_text) {
  const std::string status_before = status_;
  status_ = "running";
  messages_.push_back(ChatEntry{"user", std::move(prompt)});
  std::vector<ChatEntry> request;
  request.reserve(messages_.size() + 1);
  if (!system_prompt_.empty()) request.push_back(ChatEntry{"system", system_prompt_});
  request.insert(request.end(), messages_.begin(), messages_.end());

  RequestOutcome outcome = RequestFailure{};
  try {
    outcome = co_await send_request(target(options), std::move(request), stop, std::move(on_text));
  } catch (const Cancelled&) {
    // A stopped prompt is taken back: no subagent has two requests under way, so it is still last.
    messages_.pop_back();
    status_ = status_before;
    throw;
  } catch (const std::exception& e) {
    outcome = RequestFailure{e.what()};
  } catch (...) {
    outcome = RequestFailure{"unexpected failure"};
  }

  if (auto* answer = std::get_if<SubAgentResult>(&outcome)) {
    messages_.push_back(ChatEntry{"assistant", answer->content});
    total_tokens_ += answer->total_tokens;
    status_ = "idle";
    co_return std::move(*answer);
  }
  const std::string& reason = std::get<RequestFailure>(outcome).reason;
  status_ = "error";
  LOG_ERROR("SubAgent {} error: {}", id_, reason);
  co_return failure_result("Error: " + reason);
}

SubAgentInfo SubAgent::info() const {
  return SubAgentInfo{id_, name_, provider_, model_, status_, messages_.size(), total_tokens_, !api_key_.empty(), false};
}

// ---- SubAgentManager ----

std::shared_ptr<SubAgent> SubAgentManager::spawn(const std::string& provider, const std::string& model,
                                                 std::string api_key, std::string name, std::string system_prompt) {
  ++counter_;
  std::string id = "sub_" + std::to_string(counter_);
  std::string full_model = resolve_model(provider, model);
  if (name.empty()) name = default_name(provider, full_model);
  auto agent = std::make_shared<SubAgent>(std::move(id), std::move(name), provider, std::move(full_model),
                                          std::move(api_key), provider_base_url(provider), std::move(system_prompt));
  agents_.push_back(agent);
  active_id_ = agent->id();
  LOG_INFO("SubAgent spawned: {} ({}/{})", agent->id(), provider, agent->model());
  return agent;
}

std::shared_ptr<SubAgent> SubAgentManager::get(std::string_view id) const {
  const auto it = std::find_if(agents_.begin(), agents_.end(), [&](const auto& a) { return a->id() == id; });
  return it == agents_.end() ? nullptr : *it;
}

std::shared_ptr<SubAgent> SubAgentManager::get_active() const {
  return active_id_ ? get(*active_id_) : nullptr;
}

std::shared_ptr<SubAgent> SubAgentManager::switch_to(std::string_view id) {
  auto agent = get(id);
  if (agent) active_id_ = agent->id();
  return agent;
}

bool SubAgentManager::kill(std::string_view id) {
  const auto it = std::find_if(agents_.begin(), agents_.end(), [&](const auto& a) { return a->id() == id; });
  if (it == agents_.end()) return false;
  const bool was_active = active_id_ == (*it)->id();
  agents_.erase(it);
  if (was_active) {
    active_id_.reset();
    if (!agents_.empty()) active_id_ = agents_.front()->id();
  }
  return true;
}

std::vector<SubAgentInfo> SubAgentManager::list_agents() const {
  std::vector<SubAgentInfo> out;
  out.reserve(agents_.size());
  for (const auto& a : agents_) {
    SubAgentInfo i = a->info();
    i.active = active_id_ == a->id();
    out.push_back(std::move(i));
  }
  return out;
}

asio::awaitable<std::vector<ParallelResult>> SubAgentManager::run_parallel(std::string prompt,
                                                                           std::optional<std::vector<std::string>> ids,
                                                                           ChatOptions options, std::stop_token stop,
                                                                           ParallelSink sink) {
  throw_if_stopped(stop);
  // Each named subagent once, so none ever has two requests under way.
  std::vector<std::shared_ptr<SubAgent>> chosen;
  if (!ids) {
    chosen = agents_;
  } else {
    for (const std::string& id : *ids) {
      auto agent = get(id);
      if (agent && std::find(chosen.begin(), chosen.end(), agent) == chosen.end()) chosen.push_back(std::move(agent));
    }
  }
  if (chosen.empty()) co_return std::vector<ParallelResult>{};

  const auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<ParallelRun>(ex, std::move(chosen), std::move(sink), stop);
  run->begin();
  for (std::size_t slot = 0; slot < run->agents.size(); ++slot) {
    asio::co_spawn(ex, run_one(prompt, options, run, slot), asio::detached);
  }
  // Every chat has ended (answered, failed or stopped) before the run answers or throws.
  while (run->left > 0) {
    boost::system::error_code ignored;
    co_await run->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (run->stopped || stop.stop_requested()) throw Cancelled{};
  co_return std::move(run->results);
}

}  // namespace tavio::subagent
