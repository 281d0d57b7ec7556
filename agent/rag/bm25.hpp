#pragma once
// Okapi BM25 ranking over a changing list of documents.
//
// A document is tokenised by lower-casing it (full Unicode case mapping) and splitting it at
// runs of Unicode white space; punctuation stays inside tokens, so "foo()" and "foo" differ.
// With N documents, n of them holding a token, its inverse document frequency is
// ln(N - n + 0.5) - ln(n + 0.5); a token whose value is negative gets EPSILON times the mean
// of all tokens' values instead (the mean taken before that replacement). A token scores in a
// document idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl)), tf being its count there,
// dl the document's token count and avgdl the mean over all documents. Every token of a query
// adds its score, a repeated token again, an unknown token nothing.
//
// Documents can be added and removed one by one at a cost proportional to their size; the
// scores are always exactly those of a model built afresh over the documents present.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavio::rag {

inline constexpr double BM25_K1 = 1.5;
inline constexpr double BM25_B = 0.75;
inline constexpr double BM25_EPSILON = 0.25;

// The tokens of `text`: lower-cased, split at runs of white space.
std::vector<std::string> tokenize(std::string_view text);

class Bm25 {
 public:
  using DocId = std::uint32_t;

  // Appends a document and returns its id. Ids count up from 0 in the order documents are
  // added; the id order is the order of equal scores.
  DocId add(std::string_view text);
  // Removes a live document. Its id is not reused until compact().
  void remove(DocId id);
  bool contains(DocId id) const { return id < alive_.size() && alive_[id]; }

  // Live documents.
  std::size_t size() const { return live_docs_; }
  // Ids handed out since the last compact(), removed ones included.
  std::size_t id_count() const { return alive_.size(); }
  // Renumbers the live documents 0..size()-1, keeping their order, and frees what removed
  // documents left behind.
  void compact();

  double avgdl() const;
  // The inverse document frequency of a token as tokenize() gives it; 0 for an unknown token.
  double idf(std::string_view token) const;

  // The score of every id against `query` (removed ids score 0), as the formula gives it.
  std::vector<double> get_scores(std::string_view query) const;

  // Live documents that score above 0, best first; equal scores in id order. Ordering is lazy:
  // taking the first few of many candidates costs little more than scoring them.
  class Ranking {
   public:
    bool next(DocId& id, double& score);
    std::size_t remaining() const { return heap_.size(); }

   private:
    friend class Bm25;
    std::vector<std::pair<double, DocId>> heap_;
  };
  Ranking rank(std::string_view query) const;

 private:
  struct Posting {
    DocId doc;
    std::uint32_t tf;
  };

  std::uint32_t intern(std::string_view token, std::uint64_t hash);
  std::uint32_t find(std::string_view token, std::uint64_t hash) const;
  void grow_table();
  void set_df(std::uint32_t term, std::uint32_t df);
  double mean_idf() const;
  double term_idf(std::uint32_t df, double mean) const;
  // Adds every term score of `query` to `scores`, noting each document touched the first time.
  void accumulate(std::string_view query, std::vector<double>& scores, std::vector<DocId>* touched) const;

  // Vocabulary: open addressing over term ids; the texts live in one arena. A slot holds the
  // high half of its term's hash, so a probe that misses touches nothing else; a term's
  // fields sit together, so a hit costs the slot, the term and its text.
  struct Slot {
    std::uint32_t tag = 0;   // hash >> 32
    std::uint32_t term = 0;  // term id + 1, 0 = empty
  };
  struct Term {
    std::uint32_t begin;  // into arena_
    std::uint32_t len;
    std::uint32_t seen_in;  // id + 1 of the document add() last counted it in
    std::uint32_t tf;       // its count there
  };
  std::vector<Slot> table_;
  std::string arena_;
  std::vector<Term> terms_;
  std::vector<std::uint64_t> term_hash_;  // for growing the table only
  std::vector<std::uint32_t> df_;
  std::vector<std::vector<Posting>> postings_;  // per term, in id order; may hold removed ids

  // Documents by id.
  std::vector<std::uint8_t> alive_;
  std::vector<std::uint32_t> doc_len_;
  std::vector<std::uint32_t> doc_terms_begin_{0};  // into doc_terms_, one past the last id too
  std::vector<std::uint32_t> doc_terms_;           // each document's distinct terms

  std::size_t live_docs_ = 0;
  std::uint64_t live_tokens_ = 0;
  std::vector<std::uint32_t> df_count_;  // df_count_[n]: terms held by exactly n live documents
  mutable double mean_idf_ = 0;          // cached, see mean_idf()
  mutable bool mean_valid_ = false;

  // Scratch of add(), kept to avoid reallocating per document.
  std::string lowered_;
  struct Token {
    std::uint32_t begin, len;  // into lowered_
    std::uint64_t hash;
  };
  std::vector<Token> doc_tokens_;
};

}  // namespace tavio::rag
