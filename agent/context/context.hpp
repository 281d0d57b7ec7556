#pragma once
// Context accounting for a message list (chat-completions `ConversationMessage` records in a
// JSON array): the token estimate, the share of the window in use, the shortening of old
// tool results, the warnings near the limit and the compaction that replaces the middle of
// the list by a summary the model writes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "chat/chat_client.hpp"
#include "common/json.hpp"

namespace tavio::context {

inline constexpr double COMPACT_TRIGGER = 0.95;
inline constexpr double COMPACT_WARN_START = 0.85;
inline constexpr std::size_t CHARS_PER_TOKEN = 4;
inline constexpr std::size_t KEPT_TOOL_RESULTS = 4;
inline constexpr std::size_t SHORTENED_RESULT_LENGTH = 100;
inline constexpr std::size_t EDGE_BUDGET_PERCENT = 3;
inline constexpr std::size_t MIDDLE_EXCERPT_LENGTH = 200;
inline constexpr std::size_t SUMMARY_REQUEST_LENGTH = 6000;
inline constexpr std::size_t FALLBACK_SUMMARY_LENGTH = 2000;
inline constexpr long long SUMMARY_MAX_TOKENS = 2048;
inline constexpr std::chrono::seconds SUMMARY_TIMEOUT{120};

// Sum over the entries of content length / 4 plus, per tool call, arguments length / 4, each
// division rounded down on its own. Lengths count code points; absent or null content is empty.
long long estimate_tokens(const json& messages);

// The estimate as a share of CONTEXT_WINDOW, at most 1.
double context_percentage(const json& messages);

// {"type": "context_status", "percentage": share × 100 to one decimal, "tokens_used", "tokens_total"}.
json context_status_message(const json& messages);

// {"type": "context_warning", "percentage", "message", "auto_compact"}; `percentage` is a whole
// number for the plain warning and a one-decimal number around compaction.
json context_warning_message(json percentage, const std::string& message, bool auto_compact);

// A copy of `messages` in which every tool entry but the last `keep` has its content replaced
// by "[truncated] " and the old content (its first 100 characters and "..." when longer).
// Applied again, it shortens the already shortened entries once more.
json truncate_old_tool_results(const json& messages, std::size_t keep = KEPT_TOOL_RESULTS);

// The summary request's text: the instruction (with " Focus on: " and `focus` when given), a
// blank line and the excerpts, cut to its first 6000 characters.
std::string compaction_request_text(const std::string& excerpts, const std::string& focus);

// The middle entries' excerpt lines, one per entry with tool calls or content.
std::string compaction_excerpts(const json& middle);

// The head and tail kept by compaction: the first `head` and the last `tail` entries, each
// within its budget, then moved so that no tool round (an assistant entry with tool calls and
// the tool entries that answer it) is split between a kept end and the summarised middle.
struct EdgeSplit {
  std::size_t head = 0;
  std::size_t tail = 0;
};
EdgeSplit compaction_edges(const json& messages);

// The summary request's target: the agent's service (PROXY_URL, MODEL), `stream` false,
// `max_tokens` 2048, 120 s.
chat::ChatTarget summary_target();

// Replaces the middle of the list by one assistant entry "[CONTEXT COMPACTED]\n<summary>", the
// summary written by the model (chat-completions request against PROXY_URL, 120 s). Lists of
// fewer than 4 entries, and lists whose head and tail meet, come back unchanged. Never fails:
// an empty or failed summary falls back to the excerpts. A stop requested on `stop` aborts the
// summary request and throws Cancelled.
asio::awaitable<json> compact_messages(json messages, std::string focus = {}, std::stop_token stop = {});

// What a round does about the context after reporting it.
enum class ContextAction { None, Warn, Compact };

struct ContextDecision {
  ContextAction action = ContextAction::None;
  int warn_percent = 0;  // Warn: the whole percent to report
};

// What one turn carries from round to round: the highest whole percent warned about so far
// and the token estimate of every entry of its working list, so that a round counts only the
// entries that are new or were rewritten. A fresh state per turn. Between rounds the list may
// grow at its end; entries before that change only inside prepare_round_context, which tells
// what it changed in `rewritten` (positions whose content shortening rewrote) and `replaced`
// (the compaction gave a new list), for the turn's other per-entry caches.
struct RoundContextState {
  int last_warned_percent = 0;
  std::vector<long long> entry_tokens;
  std::vector<std::size_t> rewritten;
  bool replaced = false;
};

// The estimate of one entry: its content's code points / CHARS_PER_TOKEN plus, per tool call,
// its arguments' code points / CHARS_PER_TOKEN. estimate_tokens is the sum over the list.
long long entry_tokens(const json& entry);

// At COMPACT_TRIGGER or above: Compact. Else from COMPACT_WARN_START: Warn when the share's whole
// percent (rounded down) is above the last one warned, which is then remembered.
ContextDecision decide_context_action(double share, RoundContextState& state);

// Sends one message to the client.
using SendJson = std::function<asio::awaitable<void>(json)>;

// Sends `context_status` for `messages`.
asio::awaitable<void> send_context_status(const SendJson& send, const json& messages);

// Acts on a decision already taken for `messages` at `share`: the warning, or the automatic
// compaction with its two warnings and the fresh status in between. Returns true when the
// automatic compaction ran: `messages` then holds its result (unchanged when there was
// nothing to compact).
asio::awaitable<bool> apply_context_action(const SendJson& send, json& messages, double share,
                                           ContextDecision decision, std::stop_token stop = {});

// The start of a turn's round: shortens old tool results in `messages`, sends `context_status`,
// then warns or compacts as the share requires. Returns true when the automatic compaction ran.
// `messages` and `state` must outlive the call; see RoundContextState for what may change
// between calls.
asio::awaitable<bool> prepare_round_context(const SendJson& send, json& messages, RoundContextState& state,
                                            std::stop_token stop = {});

}  // namespace tavio::context
