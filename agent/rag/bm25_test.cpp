// BM25 scores against values worked out by hand, the tokenisation they rest on, and a model
// changed document by document that must score exactly like one built afresh.
#include "rag/bm25.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavio::rag {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
  const char* name;
  std::string text;
  Tokens tokens;
};

class Tokenize : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, LowerCasesAndSplitsAtWhiteSpace) { EXPECT_EQ(tokenize(GetParam().text), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(
        TokenCase{"punctuation_stays", "Foo() foo  BAR,\tbaz\n", {"foo()", "foo", "bar,", "baz"}},
        TokenCase{"empty", " \n\t ", {}},
        // Full case mapping, as a German or Portuguese comment needs it.
        TokenCase{"german", "STRAẞE Größe", {"straße", "größe"}},
        TokenCase{"portuguese", "AÇÃO Não", {"ação", "não"}},
        TokenCase{"final_sigma", "ΟΔΟΣ ΟΔΟΣ.", {"οδος", "οδος."}},
        TokenCase{"dotted_capital_i", "İ", {"i\xCC\x87"}},
        // Unicode white space splits (no-break space, ideographic space, line separator);
        // a zero-width space is not white space.
        TokenCase{"unicode_spaces", "a\u00A0b\u3000c\u2028d e\u200Bf", {"a", "b", "c", "d", "e\u200Bf"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Four documents, twelve tokens, avgdl 3. Document frequencies: the 3, cat 2, sat 2, and
// dog, down, birds, fly 1 each. idf: the ln(1.5/3.5) < 0, cat and sat ln(2.5/2.5) = 0, the
// rare ones ln(3.5/1.5) = 0.847298; mean over the seven tokens 3 * 0.847298 / 7 = 0.363128,
// so "the" counts 0.25 * 0.363128 = 0.090782.
class Bm25Scores : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* doc : {"the cat sat", "the dog sat down", "The CAT cat", "birds fly"}) bm25_.add(doc);
  }
  Bm25 bm25_;
  const double rare_ = std::log(3.5) - std::log(1.5);
  const double the_ = 0.25 * 3 * rare_ / 7;
};

TEST_F(Bm25Scores, IdfWithNegativeValuesReplaced) {
  EXPECT_DOUBLE_EQ(bm25_.avgdl(), 3.0);
  EXPECT_NEAR(bm25_.idf("dog"), 0.8472978603872037, 1e-15);
  EXPECT_EQ(bm25_.idf("cat"), 0.0);
  EXPECT_NEAR(bm25_.idf("the"), 0.09078191361291468, 1e-15);
  EXPECT_EQ(bm25_.idf("zebra"), 0.0);
}

TEST_F(Bm25Scores, TermScoresByHand) {
  // dog in document 1: tf 1, dl 4: idf * 2.5 / (1 + 1.5 * (0.25 + 0.75 * 4 / 3)) = idf * 2.5 / 2.875.
  const double dog = rare_ * 2.5 / 2.875;
  EXPECT_NEAR(dog, 0.7367807481627857, 1e-15);
  const std::vector<double> expected_dog = {0, dog, 0, 0};
  const std::vector<double> got = bm25_.get_scores("dog");
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], expected_dog[i], 1e-12) << i;

  // "the" with dl 3 gives exactly its idf (the length factor is 1); cat adds 0 everywhere.
  const std::vector<double> the_cat = bm25_.get_scores("THE cat");
  EXPECT_NEAR(the_cat[0], the_, 1e-12);
  EXPECT_NEAR(the_cat[1], the_ * 2.5 / 2.875, 1e-12);
  EXPECT_NEAR(the_cat[2], the_, 1e-12);
  EXPECT_EQ(the_cat[3], 0.0);

  // A repeated query token counts again; an unknown one adds nothing.
  const std::vector<double> twice = bm25_.get_scores("dog zebra dog");
  EXPECT_NEAR(twice[1], 2 * dog, 1e-12);
}

TEST_F(Bm25Scores, RankingIsBestFirstWithTiesInIdOrderAndOnlyPositive) {
  Bm25::Ranking r = bm25_.rank("the dog");
  std::vector<Bm25::DocId> order;
  Bm25::DocId id;
  double score;
  while (r.next(id, score)) order.push_back(id);
  // Document 1 (dog and the), then 0 and 2 tied on "the", in id order; 3 scores 0.
  EXPECT_EQ(order, (std::vector<Bm25::DocId>{1, 0, 2}));
  Bm25::Ranking none = bm25_.rank("cat sat");  // idf 0: nothing scores above 0
  EXPECT_FALSE(none.next(id, score));
}

// With one or two documents every idf is 0 or below, so nothing ever scores above 0.
TEST(Bm25, TinyCorporaRankNothing) {
  for (const auto& docs : std::vector<std::vector<std::string>>{{"alpha beta"}, {"alpha beta", "gamma alpha"}}) {
    Bm25 bm25;
    for (const auto& d : docs) bm25.add(d);
    for (const char* q : {"alpha", "beta", "gamma", "alpha beta gamma"}) {
      Bm25::Ranking r = bm25.rank(q);
      EXPECT_EQ(r.remaining(), 0u) << docs.size() << " documents, query " << q;
    }
  }
}

// Removing and adding documents one by one scores exactly (bit for bit) like a model built
// from the remaining documents in the same order, before and after compaction.
TEST(Bm25, ChangedModelScoresLikeAFreshOne) {
  const std::vector<std::string> texts = {
      "alpha beta gamma", "beta beta delta", "gamma epsilon alpha alpha", "zeta eta theta beta",
      "alpha", "delta delta delta gamma", "iota kappa", "beta gamma delta epsilon zeta"};
  Bm25 changed;
  std::vector<std::pair<Bm25::DocId, std::string>> live;
  for (const auto& t : texts) live.emplace_back(changed.add(t), t);
  // Remove two, add three (one a text seen before), remove one of the new.
  for (const Bm25::DocId gone : {1u, 4u}) {
    changed.remove(gone);
    std::erase_if(live, [&](const auto& e) { return e.first == gone; });
  }
  for (const std::string t : {"alpha omega", "beta beta delta", "new words only"}) live.emplace_back(changed.add(t), t);
  changed.remove(live.back().first);
  live.pop_back();

  const auto compare = [&](const char* when) {
    Bm25 fresh;
    for (const auto& e : live) fresh.add(e.second);
    ASSERT_EQ(fresh.size(), changed.size()) << when;
    EXPECT_EQ(fresh.avgdl(), changed.avgdl()) << when;
    for (const char* q : {"alpha", "beta delta", "gamma gamma zeta", "omega", "words", "kappa alpha beta"}) {
      const std::vector<double> a = changed.get_scores(q), b = fresh.get_scores(q);
      std::vector<double> a_live;
      for (const auto& e : live) a_live.push_back(a[e.first]);
      EXPECT_EQ(a_live, b) << when << ", query " << q;
      for (std::size_t id = 0; id < a.size(); ++id) {
        if (!changed.contains(static_cast<Bm25::DocId>(id))) {
          EXPECT_EQ(a[id], 0.0) << when << ", removed id " << id;
        }
      }
    }
  };
  compare("before compaction");
  changed.compact();
  Bm25::DocId next = 0;
  for (auto& e : live) e.first = next++;
  EXPECT_EQ(changed.id_count(), live.size());
  compare("after compaction");
}

}  // namespace
}  // namespace tavio::rag
