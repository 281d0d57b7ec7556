#include "conversation/turn.hpp"

#include <chrono>
#include <filesystem>
#include <map>

#include "checkpoint/checkpoint.hpp"
#include "common/blocking.hpp"
#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "context/context.hpp"
#include "chat/chat_client.hpp"
#include "chat/round_body.hpp"
#include "chat/streamed_answer.hpp"
#include "chat/targets.hpp"
#include "conversation/listings.hpp"
#include "conversation/plan_gate.hpp"
#include "conversation/system_prompt.hpp"
#include "conversation/tool_router.hpp"
#include "conversations/keeping.hpp"
#include "i18n/i18n.hpp"
#include "planner/planner.hpp"
#include "protocol/messages.hpp"
#include "session/workspace.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;

namespace tavio::conversation {
namespace {

constexpr int MAX_TOOL_ROUNDS = 50;
constexpr int MAX_EXPLORE_ROUNDS = 8;
constexpr std::size_t KEPT_ASSISTANT_TEXT = 500;
constexpr std::size_t TOOL_RESULT_TO_UI = 3000;
constexpr std::size_t TOOL_RESULT_TO_MODEL = 5000;
constexpr long long ROUND_MAX_TOKENS = 32768;
constexpr double ROUND_TEMPERATURE = 0.7;
constexpr std::chrono::seconds ROUND_TIMEOUT{300};

using chat::ChatAnswer;
using chat::ChatResult;
using chat::ToolCall;

// A round's request: the agent's service and MODEL as they stand now, streamed, `temperature`
// 0.7, `max_tokens` 32768, 300 s of silence at most.
chat::ChatTarget round_target() {
  chat::ChatTarget target = chat::proxy_target();
  target.stream = true;
  target.temperature = ROUND_TEMPERATURE;
  target.max_tokens = ROUND_MAX_TOKENS;
  target.timeout = ROUND_TIMEOUT;
  return target;
}

json user_entry(const std::string& text) { return json{{"role", "user"}, {"content", text}}; }

std::string relative_to(const fs::path& full, const std::string& root) {
  return full.lexically_normal().lexically_relative(fs::path(root).lexically_normal()).string();
}

// A read file joins the context when it exists inside the project.
std::optional<std::string> read_file_context_path(const json& args, const std::string& root) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("absolute_path");
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  fs::path p(it->get<std::string>());
  if (p.is_relative()) p = fs::path(root) / p;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const std::string rel = relative_to(p, root);
  if (rel.empty() || rel.rfind("..", 0) == 0) return std::nullopt;
  return rel;
}

// A round's request failed: the error is sent and the turn ends without `done`.
struct TurnFailed {};
// The planning check asks for a plan: the planner takes the request.
struct PlanInstead {};

struct WrittenFile {
  bool ok = false;
  tools::FileDiff diff;
  std::string error;
};

class Turn {
 public:
  Turn(std::shared_ptr<SessionState> session, std::stop_token stop)
      : session_(std::move(session)), root_(session_->project_path), stop_(std::move(stop)) {}
  ~Turn() {
    if (gate_) gate_->abandon();  // a check still under way is of no use any more
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  asio::awaitable<void> run(std::string request) {
    if (root_.empty()) {
      send(protocol::error_msg(i18n::t("turn.no_project", session_->locale)));
      co_return;
    }
    std::error_code ec;
    if (!fs::is_directory(root_, ec)) {
      send(protocol::error_msg("Project path not found: " + root_));
      co_return;
    }
    recorder_ = std::make_shared<checkpoint::Recorder>(root_, request,
                                                       conversations::begin_user_message(*session_, request));
    send(protocol::status_msg("thinking"));
    // The planning check runs beside the first round; until it answers, what the turn would
    // show is held.
    gate_ = PlanGate::start(co_await asio::this_coro::executor, root_, request, recorder_, stop_);
    gate_->on_answer([this] {
      if (!gate_->needs_plan()) release_held();
    });
    const std::string retrieved = co_await retrieve(request);

    history_size_ = session_->messages.size();
    messages_.push_back(json{{"role", "system"}, {"content", build_system_message(root_, session_->context_files, retrieved)}});
    for (const auto& m : session_->messages) messages_.push_back(m);
    user_entry_ = user_entry(request);
    messages_.push_back(user_entry_);

    std::optional<int> rounds = co_await rounds_keeping_history();
    if (!rounds) {
      // A large request is planned and carried out step by step; the planner then sent `done`.
      // When it gives up, the ordinary turn runs after all.
      held_.clear();
      if (co_await planner::carry_out_plan(session_, request, gate_->take_check(), stop_)) co_return;
      gate_.reset();
      body_writer_.reset();
      rounds = co_await rounds_keeping_history();
    }
    commit_history();
    send(protocol::done_msg(*rounds));
  }

 private:
  // The rounds; a stopped or failed turn leaves its history as it should be kept. None when the
  // planning check asked for a plan instead.
  asio::awaitable<std::optional<int>> rounds_keeping_history() {
    try {
      co_return co_await run_rounds();
    } catch (const Cancelled&) {
      keep_stopped_turn();
      throw;
    } catch (const TurnFailed&) {
      keep_failed_turn();
      throw;
    } catch (const PlanInstead&) {
    }
    co_return std::nullopt;
  }

  // Rounds until a text answer that lists no file, or the last round; returns how many ran.
  asio::awaitable<int> run_rounds() {
    bool generating = false;
    context::RoundContextState context_state;
    const context::SendJson send_json = [this](json m) -> asio::awaitable<void> {
      send(m);
      co_return;
    };
    int round = 0;
    while (round < MAX_TOOL_ROUNDS) {
      ++round;
      if (!connected()) throw Cancelled{};  // the client went away: nobody to answer
      throw_if_stopped(stop_);
      if (co_await context::prepare_round_context(send_json, messages_, context_state, stop_)) compacted_ = true;
      if (context_state.replaced) body_writer_.reset();
      for (const std::size_t i : context_state.rewritten) body_writer_.rewritten(i);

      if (!generating && round > MAX_EXPLORE_ROUNDS) {
        generating = true;
        messages_.push_back(user_entry(
            "You have explored enough. Now output ALL the files. Do not use tools anymore. Output each file as:\n\n"
            "path/to/file.ext\n```\nentire content\n```"));
        LOG_INFO("Forcing GENERATING mode after {} explore rounds", round - 1);
      }
      const json tools_offered = generating ? json::array() : offered_tools(*session_);
      LOG_INFO("Round {} \u2014 {} (max_tokens={}, messages={}, tools={})", round,
               generating ? "GENERATING" : "EXPLORING", ROUND_MAX_TOKENS, messages_.size(),
               tools_offered.empty() ? "no" : "yes");

      const chat::ChatTarget target = round_target();
      std::string body = body_writer_.write(target, messages_, tools_offered);
      LOG_INFO("Sending to proxy: model={} tools={} messages={} max_tokens={}", target.model, tools_offered.size(),
               messages_.size(), ROUND_MAX_TOKENS);
      ChatResult result = co_await post_round(std::move(body), target);
      if (!result.ok()) {
        send(protocol::error_msg(result.error().prefixed()));
        throw TurnFailed{};
      }
      streamed_text_.clear();
      const ChatAnswer& answer = result.answer();

      json entry = chat::assistant_message(answer);
      if (!answer.content.empty()) entry["content"] = kept_text(answer.content);
      messages_.push_back(std::move(entry));

      if (answer.tool_calls.empty()) {
        open_text_entry_ = messages_.size() - 1;
        const auto listings = parse_file_listings(answer.content);
        // A file the model lists again with the same text is neither written nor shown again;
        // a round that lists nothing new ends the turn, or a model that keeps repeating itself
        // would be asked to go on until the last round.
        std::size_t fresh = 0;
        for (const auto& listing : listings) {
          if (const auto it = listed_.find(listing.path); it != listed_.end() && it->second == listing.content) continue;
          listed_[listing.path] = listing.content;
          ++fresh;
          auto done = co_await write_listing(listing);
          if (done && std::find(written_.begin(), written_.end(), *done) == written_.end()) written_.push_back(*done);
        }
        open_text_entry_.reset();
        if (fresh > 0) send(protocol::context_update_msg(session_->context_files));
        generating = true;
        if (!listings.empty() && fresh == 0) {
          LOG_INFO("Round {} lists only files already written: the turn ends", round);
          break;
        }
        if (answer.finish_reason == "length" || !listings.empty()) {
          std::string names = "none yet";
          if (!written_.empty()) {
            names.clear();
            for (std::size_t i = 0; i < written_.size(); ++i) names += (i ? ", " : "") + written_[i];
          }
          messages_.push_back(user_entry("Files written so far: " + names +
                                         ". Continue outputting the remaining files. Do not repeat files already written."));
          LOG_INFO("Continue generating (round {})", round);
          continue;
        }
        break;
      }

      // Until every call has its result, the assistant entry and the results so far are one
      // unfinished piece: a stop drops them together.
      open_tool_round_ = OpenToolRound{messages_.size() - 1, answer.content};
      for (const auto& call : answer.tool_calls) {
        throw_if_stopped(stop_);
        co_await run_tool_call(call);
      }
      open_tool_round_.reset();
      send(protocol::status_msg("thinking"));
    }
    co_return round;
  }

  // Posts one round and shows its text and reasoning as they come. While the planning check
  // has not answered, the round's output is held; when it asks for a plan, the round's
  // transfer is aborted and PlanInstead thrown.
  asio::awaitable<ChatResult> post_round(std::string body, const chat::ChatTarget& target) {
    if (gate_ && gate_->answered() && gate_->needs_plan()) throw PlanInstead{};
    std::stop_source round;
    const std::stop_callback follow(stop_, [&round] { round.request_stop(); });
    if (gate_) gate_->watch_round(&round);
    streamed_text_.clear();
    streaming_ = true;
    chat::StreamSink sink;
    sink.on_content = [this](std::string_view text) {
      streamed_text_.append(text);
      send(protocol::content_delta_msg(std::string(text)));
    };
    sink.on_reasoning = [this](std::string_view text) { send(protocol::reasoning_delta_msg(std::string(text))); };
    std::optional<ChatResult> result;
    try {
      result = co_await chat::post_streamed(std::move(body), target, std::move(sink), round.get_token());
    } catch (const Cancelled&) {
      if (stop_.stop_requested() || !gate_) throw;  // else the check asked for a plan
    }
    streaming_ = false;
    if (gate_) {
      gate_->watch_round(nullptr);
      co_await gate_->wait();
      if (gate_->needs_plan()) throw PlanInstead{};
      gate_.reset();
    }
    if (!result) throw Cancelled{};
    co_return std::move(*result);
  }

  // What was held while the check ran goes out, text pieces joined.
  void release_held() {
    std::vector<json> held = std::move(held_);
    held_.clear();
    std::string text;
    for (json& m : held) {
      if (m.value("type", "") == "content_delta") {
        text += m.value("content", "");
        continue;
      }
      if (!text.empty()) session_->send(protocol::content_delta_msg(std::exchange(text, {})));
      session_->send(m);
    }
    if (!text.empty()) session_->send(protocol::content_delta_msg(text));
  }

  // The history takes the turn's entries; after a compaction the compacted list replaces it,
  // so the next turn goes on from the summary without losing or repeating anything.
  void commit_history() {
    if (compacted_) {
      json history = json::array();
      for (std::size_t i = 1; i < messages_.size(); ++i) history.push_back(messages_[i]);
      session_->messages = std::move(history);
    } else {
      for (std::size_t i = 1 + history_size_; i < messages_.size(); ++i) session_->messages.push_back(messages_[i]);
    }
  }

  // A stopped turn keeps what it completed: the user entry and every whole round. A round
  // whose tool calls did not all get their results is dropped with the results it has; the
  // text the user already saw stays as a plain assistant entry. The last assistant entry says
  // that the answer was stopped, so the list stays valid for any chat-completions service and
  // the model knows why its answer broke off.
  void keep_stopped_turn() {
    const std::string marker = i18n::t("turn.stopped", session_->locale);
    if (streaming_) {
      // A round stopped while its answer was coming keeps the text that had come.
      messages_.push_back(assistant_text(streamed_text_.empty() ? marker : kept_text(streamed_text_) + "\n\n" + marker));
    } else if (open_tool_round_) {
      const std::string text = open_tool_round_->text;
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(open_tool_round_->entry), messages_.end());
      messages_.push_back(assistant_text(text.empty() ? marker : kept_text(text) + "\n\n" + marker));
    } else if (open_text_entry_ && *open_text_entry_ == messages_.size() - 1) {
      json& entry = messages_[*open_text_entry_];
      const std::string text = entry["content"].is_string() ? entry["content"].get<std::string>() : std::string();
      entry["content"] = text.empty() ? marker : text + "\n\n" + marker;
    } else {
      messages_.push_back(assistant_text(marker));
    }
    commit_history();
    LOG_INFO("Turn stopped by the client");
  }

  // A failed round: the history keeps the user entry and, when text of the round had come, that
  // text with a closing line saying it was cut off, so the next request is valid and the model
  // knows its answer broke off.
  void keep_failed_turn() {
    session_->messages.push_back(user_entry_);
    if (!streamed_text_.empty()) {
      session_->messages.push_back(
          assistant_text(kept_text(streamed_text_) + "\n\n" + i18n::t("turn.cut", session_->locale)));
    }
  }

  // Everything the turn shows goes through here: held while the planning check has not
  // answered, and dropped once it asked for a plan.
  void send(const json& m) {
    if (gate_ && (!gate_->answered() || gate_->needs_plan())) {
      held_.push_back(m);
      return;
    }
    session_->send(m);
  }
  bool connected() const {
    auto conn = session_->ws.lock();
    return conn && conn->is_open();
  }

  static std::string kept_text(const std::string& text) {
    if (cp_count(text) > KEPT_ASSISTANT_TEXT) return cp_prefix(text, KEPT_ASSISTANT_TEXT) + "...";
    return text;
  }
  static json assistant_text(const std::string& text) { return json{{"role", "assistant"}, {"content", text}}; }

  // Diffs, announces and writes one listed file; the relative path when it was written.
  asio::awaitable<std::optional<std::string>> write_listing(const FileListing& listing) {
    fs::path target(listing.path);
    if (target.is_relative()) target = fs::path(root_) / target;
    const std::string path = target.string();
    const std::string content = listing.content;
    const std::string root = root_;
    auto diff_it = [path, content, root]() -> WrittenFile {
      WrittenFile w;
      try {
        w.diff = tools::get_file_diff(path, content, root);
        w.ok = true;
      } catch (const std::exception& e) {
        w.error = e.what();
      }
      return w;
    };
    WrittenFile w = co_await run_blocking(std::move(diff_it), stop_);
    if (!w.ok) {
      LOG_ERROR("  failed to write {}: {}", listing.path, w.error);
      co_return std::nullopt;
    }
    send(protocol::file_edit_msg("auto_" + chat::random_hex(12), w.diff));
    // The checkpoint takes the file's earlier bytes in the same job as the write; the job may
    // outlive a stopped turn, so it holds the recorder itself.
    auto write_it = [path, content, root, recorder = recorder_] {
      return workspace::write_generated(*recorder, root, path, content);
    };
    const workspace::GeneratedWrite written = co_await run_blocking(std::move(write_it), stop_);
    if (!written.ok()) {
      LOG_ERROR("  failed to write {}: {}", listing.path, written.error);
      co_return std::nullopt;
    }
    session_->context_files.insert(w.diff.relative_path);
    auto feed = [session = session_, rel = w.diff.relative_path, content] {
      return workspace::feed_generated(*session, rel, content);
    };
    if (const std::string error = co_await run_blocking(std::move(feed), stop_); !error.empty()) {
      // The file is written all the same; only the retrieval does not know it.
      LOG_ERROR("  failed to write {}: {}", listing.path, error);
    } else {
      LOG_INFO("  wrote: {}", w.diff.relative_path);
    }
    co_return w.diff.relative_path;
  }

  // Project text for the system message: the session's indexes asked with the request.
  asio::awaitable<std::string> retrieve(const std::string& request) {
    auto query = [retrieval = session_->retrieval, request,
                  budget = rag::context_budget_chars(settings().context_window)] {
      return retrieve_for_turn(*retrieval, request, budget);
    };
    co_return co_await run_blocking(std::move(query), stop_);
  }

  asio::awaitable<void> run_tool_call(const ToolCall& call) {
    const ToolArguments args = parse_tool_arguments(call.arguments);
    send(protocol::tool_call_start_msg(call.name, call.id, args.value));
    LOG_INFO("Executing tool: {}({})", call.name, cp_prefix(call.arguments, 100));
    const std::string& name = call.name;
    const std::string result = co_await run_tool(session_, name, args, stop_);
    if (name == "read_file") {
      if (auto rel = read_file_context_path(args.value, root_)) {
        session_->context_files.insert(*rel);
        send(protocol::context_update_msg(session_->context_files));
      }
    }
    send(protocol::tool_call_result_msg(name, call.id, cp_prefix(result, TOOL_RESULT_TO_UI)));
    messages_.push_back(json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", cp_prefix(result, TOOL_RESULT_TO_MODEL)}});
  }

  // The round whose tool calls are running: its assistant entry's place and its full text.
  struct OpenToolRound {
    std::size_t entry;
    std::string text;
  };

  std::shared_ptr<SessionState> session_;
  const std::string root_;
  const std::stop_token stop_;
  json messages_ = json::array();  // the turn's list: system message, history, this turn's entries
  std::size_t history_size_ = 0;   // history entries before this turn's user entry
  json user_entry_;
  bool compacted_ = false;
  std::optional<OpenToolRound> open_tool_round_;
  std::optional<std::size_t> open_text_entry_;  // a text round's entry while its files are written
  chat::RoundBodyWriter body_writer_;  // the text of unchanged entries is reused from round to round
  std::shared_ptr<checkpoint::Recorder> recorder_;  // the files this turn writes, as one checkpoint
  std::shared_ptr<PlanGate> gate_;                  // the planning check, until it has answered
  std::vector<json> held_;                          // what was to be shown while the check ran
  bool streaming_ = false;                          // a round's answer is coming
  std::string streamed_text_;                       // the text of that answer so far
  std::map<std::string, std::string> listed_;       // files listed in this turn, with their text
  std::vector<std::string> written_;                // files written in this turn, in order
};

}  // namespace

asio::awaitable<void> handle_message(std::shared_ptr<SessionState> session, std::string content, std::stop_token stop) {
  Turn turn(std::move(session), std::move(stop));
  try {
    co_await turn.run(std::move(content));
  } catch (const TurnFailed&) {
    // the error has been sent; the history keeps the user entry and nothing of the rounds
  }
}

}  // namespace tavio::conversation
