#include "rag/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rag/text.hpp"

namespace tavio::rag {
namespace {

std::uint64_t hash_token(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p + i, n - i);
  h = (h ^ w) * 0x94D049BB133111EBULL;
  h ^= h >> 32;
  return h;
}

// "a ranks before b": higher score, then lower id. The heap keeps its best at the front.
struct RanksAfter {
  bool operator()(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) const {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  }
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  const std::string lowered = to_lower(text);
  for_each_token(lowered, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::uint32_t Bm25::find(std::string_view token, std::uint64_t hash) const {
  if (table_.empty()) return UINT32_MAX;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = table_[i];
    if (slot == 0) return UINT32_MAX;
    const std::uint32_t t = slot - 1;
    if (term_hash_[t] == hash && term_len_[t] == token.size() &&
        std::memcmp(arena_.data() + term_begin_[t], token.data(), token.size()) == 0) {
      return t;
    }
  }
}

void Bm25::grow_table() {
  std::vector<std::uint32_t> bigger(table_.empty() ? 1024 : table_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  for (std::uint32_t t = 0; t < term_hash_.size(); ++t) {
    std::size_t i = term_hash_[t] & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = t + 1;
  }
  table_.swap(bigger);
}

std::uint32_t Bm25::intern(std::string_view token, std::uint64_t hash) {
  if ((term_hash_.size() + 1) * 2 > table_.size()) grow_table();
  const std::size_t mask = table_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const std::uint32_t slot = table_[i];
    if (slot == 0) break;
    const std::uint32_t t = slot - 1;
    if (term_hash_[t] == hash && term_len_[t] == token.size() &&
        std::memcmp(arena_.data() + term_begin_[t], token.data(), token.size()) == 0) {
      return t;
    }
  }
  const auto t = static_cast<std::uint32_t>(term_hash_.size());
  table_[i] = t + 1;
  term_begin_.push_back(static_cast<std::uint32_t>(arena_.size()));
  term_len_.push_back(static_cast<std::uint32_t>(token.size()));
  term_hash_.push_back(hash);
  arena_.append(token);
  df_.push_back(0);
  postings_.emplace_back();
  return t;
}

void Bm25::set_df(std::uint32_t term, std::uint32_t df) {
  const std::uint32_t old = df_[term];
  if (old > 0) --df_count_[old];
  if (df > 0) {
    if (df >= df_count_.size()) df_count_.resize(df + 1, 0);
    ++df_count_[df];
  }
  df_[term] = df;
  mean_valid_ = false;
}

Bm25::DocId Bm25::add(std::string_view text) {
  const auto id = static_cast<DocId>(alive_.size());
  to_lower(text, lowered_);
  // Distinct terms in order of first occurrence, with their counts.
  doc_tokens_.clear();
  std::uint32_t tokens = 0;
  const std::size_t first = doc_terms_.size();
  for_each_token(lowered_, [&](std::string_view token) {
    ++tokens;
    const std::uint32_t t = intern(token, hash_token(token));
    auto& list = postings_[t];
    if (!list.empty() && list.back().doc == id) {
      ++list.back().tf;
      return;
    }
    list.push_back({id, 1});
    doc_terms_.push_back(t);
  });
  for (std::size_t k = first; k < doc_terms_.size(); ++k) set_df(doc_terms_[k], df_[doc_terms_[k]] + 1);
  doc_terms_begin_.push_back(static_cast<std::uint32_t>(doc_terms_.size()));
  alive_.push_back(1);
  doc_len_.push_back(tokens);
  ++live_docs_;
  live_tokens_ += tokens;
  mean_valid_ = false;
  return id;
}

void Bm25::remove(DocId id) {
  if (!contains(id)) return;
  for (std::uint32_t k = doc_terms_begin_[id]; k < doc_terms_begin_[id + 1]; ++k) {
    set_df(doc_terms_[k], df_[doc_terms_[k]] - 1);
  }
  alive_[id] = 0;
  --live_docs_;
  live_tokens_ -= doc_len_[id];
  mean_valid_ = false;
}

void Bm25::compact() {
  const std::size_t ids = alive_.size();
  if (live_docs_ == ids) return;
  std::vector<DocId> renumbered(ids, 0);
  DocId next = 0;
  for (std::size_t id = 0; id < ids; ++id) renumbered[id] = alive_[id] ? next++ : 0;
  for (auto& list : postings_) {
    std::size_t out = 0;
    for (const Posting& p : list) {
      if (alive_[p.doc]) list[out++] = {renumbered[p.doc], p.tf};
    }
    list.resize(out);
    if (list.capacity() > 2 * out + 4) list.shrink_to_fit();
  }
  std::vector<std::uint32_t> terms_begin{0}, terms, lens;
  terms.reserve(doc_terms_.size());
  for (std::size_t id = 0; id < ids; ++id) {
    if (!alive_[id]) continue;
    terms.insert(terms.end(), doc_terms_.begin() + doc_terms_begin_[id], doc_terms_.begin() + doc_terms_begin_[id + 1]);
    terms_begin.push_back(static_cast<std::uint32_t>(terms.size()));
    lens.push_back(doc_len_[id]);
  }
  doc_terms_.swap(terms);
  doc_terms_begin_.swap(terms_begin);
  doc_len_.swap(lens);
  alive_.assign(live_docs_, 1);
}

double Bm25::avgdl() const {
  return live_docs_ == 0 ? 0.0 : static_cast<double>(live_tokens_) / static_cast<double>(live_docs_);
}

// The mean over every token held by a live document. Terms with the same document frequency
// share one value, so the sum runs over frequencies, in increasing order: the same documents
// give the same sum whatever order they came in.
double Bm25::mean_idf() const {
  if (mean_valid_) return mean_idf_;
  const double n_docs = static_cast<double>(live_docs_);
  double sum = 0;
  std::uint64_t terms = 0;
  for (std::size_t n = 1; n < df_count_.size(); ++n) {
    if (df_count_[n] == 0) continue;
    const double nd = static_cast<double>(n);
    sum += static_cast<double>(df_count_[n]) * (std::log(n_docs - nd + 0.5) - std::log(nd + 0.5));
    terms += df_count_[n];
  }
  mean_idf_ = terms == 0 ? 0.0 : sum / static_cast<double>(terms);
  mean_valid_ = true;
  return mean_idf_;
}

double Bm25::term_idf(std::uint32_t df, double mean) const {
  const double nd = static_cast<double>(df);
  const double idf = std::log(static_cast<double>(live_docs_) - nd + 0.5) - std::log(nd + 0.5);
  return idf < 0 ? BM25_EPSILON * mean : idf;
}

double Bm25::idf(std::string_view token) const {
  const std::uint32_t t = find(token, hash_token(token));
  if (t == UINT32_MAX || df_[t] == 0) return 0.0;
  return term_idf(df_[t], mean_idf());
}

void Bm25::accumulate(std::string_view query, std::vector<double>& scores, std::vector<DocId>* touched) const {
  if (live_docs_ == 0) return;
  const std::string lowered = to_lower(query);
  const double avg = avgdl();
  const double mean = mean_idf();
  for_each_token(lowered, [&](std::string_view token) {
    const std::uint32_t t = find(token, hash_token(token));
    if (t == UINT32_MAX || df_[t] == 0) return;
    const double idf = term_idf(df_[t], mean);
    for (const Posting& p : postings_[t]) {
      if (!alive_[p.doc]) continue;
      const double tf = p.tf;
      const double dl = doc_len_[p.doc];
      const double term = idf * (tf * (BM25_K1 + 1) / (tf + BM25_K1 * (1 - BM25_B + BM25_B * dl / avg)));
      double& s = scores[p.doc];
      if (touched && s == 0.0) touched->push_back(p.doc);  // may note a document twice
      s += term;
    }
  });
}

std::vector<double> Bm25::get_scores(std::string_view query) const {
  std::vector<double> scores(alive_.size(), 0.0);
  accumulate(query, scores, nullptr);
  return scores;
}

Bm25::Ranking Bm25::rank(std::string_view query) const {
  Ranking r;
  std::vector<double> scores(alive_.size(), 0.0);
  std::vector<DocId> touched;
  accumulate(query, scores, &touched);
  for (const DocId id : touched) {
    double& s = scores[id];
    if (s > 0) r.heap_.emplace_back(s, id);
    s = 0;  // a document noted twice enters once
  }
  std::make_heap(r.heap_.begin(), r.heap_.end(), RanksAfter{});
  return r;
}

bool Bm25::Ranking::next(DocId& id, double& score) {
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), RanksAfter{});
  score = heap_.back().first;
  id = heap_.back().second;
  heap_.pop_back();
  return true;
}

}  // namespace tavio::rag
