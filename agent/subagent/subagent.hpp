#pragma once
// Subagents: independent conversations with a model of the user's choice, each with its own
// provider, model, key and history and no tools, held by a session's SubAgentManager. One is
// active (it answers single prompts); a prompt can also go to several of them at once.
//
// Everything runs on the session's event loop: a chat awaits its request without holding up
// other work. A key stays in its subagent's memory and leaves it only in that subagent's
// requests.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "subagent/forms.hpp"

namespace tavio::subagent {

struct ChatOptions {
  long long max_tokens = 4096;
  double temperature = 0.3;
};

// What a subagent shows of itself; never its key.
struct SubAgentInfo {
  std::string id;
  std::string name;
  std::string provider;
  std::string model;
  std::string status;
  std::size_t messages = 0;  // history entries
  long long total_tokens = 0;
  bool has_key = false;
  bool active = false;  // set by the manager's list
};

class SubAgent {
 public:
  SubAgent(std::string id, std::string name, std::string provider, std::string model, std::string api_key,
           std::string base_url, std::string system_prompt = "");
  SubAgent(const SubAgent&) = delete;
  SubAgent& operator=(const SubAgent&) = delete;

  // Sends `prompt` after the history (and the system prompt, when there is one) and waits for
  // the answer, handing its text to `on_text` as it arrives; the provider may stay silent for at
  // most REQUEST_TIMEOUT at a time. An answer joins the history, adds its tokens and leaves the
  // status "idle". A failure (also one after some text, such as a stream that breaks off) leaves
  // the status "error", logs the reason and answers only `content` "Error: <reason>" with
  // `failed` set; the prompt stays in the history unanswered.
  //
  // A stop requested on `stop` aborts the request at once and throws Cancelled; the subagent is
  // then left as it was before the call (history and status), as if the prompt had never been
  // sent, so a stopped prompt is neither answered later nor resent with the next one.
  // The caller keeps the subagent alive until the call ends.
  asio::awaitable<SubAgentResult> chat(std::string prompt, ChatOptions options = {}, std::stop_token stop = {},
                                       TextSink on_text = {});

  SubAgentInfo info() const;
  // The request target of the next chat with `options`.
  RequestTarget target(const ChatOptions& options = {}) const;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& status() const { return status_; }
  const std::vector<ChatEntry>& messages() const { return messages_; }
  long long total_tokens() const { return total_tokens_; }

 private:
  std::string id_;
  std::string name_;
  std::string provider_;
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  std::string system_prompt_;
  std::vector<ChatEntry> messages_;
  long long total_tokens_ = 0;
  std::string status_ = "idle";
};

struct ParallelResult {
  std::string agent_id;
  SubAgentResult result;
};

// Where a parallel run's output goes, in the run's order, one subagent after another: its
// `on_start`, its text, then its `on_end` with its result, before the next one's `on_start`.
// The subagent whose turn it is has its text handed on as it arrives; a later one's text is held
// until its turn comes and then handed on at once. Any of the three may be empty; they run on the
// event loop's thread and must not throw.
struct ParallelSink {
  std::function<void(const SubAgent& agent)> on_start;
  TextSink on_text;
  std::function<void(const ParallelResult& result)> on_end;
};

class SubAgentManager {
 public:
  SubAgentManager() = default;
  SubAgentManager(const SubAgentManager&) = delete;
  SubAgentManager& operator=(const SubAgentManager&) = delete;

  // A new subagent "sub_<n>" on the provider (expected to be a known id), the model's alias
  // resolved, named by default_name unless `name` is given; it becomes the active one.
  std::shared_ptr<SubAgent> spawn(const std::string& provider, const std::string& model, std::string api_key = "",
                                  std::string name = "", std::string system_prompt = "");
  std::shared_ptr<SubAgent> get(std::string_view id) const;
  std::shared_ptr<SubAgent> get_active() const;
  // Makes a held id active and answers it; an unknown id answers nullptr and changes nothing.
  std::shared_ptr<SubAgent> switch_to(std::string_view id);
  // Removes a held id; when it was active, the earliest spawned that remains becomes active.
  bool kill(std::string_view id);
  // Every subagent's info in spawn order, `active` set for the active one.
  std::vector<SubAgentInfo> list_agents() const;
  std::size_t size() const { return agents_.size(); }
  const std::optional<std::string>& active_id() const { return active_id_; }

  // Puts `prompt` to each named subagent (all of them, in spawn order, when `ids` is not given)
  // at the same time and answers once every one has finished, in the order of the ids; ids that
  // name no subagent are skipped. Their output goes to `sink` in that order while they run. A
  // failure escaping a chat becomes that subagent's result (`content` its text, 0 tokens,
  // `failed` set). A stop requested on `stop` aborts every request and ends the output at once;
  // the run waits for all of them to end and then throws Cancelled.
  asio::awaitable<std::vector<ParallelResult>> run_parallel(std::string prompt,
                                                            std::optional<std::vector<std::string>> ids = std::nullopt,
                                                            ChatOptions options = {}, std::stop_token stop = {},
                                                            ParallelSink sink = {});

 private:
  std::vector<std::shared_ptr<SubAgent>> agents_;  // spawn order
  std::optional<std::string> active_id_;
  long long counter_ = 0;  // only grows: ids are never reused
};

}  // namespace tavio::subagent
