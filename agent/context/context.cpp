/*
 * Estimates how much of the model's context window a message list fills and shrinks the list when
 * it gets too full. Each round, prepare_round_context shortens old tool results, tallies tokens,
 * sends the status, then lets decide_context_action choose between nothing, a warning and
 * compaction. Compaction keeps both ends of the list and puts one summary entry in place of the
 * middle. RoundContextState carries the per-entry estimates and the last warned percentage from
 * round to round, so the same state must accompany the same list.
 */
#include "context/context.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "chat/chat_client.hpp"
#include "chat/targets.hpp"

namespace tavio::context {
namespace {

// The view points into `entry` and is valid only until that string is changed or destroyed. A
// missing key, a non-string value and an empty string all look the same to callers.
std::string_view text_member(const json& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::size_t content_length(const json& entry) { return cp_count(text_member(entry, "content")); }

// An empty array counts as no calls, so callers may take a non-null result to hold at least one.
const json* tool_calls_of(const json& entry) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find("tool_calls");
  if (it == entry.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// A share × 100 rounded to one decimal, rounding the exact binary value as printf does.
double one_decimal(double share) {
  // Going through text makes the number sent match the printed one: 0.8567 becomes "85.7" and then
  // 85.7. from_chars ignores the locale, so the point is read correctly everywhere.
  const std::string text = fmt::format("{:.1f}", share * 100.0);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string whole(double share) { return fmt::format("{:.0f}", share * 100.0); }

}  // namespace

long long entry_tokens(const json& entry) {
  // The division is cut to a whole number for each text separately, so an entry's estimate depends
  // on that entry alone. tally_tokens needs this to keep estimates per entry and add them up.
  long long total = static_cast<long long>(content_length(entry) / CHARS_PER_TOKEN);
  if (const json* calls = tool_calls_of(entry)) {
    for (const json& call : *calls) {
      const json empty;
      // Both branches are const json lvalues, so the reference binds without a copy; `empty` has a
      // name so that it outlives the expression.
      const json& function = call.is_object() && call.contains("function") ? call.at("function") : empty;
      total += static_cast<long long>(cp_count(text_member(function, "arguments")) / CHARS_PER_TOKEN);
    }
  }
  return total;
}

long long estimate_tokens(const json& messages) {
  if (!messages.is_array()) return 0;
  long long total = 0;
  for (const json& entry : messages) total += entry_tokens(entry);
  return total;
}

namespace {

double share_of_window(long long tokens) {
  const long long window = settings().context_window;
  // Without a usable window size the context counts as full, which also avoids dividing by zero.
  if (window <= 0) return 1.0;
  // The share is capped at 1, so the percentage never passes 100, while the status message still
  // reports the real token count.
  return std::min(1.0, static_cast<double>(tokens) / static_cast<double>(window));
}

json status_for_tokens(long long tokens) {
  return json{{"type", "context_status"},
              {"percentage", one_decimal(share_of_window(tokens))},
              {"tokens_used", tokens},
              {"tokens_total", settings().context_window}};
}

// Shortens, in place, every tool entry but the last `keep`. Entries shortened in earlier rounds
// are shortened again; once one reaches the text that shortening gives back unchanged it is
// left alone. The positions whose content changed go to `rewritten` when given.
void shorten_tool_results(json& messages, std::size_t keep, std::vector<std::size_t>* rewritten) {
  std::size_t tools = 0;
  for (const json& entry : messages) tools += text_member(entry, "role") == "tool";
  // Also guards the unsigned subtraction below, which would wrap around if `keep` were larger.
  if (tools <= keep) return;
  // Counted from the front: with 7 tool entries and a `keep` of 4, the first three are shortened.
  std::size_t to_shorten = tools - keep;
  constexpr std::string_view MARK = "[truncated] ";
  constexpr std::string_view CUT = "...";
  for (std::size_t i = 0; i < messages.size() && to_shorten > 0; ++i) {
    json& entry = messages[i];
    if (text_member(entry, "role") != "tool") continue;
    --to_shorten;
    const std::string_view old = text_member(entry, "content");
    const std::string_view kept = cp_prefix_view(old, SHORTENED_RESULT_LENGTH);
    // `kept` is a prefix of `old`, so comparing byte sizes is enough. Were the limit 20, a long
    // text would become mark + 20 characters + cut; the next round gives two marks + 8 characters,
    // the third two marks + the first 8 characters of another mark, and the fourth finds that text
    // unchanged.
    const bool cut = kept.size() < old.size();
    // Unchanged when the old text already is the mark, its own first characters and the cut.
    if (cut && old.size() == MARK.size() + kept.size() + CUT.size() && old.substr(0, MARK.size()) == MARK &&
        old.substr(MARK.size(), kept.size()) == kept && old.substr(old.size() - CUT.size()) == CUT) {
      continue;
    }
    std::string shortened;
    shortened.reserve(MARK.size() + kept.size() + CUT.size());
    shortened += MARK;
    shortened += kept;
    if (cut) shortened += CUT;
    // `old` and `kept` are views into this very content, so the new text has to be complete before
    // the assignment.
    entry["content"] = std::move(shortened);
    if (rewritten) rewritten->push_back(i);
  }
}

// The estimate of `messages` from the per-entry estimates kept in `state`: only entries past
// the kept ones and those just rewritten are counted again.
long long tally_tokens(const json& messages, RoundContextState& state) {
  if (!messages.is_array()) {
    state.entry_tokens.clear();
    return 0;
  }
  // Holds one estimate per position. An entry changed in place elsewhere must be listed in
  // `rewritten`, or its old estimate stays in the sum.
  auto& kept = state.entry_tokens;
  if (kept.size() > messages.size()) kept.clear();  // not a grown list: count it afresh
  for (const std::size_t i : state.rewritten) {
    // Positions past the kept ones are left to the loop below. With 10 kept estimates, 12 messages
    // and position 3 rewritten, entries 3, 10 and 11 are counted.
    if (i < kept.size()) kept[i] = entry_tokens(messages[i]);
  }
  for (std::size_t i = kept.size(); i < messages.size(); ++i) kept.push_back(entry_tokens(messages[i]));
  long long total = 0;
  for (const long long t : kept) total += t;
  return total;
}

}  // namespace

double context_percentage(const json& messages) { return share_of_window(estimate_tokens(messages)); }

json context_status_message(const json& messages) { return status_for_tokens(estimate_tokens(messages)); }

// `percentage` is json because a warning passes a whole number and compaction a value with one
// decimal.
json context_warning_message(json percentage, const std::string& message, bool auto_compact) {
  return json{{"type", "context_warning"},
              {"percentage", std::move(percentage)},
              {"message", message},
              {"auto_compact", auto_compact}};
}

json truncate_old_tool_results(const json& messages, std::size_t keep) {
  if (!messages.is_array()) return messages;
  json out = messages;
  shorten_tool_results(out, keep, nullptr);
  return out;
}

std::string compaction_excerpts(const json& middle) {
  std::string out;
  for (const json& entry : middle) {
    const std::string_view role_text = text_member(entry, "role");
    const std::string role = role_text.empty() ? "?" : std::string(role_text);
    std::string line;
    // Calls take precedence: an entry that has both calls and text is listed by its call names
    // only, as in "[assistant: called read, grep]". Entries with neither are skipped.
    if (const json* calls = tool_calls_of(entry)) {
      std::string names;
      for (const json& call : *calls) {
        const json empty;
        const json& function = call.is_object() && call.contains("function") ? call.at("function") : empty;
        if (!names.empty()) names += ", ";
        names += text_member(function, "name");
      }
      line = "[" + role + ": called " + names + "]";
    } else if (const std::string_view content = text_member(entry, "content"); !content.empty()) {
      line = "[" + role + ": " + cp_prefix(content, MIDDLE_EXCERPT_LENGTH) + "]";
    } else {
      continue;
    }
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

std::string compaction_request_text(const std::string& excerpts, const std::string& focus) {
  std::string text = "Summarize the following conversation history concisely.";
  if (!focus.empty()) text += " Focus on: " + focus;
  text +=
      "\nKeep: key decisions, files modified, errors found, current task state."
      "\nDrop: tool output details, file contents, exploration steps.\n\n";
  text += excerpts;
  // The limit covers the whole request and cuts from the end, so with long excerpts the
  // instructions stay and the latest excerpts are lost.
  return cp_prefix(text, SUMMARY_REQUEST_LENGTH);
}

chat::ChatTarget summary_target() {
  chat::ChatTarget target = chat::proxy_target();
  target.stream_false = true;
  target.max_tokens = SUMMARY_MAX_TOKENS;
  target.timeout = SUMMARY_TIMEOUT;
  return target;
}

EdgeSplit compaction_edges(const json& messages) {
  EdgeSplit split;
  if (!messages.is_array() || messages.empty()) return split;
  const std::size_t n = messages.size();
  std::vector<std::size_t> lengths(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lengths[i] = content_length(messages[i]);
    total += lengths[i];
  }
  // Head and tail each get this budget in characters of content; call arguments are not counted.
  // With lengths 10, 10, 60, 10, 10 and a share of 20 percent, the budget is 20, so each end takes
  // two entries and the 60 remains as the middle.
  const std::size_t budget = total * EDGE_BUDGET_PERCENT / 100;

  // The first entry is kept even when it alone exceeds the budget, and so is the last one below.
  // The two ends are grown independently and may overlap; compact_messages checks for that.
  std::size_t used = lengths[0];
  split.head = 1;
  while (split.head < n && used + lengths[split.head] <= budget) used += lengths[split.head++];

  used = lengths[n - 1];
  split.tail = 1;
  while (split.tail < n && used + lengths[n - 1 - split.tail] <= budget) used += lengths[n - 1 - split.tail++];

  // A cut never falls inside a tool round (an assistant entry that calls tools and the tool
  // entries answering it): chat services refuse a list with results whose call is gone, or a
  // call without all its results. The head ends before such a round (after it only when the
  // round starts the list); the tail takes the whole round in.
  const auto is_tool = [&](std::size_t i) {
    // An entry that is not an object yields end() and so counts as no tool entry.
    const auto role = messages[i].is_object() ? messages[i].find("role") : messages[i].end();
    return role != messages[i].end() && *role == "tool";
  };
  if (split.head < n && is_tool(split.head)) {
    // Walks back to the entry before the run of results. With a call at 1, results at 2 and 3 and
    // a head of 3, `start` stops at 1 and the whole round moves to the middle.
    std::size_t start = split.head;
    while (start > 0 && is_tool(start)) --start;
    if (start > 0) {
      // At 0 the head would become empty, so it grows forward past the results instead.
      split.head = start;
    } else {
      while (split.head < n && is_tool(split.head)) ++split.head;
    }
  }
  // If the tail starts at a result at 8 whose call is at 6, the start moves back to 6, even if
  // that exceeds the budget.
  std::size_t tail_start = n - split.tail;
  while (tail_start > 0 && is_tool(tail_start)) --tail_start;
  split.tail = n - tail_start;
  return split;
}

// The parameters are taken by value because the coroutine suspends during the request, and
// references could dangle by then.
asio::awaitable<json> compact_messages(json messages, std::string focus, std::stop_token stop) {
  try {
    if (!messages.is_array() || messages.size() < 4) co_return messages;
    const std::size_t n = messages.size();
    const EdgeSplit split = compaction_edges(messages);
    // Nothing lies between the two ends, or they overlap, so there is nothing to summarize.
    if (split.head + split.tail >= n) co_return messages;

    json middle = json::array();
    for (std::size_t i = split.head; i < n - split.tail; ++i) middle.push_back(messages[i]);
    const std::string excerpts = compaction_excerpts(middle);
    const std::string request = compaction_request_text(excerpts, focus);

    const json summary_messages = json::array({json{{"role", "user"}, {"content", request}}});
    const chat::ChatResult result = co_await chat::post_chat(summary_target(), summary_messages, json::array(), stop);
    std::string summary;
    if (result.ok()) {
      summary = result.answer().content;
    } else {
      LOG_WARN("Compact summary failed: {} — using truncation fallback", result.error().description);
    }
    // Covers a failed request as well as an empty answer; the excerpts then stand in for the
    // summary.
    if (summary.empty()) summary = cp_prefix(excerpts, FALLBACK_SUMMARY_LENGTH);

    json compacted = json::array();
    for (std::size_t i = 0; i < split.head; ++i) compacted.push_back(messages[i]);
    compacted.push_back(json{{"role", "assistant"}, {"content", "[CONTEXT COMPACTED]\n" + summary}});
    for (std::size_t i = n - split.tail; i < n; ++i) compacted.push_back(messages[i]);

    LOG_INFO("Compacted: {} msgs → {} msgs ({:.0f}% → {:.0f}%)", n, compacted.size(),
             context_percentage(messages) * 100.0, context_percentage(compacted) * 100.0);
    co_return compacted;
  } catch (const std::exception& e) {
    LOG_ERROR("Compaction failed: {}", e.what());
  }
  // Reached only after a caught exception; the caller gets its messages back uncompacted.
  co_return messages;
}

ContextDecision decide_context_action(double share, RoundContextState& state) {
  if (share >= COMPACT_TRIGGER) return {ContextAction::Compact, 0};
  if (share >= COMPACT_WARN_START) {
    // Rounded down so that each whole percent warns at most once. Within the warning range, 0.713
    // warns at 71, 0.718 stays silent and 0.724 warns at 72.
    const int percent = static_cast<int>(std::floor(share * 100.0));
    if (percent > state.last_warned_percent) {
      state.last_warned_percent = percent;
      return {ContextAction::Warn, percent};
    }
  }
  return {};
}

asio::awaitable<void> send_context_status(const SendJson& send, const json& messages) {
  co_await send(context_status_message(messages));
}

// Returns true when the compaction path ran, even if compact_messages handed the list back
// unchanged. `send` and `messages` are references and must live until the awaitable finishes.
asio::awaitable<bool> apply_context_action(const SendJson& send, json& messages, double share,
                                           ContextDecision decision, std::stop_token stop) {
  if (decision.action == ContextAction::Warn) {
    co_await send(context_warning_message(decision.warn_percent,
                                          "Contexto em " + std::to_string(decision.warn_percent) +
                                              "% — use /compact para liberar espaco",
                                          false));
    co_return false;
  }
  if (decision.action != ContextAction::Compact) co_return false;

  LOG_INFO("Auto compact triggered at {:.0f}%", share * 100.0);
  co_await send(context_warning_message(one_decimal(share),
                                        "Contexto em " + whole(share) + "% — compactando automaticamente...", true));
  // Passes a copy, so `messages` stays whole while the request is pending and is replaced only
  // afterwards.
  json compacted = co_await compact_messages(messages, {}, stop);
  messages = std::move(compacted);
  co_await send_context_status(send, messages);
  // Estimated from scratch, since the kept per-entry estimates belong to the old positions.
  const double after = context_percentage(messages);
  co_await send(context_warning_message(one_decimal(after),
                                        "Contexto compactado: " + whole(share) + "% → " + whole(after) + "%", false));
  co_return true;
}

asio::awaitable<bool> prepare_round_context(const SendJson& send, json& messages, RoundContextState& state,
                                            std::stop_token stop) {
  state.rewritten.clear();
  state.replaced = false;
  // Runs before the tally, so the status and the decision both reflect the shortened list.
  if (messages.is_array()) shorten_tool_results(messages, KEPT_TOOL_RESULTS, &state.rewritten);
  const long long tokens = tally_tokens(messages, state);
  co_await send(status_for_tokens(tokens));
  const double share = share_of_window(tokens);
  const ContextDecision decision = decide_context_action(share, state);
  const bool compacted = co_await apply_context_action(send, messages, share, decision, std::move(stop));
  if (compacted) {
    // Positions and estimates of the old list no longer apply. The size check in tally_tokens
    // would not always notice: with 40 kept estimates, a list compacted to 12 entries that grows
    // to 45 before the next round would reuse them wrongly.
    state.replaced = true;
    state.rewritten.clear();
    state.entry_tokens.clear();
  }
  co_return compacted;
}

}  // namespace tavio::context
