#pragma once
// Hybrid retrieval: how much of the project the model sees before a turn. It wraps one
// ProjectRAG and, from the project's size at build time, either puts small projects into the
// prompt file by file ("stuffing"), searches medium ones with BM25 ("bm25"), or searches large
// ones with BM25 and reorders the best candidates with a heuristic reranker ("bm25_reranker").
// Files the agent wrote since the build come first, whole.
//
// Plain blocking calls, like ProjectRAG; not synchronised.
#include <cstddef>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rag/rag.hpp"

namespace tavio::rag {

inline constexpr std::size_t STUFFING_MAX_CHARS = 60000;  // stuffing when all pieces hold at most this
inline constexpr std::size_t STUFFING_MAX_FILES = 50;     // and at most this many files were indexed
inline constexpr std::size_t RERANKER_MIN_CHUNKS = 200;   // reranking from this many pieces on
inline constexpr std::size_t BM25_TOP_K = 30;             // candidates taken from BM25 for reranking
inline constexpr std::size_t RERANKER_TOP_K = 8;          // pieces kept after reranking
inline constexpr long long DEFAULT_CONTEXT_WINDOW = 131072;

// What retrieval may fill: 0.4 of the context window at 4 characters per token, rounded down
// (209,715 characters for 131,072 tokens). Also the budget of a plain ProjectRAG query.
long long context_budget_chars(long long context_window_tokens);

enum class RagMode { Auto, Stuffing, Bm25, Bm25Reranker };
// "auto", "stuffing", "bm25", "bm25_reranker".
std::string_view mode_name(RagMode mode);

// Stuffing when all pieces hold at most STUFFING_MAX_CHARS characters and at most
// STUFFING_MAX_FILES files were indexed; else reranking from RERANKER_MIN_CHUNKS pieces on;
// else BM25.
RagMode choose_mode(std::size_t total_chars, std::size_t files, std::size_t chunks);

struct HybridBuildResult {
  RagMode mode = RagMode::Auto;
  std::size_t files = 0;
  std::size_t chunks = 0;
  std::size_t total_chars = 0;
  long long context_budget = 0;  // characters
};

struct HybridStats {
  std::size_t files = 0;
  std::size_t chunks = 0;
  bool indexed = false;
  RagMode mode = RagMode::Auto;
  std::size_t generated_files = 0;
  long long context_budget_chars = 0;
};

// Task types of a prompt and of pieces, for the reranker. Stateless.
class TaskContext {
 public:
  // The task type whose keywords occur most often in the lower-cased prompt (as substrings,
  // each keyword once; the earlier type wins a tie), or "generic".
  static std::string detect_task(std::string_view prompt);
  // The types related to `task_type` (none for most).
  static const std::vector<std::string>& get_related_types(std::string_view task_type);
  // The type of a piece from its path and content ("controller", "entity", "service",
  // "repository", "template", "test", "middleware", "interface", "exception" or "generic").
  static std::string classify_chunk(const IndexChunk& chunk);
};

class SimpleReranker {
 public:
  // Scores each candidate (with its BM25 score) by BM25, query-token overlap, task type, size
  // and whether it defines a query word, and returns the best `top_k`, best first (equal
  // scores in candidate order), with their new scores.
  static std::vector<ScoredChunk> rerank(std::string_view query, const std::vector<ScoredChunk>& candidates,
                                         std::string_view task_type = "generic", std::size_t top_k = RERANKER_TOP_K);
};

class HybridRAG {
 public:
  // Makes the ProjectRAG; reads nothing.
  explicit HybridRAG(std::string project_path, long long model_context_window = DEFAULT_CONTEXT_WINDOW);

  // Loads the index from its cache or, failing that, builds it; then chooses the mode.
  // Throws Cancelled when `stop` is requested (the index and mode are then unchanged).
  HybridBuildResult build_index(std::stop_token stop = {});

  // Records a file the agent wrote and re-indexes it. The path is confined to the project root
  // first (relative paths join the root; links resolved): a refused path returns
  // "Path {path} is outside project root {root}" and nothing is recorded or written. Then the
  // text is recorded under the path relative to the resolved root and written there (missing
  // folders made; skipped when the file already holds exactly this text); a failed write
  // returns its reason, the text staying recorded. Empty on success.
  [[nodiscard]] std::string feed_generated(const std::string& rel_path, const std::string& content);

  // The context for a turn: generated files within a quarter of `max_chars`, then the
  // project's pieces by the mode within the rest; `max_chars` <= 0 means the budget.
  std::string query(std::string_view prompt, long long max_chars = 0) const;

  HybridStats stats() const;
  RagMode mode() const { return mode_; }
  long long context_budget() const { return context_budget_chars_; }
  long long model_context_window() const { return model_context_window_; }
  // The wrapped index, shared so the session can use it as its plain index too.
  const std::shared_ptr<ProjectRAG>& project_rag() const { return project_rag_; }

 private:
  std::string generated_context(long long limit) const;
  std::string stuffed_context(long long limit) const;
  std::string reranked_context(std::string_view prompt, long long limit) const;

  std::shared_ptr<ProjectRAG> project_rag_;
  std::string project_path_;
  long long model_context_window_;
  RagMode mode_ = RagMode::Auto;
  std::map<std::string, std::string> generated_;  // path -> text last written there, path order
  long long context_budget_chars_;
};

}  // namespace tavio::rag
