#include "session/retrieval.hpp"

#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace tavio {

RetrievalIndexes SessionRetrieval::get() const {
  std::lock_guard lock(mutex_);
  return indexes_;
}

void SessionRetrieval::set(RetrievalIndexes indexes) {
  // The old objects are released outside the lock; the last owner may be a worker.
  RetrievalIndexes old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(indexes_, std::move(indexes));
  }
}

std::string retrieve_for_turn(SessionRetrieval& retrieval, std::string_view request, long long bm25_budget) {
  const RetrievalIndexes indexes = retrieval.get();
  // Retrieval only adds to a turn: a failure leaves the turn without project text.
  try {
    return retrieval.use([&]() -> std::string {
    if (indexes.hybrid_rag) {
      std::string text = indexes.hybrid_rag->query(request);
      if (!text.empty()) {
        LOG_INFO("HybridRAG [{}]: injected {} chars", rag::mode_name(indexes.hybrid_rag->mode()), cp_count(text));
      }
      return text;
    }
    if (indexes.rag && indexes.rag->stats().indexed) {
      std::string text = indexes.rag->query(request, bm25_budget);
      if (!text.empty()) LOG_INFO("RAG BM25: injected {} chars", cp_count(text));
      return text;
    }
    return {};
  });
  } catch (const std::exception& e) {
    LOG_ERROR("Retrieval failed: {}", e.what());
    return {};
  }
}

}  // namespace tavio
