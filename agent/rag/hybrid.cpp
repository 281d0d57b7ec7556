// The hybrid retrieval: mode choice, the context of a turn, and the files the agent wrote.
#include "rag/hybrid.hpp"

#include <cstdio>
#include <set>

#include "common/log.hpp"
#include "common/real_path.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"
#include "rag/internal.hpp"

namespace tavio::rag {
namespace {

// Entries "// === path ===\n" + text + "\n" while their total stays within `limit`, joined by "\n".
template <class Entries>
std::string joined_entries(const Entries& entries, long long limit) {
  // The limit applies to the entries alone: the newline put between two entries is not added to
  // `total`, so the result can be longer than `limit` by one character per join.
  std::string out;
  long long total = 0;
  bool first = true;
  for (const auto& [path, text] : entries) {
    std::string entry = "// === " + path + " ===\n" + text + "\n";
    const auto chars = static_cast<long long>(cp_count(entry));
    // Stops at the first entry that does not fit instead of skipping it, so the output is a
    // gapless prefix of the given order, even when a later, smaller entry would still fit.
    if (total + chars > limit) break;
    total += chars;
    if (!first) out += '\n';
    first = false;
    out += entry;
  }
  return out;
}

}  // namespace

// Integer arithmetic keeps the rounding exact: 8192 * 16 = 131072, and / 10 gives 13107. A zero or
// negative window gives 0.
long long context_budget_chars(long long context_window_tokens) {
  return context_window_tokens <= 0 ? 0 : context_window_tokens * 16 / 10;
}

std::string_view mode_name(RagMode mode) {
  switch (mode) {
    case RagMode::Stuffing: return "stuffing";
    case RagMode::Bm25: return "bm25";
    case RagMode::Bm25Reranker: return "bm25_reranker";
    case RagMode::Auto: break;
  }
  return "auto";
}

// The stuffing test runs first and needs both limits to hold, so 60,000 characters in 50 files are
// stuffed even with 500 chunks, while a 51st file moves the project to BM25.
RagMode choose_mode(std::size_t total_chars, std::size_t files, std::size_t chunks) {
  if (total_chars <= STUFFING_MAX_CHARS && files <= STUFFING_MAX_FILES) return RagMode::Stuffing;
  return chunks >= RERANKER_MIN_CHUNKS ? RagMode::Bm25Reranker : RagMode::Bm25;
}

// Members are initialised in the order the class declares them. `project_rag_` comes before
// `project_path_` there, so it receives the path before the move empties it; keep that order.
HybridRAG::HybridRAG(std::string project_path, long long model_context_window)
    : project_rag_(std::make_shared<ProjectRAG>(project_path)),
      project_path_(std::move(project_path)),
      model_context_window_(model_context_window),
      context_budget_chars_(context_budget_chars(model_context_window)) {}

HybridBuildResult HybridRAG::build_index(std::stop_token stop) {
  if (!project_rag_->load_cache(stop)) project_rag_->build_index(stop);
  const RagStats s = project_rag_->stats();
  const std::size_t total = project_rag_->total_chars();
  // Set only once the index is ready, so an exception above leaves the old mode. Feeding files
  // later does not choose again.
  mode_ = choose_mode(total, s.files, s.chunks);
  LOG_INFO("HybridRAG: mode={}, files={}, chunks={}, chars={}", mode_name(mode_), s.files, s.chunks, total);
  return {mode_, s.files, s.chunks, total, context_budget_chars_};
}

std::string HybridRAG::feed_generated(const std::string& rel_path, const std::string& content) {
  if (has_nul(rel_path)) return "embedded null byte";
  const ConfinedPath c = confine_path(rel_path, project_path_);
  if (!c.inside) return "Path " + c.path + " is outside project root " + c.root;
  // Cuts the root and its slash: root "/p" and path "/p/sub/b.md" drop 3 characters, leaving
  // "sub/b.md". A root of "/" is itself the slash, so only 1 is dropped.
  const std::string rel = c.path == c.root ? std::string() : c.path.substr(c.root == "/" ? 1 : c.root.size() + 1);
  // Keyed by the resolved path, so "sub/../b.md" and "b.md" share one entry and the later text
  // replaces the earlier.
  generated_[rel] = content;
  // The caller has normally written these bytes already; writing them again would only touch
  // the file once more (and wake the watcher).
  std::string current;
  if (!detail::read_regular_file(c.path, current) || current != content) {
    if (const std::error_code ec = write_file_safely(c.path, content, {.make_parents = true})) {
      return c.path + ": " + ec.message();
    }
  }
  // Gets only the path, not the text, so it must come after the write; a failed write returns
  // before this.
  project_rag_->update_file(rel);
  LOG_INFO("HybridRAG: fed {} ({} chars)", rel, cp_count(content));
  return {};
}

std::string HybridRAG::generated_context(long long limit) const { return joined_entries(generated_, limit); }

std::string HybridRAG::stuffed_context(long long limit) const {
  std::vector<std::pair<std::string, std::string>> firsts;
  std::set<std::string> seen;
  for (auto& chunk : project_rag_->chunks()) {
    // Keeps just the first chunk met for each path. `insert` copies the path before `emplace_back`
    // moves it away.
    if (seen.insert(chunk.path).second) firsts.emplace_back(std::move(chunk.path), std::move(chunk.content));
  }
  return joined_entries(firsts, limit);
}

std::string HybridRAG::reranked_context(std::string_view prompt, long long limit) const {
  const std::vector<ScoredChunk> candidates = project_rag_->top(prompt, BM25_TOP_K);
  if (candidates.empty()) return {};
  const std::string task = TaskContext::detect_task(prompt);
  LOG_INFO("HybridRAG: task_type={}, bm25_candidates={}", task, candidates.size());
  std::vector<std::string> parts;
  std::set<std::string> paths;
  long long total = 0;
  for (const auto& [chunk, score] : SimpleReranker::rerank(prompt, candidates, task, RERANKER_TOP_K)) {
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.2f", score);
    std::string part = "// [" + std::string(shown) + "] " + chunk.path + ":" + std::to_string(chunk.start_line) + "\n" +
                       chunk.content;
    const auto chars = static_cast<long long>(cp_count(part));
    // Only the pieces count towards `limit`; the summary line and blank lines between pieces come
    // on top.
    if (total + chars > limit) break;
    total += chars;
    parts.push_back(std::move(part));
    paths.insert(chunk.path);
  }
  if (parts.empty()) return {};
  // Built after the loop because it reports what actually fitted; `paths` is a set, so two pieces
  // of one file count as one file.
  std::string out = "[RAG " + std::string(mode_name(mode_)) + ": " + std::to_string(parts.size()) + " chunks, " +
                    std::to_string(paths.size()) + " files, task=" + task + "]";
  for (const auto& part : parts) out += "\n\n" + part;
  return out;
}

std::string HybridRAG::query(std::string_view prompt, long long max_chars) const {
  if (max_chars <= 0) max_chars = context_budget_chars_;
  const std::string generated = generated_context(max_chars / 4);
  // Whatever the generated part leaves of its quarter goes to the project: with 1000 allowed and
  // 100 used, the project gets 900, not 750. The headings added below are not deducted.
  const long long project_limit = max_chars - static_cast<long long>(cp_count(generated));
  std::string project;
  switch (mode_) {
    case RagMode::Stuffing: project = stuffed_context(project_limit); break;
    case RagMode::Bm25Reranker: project = reranked_context(prompt, project_limit); break;
    case RagMode::Bm25:
    // `Auto` means `build_index` has not set a mode yet; the query then goes to the plain index.
    case RagMode::Auto: project = project_rag_->query(prompt, project_limit); break;
  }
  std::string out;
  if (!generated.empty()) out = "[Generated files]\n" + generated;
  if (!project.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "[Project context (" + std::string(mode_name(mode_)) + ")]\n" + project;
  }
  return out;
}

// The counts come from the index as it is now, but the mode dates from the last build, so after
// feeding files they need not match what `choose_mode` would pick.
HybridStats HybridRAG::stats() const {
  const RagStats s = project_rag_->stats();
  return {s.files, s.chunks, s.indexed, mode_, generated_.size(), context_budget_chars_};
}

}  // namespace tavio::rag
