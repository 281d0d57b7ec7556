/*
 * Keeps a BM25 index that changes one document at a time. add() lower-cases and splits a text,
 * turns each token into a term id through a hash table, and appends one posting per distinct term.
 * remove() only corrects the counts and marks the id dead; its postings stay, and are skipped when
 * scoring, until compact() drops them and renumbers the rest. Queries look their tokens up in the
 * same table and sum scores over the postings. Every change to a document frequency or to the
 * number of live documents must clear mean_valid_, or later scores would use an old mean.
 */
#include "rag/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rag/text.hpp"

namespace tavio::rag {
namespace {

// Equal bytes; short tokens (most of them) are compared without a library call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::uint64_t hash_token(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  // The length goes into the seed because the tail below is padded with zero bits: "a" and "a"
  // followed by a NUL byte give the same last word.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
  }
  // The last 1..7 bytes, without a call to memcpy of a variable length.
  std::uint64_t w = 0;
  // Runs backwards so that the first byte ends up lowest: a tail of "abc" gives 0x636261.
  for (std::size_t k = n; k > i; --k) w = (w << 8) | static_cast<unsigned char>(p[k - 1]);
  h = (h ^ w) * 0x94D049BB133111EBULL;
  h ^= h >> 32;
  return h;
}

// "a ranks before b": higher score, then lower id. The heap keeps its best at the front.
struct RanksAfter {
  // True when a ranks after b, which is the "less" the heap functions need to keep the best in
  // front. With (2.0, 3) and (2.0, 1) the first ranks after, so id 1 is taken first.
  bool operator()(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) const {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  }
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // Needs a name of its own: the tokens are views into it and are copied out one by one.
  const std::string lowered = to_lower(text);
  for_each_token(lowered, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::uint32_t Bm25::find(std::string_view token, std::uint64_t hash) const {
  if (table_.empty()) return UINT32_MAX;
  // The table size is a power of two, 1024 doubled as needed, so the mask stands in for a modulo.
  const std::size_t mask = table_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  // Ends at the first empty slot. intern() keeps at least half of the slots empty, and terms are
  // never taken out, so no probe chain has a gap.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = table_[i];
    if (slot.term == 0) return UINT32_MAX;
    // Different tokens can share a tag, so a matching one only leads on to the length and byte
    // comparison.
    if (slot.tag != tag) continue;
    const Term& t = terms_[slot.term - 1];
    if (t.len == token.size() && same_bytes(arena_.data() + t.begin, token.data(), token.size())) {
      return slot.term - 1;
    }
  }
}

void Bm25::grow_table() {
  std::vector<Slot> bigger(table_.empty() ? 1024 : table_.size() * 2);
  const std::size_t mask = bigger.size() - 1;
  // The terms are known to be distinct, so each goes into the first free slot from its home
  // position without comparing any text.
  for (std::uint32_t t = 0; t < term_hash_.size(); ++t) {
    std::size_t i = term_hash_[t] & mask;
    while (bigger[i].term != 0) i = (i + 1) & mask;
    bigger[i] = {static_cast<std::uint32_t>(term_hash_[t] >> 32), t + 1};
  }
  table_.swap(bigger);
}

std::uint32_t Bm25::intern(std::string_view token, std::uint64_t hash) {
  // Grows before probing, so that the slot index found below stays valid. With 1024 slots, 512
  // terms fit; the next call doubles the table, even if its token turns out to be known.
  if ((terms_.size() + 1) * 2 > table_.size()) grow_table();
  const std::size_t mask = table_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const Slot slot = table_[i];
    if (slot.term == 0) break;
    if (slot.tag != tag) continue;
    const Term& t = terms_[slot.term - 1];
    if (t.len == token.size() && same_bytes(arena_.data() + t.begin, token.data(), token.size())) {
      return slot.term - 1;
    }
  }
  const auto t = static_cast<std::uint32_t>(terms_.size());
  // terms_, term_hash_, df_ and postings_ are all indexed by term id and have to grow together
  // here.
  table_[i] = {tag, t + 1};
  terms_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(token.size()), 0, 0});
  term_hash_.push_back(hash);
  arena_.append(token);
  df_.push_back(0);
  postings_.emplace_back();
  return t;
}

// Moves the term from one bucket of df_count_ to another: going from 1 to 2 documents lowers
// df_count_[1] and raises df_count_[2]. A frequency of 0 has no bucket, so terms without live
// documents stay out of the mean.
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

// For "a b a" this stores a length of 3 but only two postings, a with tf 2 and b with tf 1. A text
// without tokens still gets an id and counts as a live document.
Bm25::DocId Bm25::add(std::string_view text) {
  const auto id = static_cast<DocId>(alive_.size());
  to_lower(text, lowered_);
  doc_tokens_.clear();
  for_each_token(lowered_, [&](std::string_view token) {
    // Tokens are kept as offsets into lowered_, which therefore must not change until the counting
    // loop is done.
    doc_tokens_.push_back({static_cast<std::uint32_t>(token.data() - lowered_.data()),
                           static_cast<std::uint32_t>(token.size()), hash_token(token)});
  });
  // The vocabulary is far larger than the caches: each lookup waits for memory. The slots of
  // the tokens a few places ahead are fetched meanwhile, and the terms of those nearer.
  constexpr std::size_t SLOT_AHEAD = 16, TERM_AHEAD = 8;
  const std::size_t n = doc_tokens_.size();
  const auto prefetch_slot = [&](std::size_t k) {
    if (k < n && !table_.empty()) __builtin_prefetch(&table_[doc_tokens_[k].hash & (table_.size() - 1)]);
  };
  const auto prefetch_term = [&](std::size_t k) {
    if (k >= n || table_.empty()) return;
    const Slot slot = table_[doc_tokens_[k].hash & (table_.size() - 1)];
    // Looks at the home slot only, which may belong to another term; a wrong guess costs a wasted
    // fetch and does not affect the result.
    if (slot.term != 0 && slot.term <= terms_.size()) {
      const Term& t = terms_[slot.term - 1];
      __builtin_prefetch(&t);
      __builtin_prefetch(arena_.data() + t.begin);
    }
  };
  for (std::size_t k = 0; k < std::min(n, SLOT_AHEAD); ++k) prefetch_slot(k);
  // Distinct terms in order of first occurrence, counted in their Term; the postings are
  // written once per distinct term at the end.
  const std::size_t first = doc_terms_.size();
  for (std::size_t k = 0; k < n; ++k) {
    prefetch_slot(k + SLOT_AHEAD);
    prefetch_term(k + TERM_AHEAD);
    const Token& tok = doc_tokens_[k];
    const std::uint32_t t = intern(std::string_view(lowered_).substr(tok.begin, tok.len), tok.hash);
    Term& term = terms_[t];
    // Stored as id + 1, so that 0 can mean "not counted in any document" and id 0 still works.
    if (term.seen_in == id + 1) {
      ++term.tf;
      continue;
    }
    term.seen_in = id + 1;
    term.tf = 1;
    doc_terms_.push_back(t);
  }
  for (std::size_t k = first; k < doc_terms_.size(); ++k) {
    const std::uint32_t t = doc_terms_[k];
    postings_[t].push_back({id, terms_[t].tf});
    // Once per distinct term, since df counts documents, not occurrences.
    set_df(t, df_[t] + 1);
  }
  // The end of this document's terms is also the start of the next one's, which is why the list
  // begins with a 0.
  doc_terms_begin_.push_back(static_cast<std::uint32_t>(doc_terms_.size()));
  alive_.push_back(1);
  doc_len_.push_back(static_cast<std::uint32_t>(n));
  ++live_docs_;
  live_tokens_ += n;
  mean_valid_ = false;
  return id;
}

void Bm25::remove(DocId id) {
  // An unknown or already removed id is ignored; a second pass would lower the counts twice.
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
  // Live ids move down and keep their order: alive 1, 0, 1 maps to 0, 0, 1. The 0 of a dead id is
  // a filler that is not read, as each use checks alive_ first.
  for (std::size_t id = 0; id < ids; ++id) renumbered[id] = alive_[id] ? next++ : 0;
  for (auto& list : postings_) {
    std::size_t out = 0;
    for (const Posting& p : list) {
      // Filters in place: out never overtakes the read position, and the kept postings stay in id
      // order.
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
  // Has to come after the loops above, which still read alive_ by old id. Frequencies and token
  // totals need no change, since remove() has already corrected them.
  alive_.assign(live_docs_, 1);
  // Ids are handed out again from live_docs_ on: no term may claim to be counted in one.
  for (Term& t : terms_) t.seen_in = 0;
}

double Bm25::avgdl() const {
  return live_docs_ == 0 ? 0.0 : static_cast<double>(live_tokens_) / static_cast<double>(live_docs_);
}

// The mean over every token held by a live document. Terms with the same document frequency
// share one value, so the sum runs over frequencies, in increasing order: the same documents
// give the same sum whatever order they came in.
double Bm25::mean_idf() const {
  // One computation serves all queries until the next add() or remove().
  if (mean_valid_) return mean_idf_;
  const double n_docs = static_cast<double>(live_docs_);
  double sum = 0;
  std::uint64_t terms = 0;
  for (std::size_t n = 1; n < df_count_.size(); ++n) {
    if (df_count_[n] == 0) continue;
    const double nd = static_cast<double>(n);
    // Example with 3 documents, a term in all 3 and another in 1: -1.946 and 0.511, so the mean is
    // -0.718.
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
  // The replacement can be negative too, when the mean is: with a mean of -0.718 it is -0.179.
  return idf < 0 ? BM25_EPSILON * mean : idf;
}

double Bm25::idf(std::string_view token) const {
  const std::uint32_t t = find(token, hash_token(token));
  // A term outlives its last document in the vocabulary, so being found is not enough; its
  // frequency must be above 0.
  if (t == UINT32_MAX || df_[t] == 0) return 0.0;
  return term_idf(df_[t], mean_idf());
}

// `scores` must have an element for every id handed out, removed ones included, as it is indexed
// by document id.
void Bm25::accumulate(std::string_view query, std::vector<double>& scores, std::vector<DocId>* touched) const {
  if (live_docs_ == 0) return;
  const std::string lowered = to_lower(query);
  const double avg = avgdl();
  const double mean = mean_idf();
  for_each_token(lowered, [&](std::string_view token) {
    const std::uint32_t t = find(token, hash_token(token));
    // Leaves the lambda only: this token adds nothing and the next one is still scored.
    if (t == UINT32_MAX || df_[t] == 0) return;
    const double idf = term_idf(df_[t], mean);
    for (const Posting& p : postings_[t]) {
      if (!alive_[p.doc]) continue;
      const double tf = p.tf;
      const double dl = doc_len_[p.doc];
      // With tf 2 and a document of average length the factor is 2 * 2.5 / (2 + 1.5), about 1.43.
      // avg cannot be 0 here, because a live posting means that at least one token is counted.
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
    // Negative sums are possible, as common terms can have a negative idf, and such documents are
    // left out.
    if (s > 0) r.heap_.emplace_back(s, id);
    s = 0;  // a document noted twice enters once
  }
  // Building the heap takes linear time; the sorting cost is paid per call of next(). The ranking
  // holds its own copies of scores and ids, but compact() may give those ids to other documents.
  std::make_heap(r.heap_.begin(), r.heap_.end(), RanksAfter{});
  return r;
}

bool Bm25::Ranking::next(DocId& id, double& score) {
  if (heap_.empty()) return false;
  // Moves the best entry to the back, where it is read and dropped. On an empty heap the function
  // has already returned with id and score untouched.
  std::pop_heap(heap_.begin(), heap_.end(), RanksAfter{});
  score = heap_.back().first;
  id = heap_.back().second;
  heap_.pop_back();
  return true;
}

}  // namespace tavio::rag
