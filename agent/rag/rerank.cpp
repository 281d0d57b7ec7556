// Task detection, piece classification and the reranker of the hybrid retrieval.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/utf8.hpp"
#include "rag/bm25.hpp"
#include "rag/hybrid.hpp"
#include "rag/text.hpp"

namespace tavio::rag {
namespace {

// `type` is the name that detect_task returns and get_related_types looks up. The keywords are
// searched in a lower-cased prompt, so an entry with a capital letter would not match.
struct TaskKeywords {
  std::string_view type;
  std::vector<std::string_view> keywords;
};

// In this order: the order breaks ties.
const std::array<TaskKeywords, 9>& task_keywords() {
  // "schema" stands under both entity and migration. A prompt whose only keyword is "schema" gives
  // each one point, and entity wins because it comes first.
  static const std::array<TaskKeywords, 9> table = {{
      {"controller", {"controller", "endpoint", "route", "api", "request", "response"}},
      {"entity", {"entity", "model", "schema", "table", "column", "relation", "orm"}},
      {"service", {"service", "business", "logic", "process", "handler"}},
      {"repository", {"repository", "query", "find", "search", "database"}},
      {"template", {"template", "view", "twig", "html", "render", "frontend"}},
      {"test", {"test", "assert", "mock", "fixture", "phpunit", "pytest"}},
      {"config", {"config", "yaml", "env", "parameter", "setting"}},
      {"middleware", {"middleware", "filter", "interceptor", "guard"}},
      {"migration", {"migration", "alter", "create table", "schema"}},
  }};
  return table;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Repeated words collapse to one entry, so the overlap in rerank counts distinct words.
std::unordered_set<std::string> token_set(std::string_view text) {
  std::unordered_set<std::string> out;
  for (auto& t : tokenize(text)) out.insert(std::move(t));
  return out;
}

// Whether a query word longer than 3 characters is the name in a definition of the piece.
bool defines_query_word(const std::string& lowered_content, const std::unordered_set<std::string>& query_tokens) {
  for (const auto& token : query_tokens) {
    if (cp_count(token) <= 3) continue;
    for (std::string_view keyword : {"class ", "function ", "interface "}) {
      // The word may be just the start of the name: "user" also matches "class userservice".
      if (contains(lowered_content, std::string(keyword) + token)) return true;
    }
  }
  return false;
}

}  // namespace

// Scores each type by how many of its keywords occur in the prompt as substrings, each counted
// once however often it appears. "Add a route to the API controller" gives controller 3 points
// (controller, route, api). With no keyword at all the answer is "generic".
std::string TaskContext::detect_task(std::string_view prompt) {
  const std::string lowered = to_lower(prompt);
  std::string_view best = "generic";
  std::size_t best_score = 0;
  for (const auto& [type, keywords] : task_keywords()) {
    const auto score = static_cast<std::size_t>(
        std::count_if(keywords.begin(), keywords.end(), [&](std::string_view k) { return contains(lowered, k); }));
    // The strict comparison keeps the earlier type on equal scores; ">=" would reverse the tie
    // rule of the table.
    if (score > best_score) {
      best = type;
      best_score = score;
    }
  }
  return std::string(best);
}

// The reference points into a static table or to a static empty list, so it stays valid after the
// call. Types without a row, such as "entity" or "generic", get the empty list.
const std::vector<std::string>& TaskContext::get_related_types(std::string_view task_type) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> related = {
      {"controller", {"entity", "service", "repository"}},
      {"service", {"entity", "repository", "exception"}},
      {"repository", {"entity"}},
      {"template", {"controller"}},
      {"test", {"service", "entity", "controller"}},
      {"middleware", {"service", "exception"}},
  };
  static const std::vector<std::string> none;
  for (const auto& [type, types] : related) {
    if (type == task_type) return types;
  }
  return none;
}

// The first rule that fits wins, so the order matters: "src/Controller/UserControllerTest.php" is
// a controller, not a test. Patterns with slashes need a whole folder name, as in
// "src/Service/Mailer.php".
std::string TaskContext::classify_chunk(const IndexChunk& chunk) {
  const std::string path = to_lower(chunk.path);
  if (contains(path, "controller")) return "controller";
  if (contains(path, "entity")) return "entity";
  if (contains(path, "/service/")) return "service";
  if (contains(path, "/repository/")) return "repository";
  if (contains(path, "/template/") || contains(path, ".twig")) return "template";
  if (contains(path, "test")) return "test";
  if (contains(path, "/middleware/")) return "middleware";
  // The text is lower-cased only when no earlier path rule has decided. It is looked at before the
  // "exception" path rule, so an interface in an exception folder counts as "interface".
  const std::string content = to_lower(chunk.content);
  if (contains(content, "interface ") || contains(content, "interface\n")) return "interface";
  if (contains(path, "exception")) return "exception";
  return "generic";
}

// Replaces each candidate's BM25 score by a weighted sum of five signals, then sorts and cuts the
// list. With BM25 scores of 0 or more, the sum runs from 0 to 0.7475.
std::vector<ScoredChunk> SimpleReranker::rerank(std::string_view query, const std::vector<ScoredChunk>& candidates,
                                                std::string_view task_type, std::size_t top_k) {
  const std::unordered_set<std::string> query_tokens = token_set(query);
  const std::vector<std::string>& related = TaskContext::get_related_types(task_type);
  std::vector<ScoredChunk> out;
  out.reserve(candidates.size());
  for (const auto& [chunk, bm25_score] : candidates) {
    // Brings the open-ended BM25 score to at most 1: a score of 10 gives 0.5, and 20 or more gives
    // 1.
    const double bm25_norm = std::min(bm25_score / 20.0, 1.0);

    const std::unordered_set<std::string> piece_tokens = token_set(chunk.content);
    double overlap = 0;
    if (!piece_tokens.empty()) {
      const auto shared = std::count_if(query_tokens.begin(), query_tokens.end(),
                                        [&](const std::string& t) { return piece_tokens.contains(t); });
      // Share of the distinct query words found in the piece: 3 of 4 gives 0.75. The lower bound
      // of 1 avoids dividing by zero for a query without words.
      overlap = static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(query_tokens.size(), 1));
    }

    const std::string type = TaskContext::classify_chunk(chunk);
    double type_boost = 0;
    // One boost at most applies, the strongest first. A "generic" task also matches "generic"
    // pieces here and gives them the full 0.3.
    if (type == task_type) {
      type_boost = 0.3;
    } else if (std::find(related.begin(), related.end(), type) != related.end()) {
      type_boost = 0.2;
    } else if (type == "interface") {
      type_boost = 0.15;
    }

    // Favours longer pieces up to 500 characters; 250 characters give 0.5.
    const double size_factor = std::min(static_cast<double>(cp_count(chunk.content)) / 500.0, 1.0);
    const double def_boost = defines_query_word(to_lower(chunk.content), query_tokens) ? 0.25 : 0.0;

    // Example: BM25 10, overlap 0.75, same type, 250 characters and a matching definition give
    // 0.175 + 0.15 + 0.06 + 0.05 + 0.0375 = 0.4725.
    const double score =
        0.35 * bm25_norm + 0.2 * overlap + 0.2 * type_boost + 0.1 * size_factor + 0.15 * def_boost;
    out.push_back({chunk, score});
  }
  // The stable sort keeps equal scores in the order of the candidates.
  std::stable_sort(out.begin(), out.end(), [](const ScoredChunk& a, const ScoredChunk& b) { return a.score > b.score; });
  if (out.size() > top_k) out.resize(top_k);
  return out;
}

}  // namespace tavio::rag
