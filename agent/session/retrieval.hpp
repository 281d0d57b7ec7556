#pragma once
// A session's retrieval indexes: `rag`, the BM25 index of the project (restored from the
// project's cache file or built by /rag), and `hybrid_rag`, the hybrid retrieval that, when
// present, is used instead and owns `rag`.
//
// The indexes are used on the worker pool while the event loop may replace them (a /rag
// command, a project switch) or a stopped turn's abandoned work may still be running. So the
// two pointers are taken and replaced under a lock held only for that, and each index object is
// used by one call at a time through `use`.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rag/hybrid.hpp"
#include "rag/rag.hpp"

namespace tavio {

struct RetrievalIndexes {
  std::shared_ptr<rag::ProjectRAG> rag;
  std::shared_ptr<rag::HybridRAG> hybrid_rag;
};

class SessionRetrieval {
 public:
  RetrievalIndexes get() const;
  void set(RetrievalIndexes indexes);
  void clear() { set({}); }

  // Runs `fn` with the indexes' use lock held. Blocking: call it on a worker.
  template <class F>
  auto use(F&& fn) {
    std::lock_guard lock(use_mutex_);
    return fn();
  }

 private:
  mutable std::mutex mutex_;
  RetrievalIndexes indexes_;
  std::mutex use_mutex_;
};

// What a turn gets from the session's indexes for `request`: the hybrid retrieval's query with
// its own budget, else the built BM25 index's query within `bm25_budget` characters; empty
// when there is no index or nothing relevant. Logs what it injected. Blocking.
std::string retrieve_for_turn(SessionRetrieval& retrieval, std::string_view request, long long bm25_budget);

}  // namespace tavio
