// The hybrid retrieval: task detection, piece classification and the reranker's score, the
// mode choice and budget, the files the agent feeds (confined to the project), and the context
// a turn gets in each mode.
#include "rag/hybrid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_project.hpp"

namespace tavio::rag {
namespace {

using testing::LogCapture;
using testing::TempProject;

TEST(TaskContext, DetectTask) {
  struct Case {
    std::string prompt, type;
  };
  const std::vector<Case> cases = {
      {"api model", "controller"},                    // one vote each: the earlier type wins
      {"Fix the MODEL's Column relation", "entity"},  // lower-cased first; three votes
      {"the capital city", "controller"},             // "api" counts inside a word
      {"inside the envelope", "config"},              // and "env" inside "envelope"
      {"alter the schema in a migration", "migration"},  // schema votes for entity and migration
      {"write a pytest fixture with a mock", "test"},
      {"hello there", "generic"},
      {"", "generic"},
      {"CREATE TABLE users", "entity"},               // table and create table: a tie, entity first
      {"create table in a migration", "migration"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskContext::detect_task(c.prompt), c.type) << c.prompt;
}

TEST(TaskContext, RelatedTypes) {
  using Types = std::vector<std::string>;
  EXPECT_EQ(TaskContext::get_related_types("controller"), (Types{"entity", "service", "repository"}));
  EXPECT_EQ(TaskContext::get_related_types("service"), (Types{"entity", "repository", "exception"}));
  EXPECT_EQ(TaskContext::get_related_types("test"), (Types{"service", "entity", "controller"}));
  EXPECT_EQ(TaskContext::get_related_types("middleware"), (Types{"service", "exception"}));
  EXPECT_TRUE(TaskContext::get_related_types("config").empty());
  EXPECT_TRUE(TaskContext::get_related_types("generic").empty());
}

TEST(TaskContext, ClassifyChunk) {
  struct Case {
    std::string path, content, type;
  };
  const std::vector<Case> cases = {
      {"src/Controller/UserController.php", "class UserController", "controller"},
      {"src/Entity/User.php", "interface X", "entity"},           // path rules come first
      {"src/Service/Mailer.php", "", "service"},
      {"service/Mailer.php", "class Mailer {}", "generic"},       // no leading "/" at the top
      {"app/Repository/UserRepository.php", "", "repository"},
      {"app/template/base.html", "", "template"},
      {"views/page.html.twig", "", "template"},
      {"tests/UserTest.php", "", "test"},
      {"src/Middleware/Auth.php", "", "middleware"},
      {"src/Contract.php", "interface Contract {}", "interface"},
      {"src/Contract.php", "INTERFACE\nContract", "interface"},  // content lower-cased; a line feed counts
      {"src/Contract.php", "interface\tContract", "generic"},    // a tab does not
      {"src/Contract.php", "interfaces", "generic"},
      {"src/NotFoundException.php", "class NotFoundException", "exception"},
      {"src/ExceptionInterface.php", "interface ExceptionInterface", "interface"},  // interface before exception
      {"README.md", "text", "generic"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskContext::classify_chunk({c.path, c.content, 1}), c.type) << c.path;
}

// Each candidate's score is worked out from its parts:
// 0.35 * min(bm25 / 20, 1) + 0.2 * overlap + 0.2 * type boost + 0.1 * min(chars / 500, 1) + 0.15 * definition boost.
TEST(SimpleReranker, ScoresFromTheirParts) {
  const std::string mailer = "class Mailer\nsend mail";  // 22 characters; tokens class, mailer, send, mail
  const std::string user = "User entity with a name";  // 23 characters
  const std::string contract = "interface Sender {}";  // 19 characters
  const std::string other = "unrelated text";          // 14 characters
  const std::vector<ScoredChunk> candidates = {
      {{"lib/Other.php", other, 1}, 50.0},
      {{"src/Entity/User.php", user, 1}, 10.0},
      {{"src/Service/Mailer.php", mailer, 3}, 40.0},
      {{"src/Sender.php", contract, 1}, 4.0},
  };
  // Query tokens: mailer, send, now (3). Task "service": Mailer.php is a service piece,
  // User.php an entity (related), Sender.php an interface, Other.php generic.
  const auto ranked = SimpleReranker::rerank("Mailer send now", candidates, "service", 8);
  ASSERT_EQ(ranked.size(), 4u);
  const double mailer_score = 0.35 * 1 + 0.2 * (2.0 / 3) + 0.2 * 0.3 + 0.1 * (22.0 / 500) + 0.15 * 0.25;
  const double user_score = 0.35 * 0.5 + 0 + 0.2 * 0.2 + 0.1 * (23.0 / 500) + 0;
  const double other_score = 0.35 * 1 + 0 + 0 + 0.1 * (14.0 / 500) + 0;
  // "send" (four characters) right after "interface " in "interface sender".
  const double contract_score = 0.35 * 0.2 + 0 + 0.2 * 0.15 + 0.1 * (19.0 / 500) + 0.15 * 0.25;
  const std::vector<std::pair<std::string, double>> expected = {{"src/Service/Mailer.php", mailer_score},
                                                                {"lib/Other.php", other_score},
                                                                {"src/Entity/User.php", user_score},
                                                                {"src/Sender.php", contract_score}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ranked[i].chunk.path, expected[i].first) << i;
    EXPECT_NEAR(ranked[i].score, expected[i].second, 1e-12) << i;
  }
  EXPECT_EQ(ranked[0].chunk, candidates[2].chunk);  // the piece itself comes back unchanged

  // top_k keeps the best; the default task "generic" gives generic pieces the full boost.
  const auto top1 = SimpleReranker::rerank("Mailer send now", candidates, "service", 1);
  ASSERT_EQ(top1.size(), 1u);
  EXPECT_EQ(top1[0].chunk.path, "src/Service/Mailer.php");
  const auto generic = SimpleReranker::rerank("unrelated", {candidates[0]});
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_NEAR(generic[0].score, 0.35 + 0.2 * 1 + 0.2 * 0.3 + 0.1 * (14.0 / 500), 1e-12);
}

TEST(SimpleReranker, DefinitionBoostTiesAndLimits) {
  struct Case {
    const char* name;
    std::string query, content;
    double overlap, type_boost;
    bool boosted;
  };
  // Task "none" has no related types; only an interface piece gets a type boost.
  const std::vector<Case> cases = {
      {"class", "mailer", "final class Mailer extends Base", 1, 0, true},
      {"function", "render", "public function render()", 0, 0, true},  // "render()" is another token
      {"interface", "sender", "interface Sender", 1, 0.15, true},
      {"three characters or fewer never", "get api", "function get() {}\nclass api", 0.5, 0, false},
      {"not right after the keyword", "mailer", "class  Mailer", 1, 0, false},
      {"a longer name still begins with the token", "mail", "class Mailer", 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto r = SimpleReranker::rerank(c.query, {{{"x/a.txt", c.content, 1}, 0.0}}, "none");
    ASSERT_EQ(r.size(), 1u);
    const double size = static_cast<double>(cp_count(c.content)) / 500;
    EXPECT_NEAR(r[0].score, 0.2 * c.overlap + 0.2 * c.type_boost + 0.1 * size + (c.boosted ? 0.15 * 0.25 : 0.0), 1e-12)
        << c.name;
  }

  // Equal scores keep the order the candidates came in; a piece without tokens overlaps nothing.
  const std::vector<ScoredChunk> same = {{{"b.txt", "alpha", 1}, 3.0}, {{"a.txt", "alpha", 1}, 3.0},
                                         {{"c.txt", "alpha", 1}, 3.0}};
  const auto tied = SimpleReranker::rerank("alpha", same);
  ASSERT_EQ(tied.size(), 3u);
  EXPECT_EQ(tied[0].chunk.path, "b.txt");
  EXPECT_EQ(tied[1].chunk.path, "a.txt");
  EXPECT_EQ(tied[2].chunk.path, "c.txt");
  EXPECT_TRUE(SimpleReranker::rerank("alpha", {}).empty());
}

TEST(HybridMode, ChooseMode) {
  struct Case {
    std::size_t chars, files, chunks;
    RagMode mode;
  };
  const std::vector<Case> cases = {
      {50000, 40, 120, RagMode::Stuffing},  // 40 files, 50,000 characters
      {50000, 51, 120, RagMode::Bm25},      // the same characters in 51 files
      {50000, 51, 200, RagMode::Bm25Reranker},
      {60000, 50, 500, RagMode::Stuffing},  // both limits are inclusive
      {60001, 10, 199, RagMode::Bm25},
      {60001, 10, 200, RagMode::Bm25Reranker},
      {0, 0, 0, RagMode::Stuffing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_mode(c.chars, c.files, c.chunks), c.mode) << c.chars << " " << c.files << " " << c.chunks;
  }
  EXPECT_EQ(mode_name(RagMode::Auto), "auto");
  EXPECT_EQ(mode_name(RagMode::Stuffing), "stuffing");
  EXPECT_EQ(mode_name(RagMode::Bm25), "bm25");
  EXPECT_EQ(mode_name(RagMode::Bm25Reranker), "bm25_reranker");
}

TEST(HybridMode, ContextBudget) {
  struct Case {
    long long window, chars;
  };
  // The whole part of window * 4 * 0.4.
  for (const auto& c : std::vector<Case>{{131072, 209715}, {8192, 13107}, {200000, 320000}, {1, 1}, {0, 0}}) {
    EXPECT_EQ(context_budget_chars(c.window), c.chars) << c.window;
  }
  const HybridRAG rag("/nonexistent-project");
  EXPECT_EQ(rag.context_budget(), 209715);
  EXPECT_EQ(rag.mode(), RagMode::Auto);
  EXPECT_EQ(rag.stats().context_budget_chars, 209715);
}

// Files the agent feeds are confined to the project root by the tools' rule.
TEST(FeedGenerated, Confinement) {
  TempProject outside{{"secret.md", "secret"}};
  TempProject p{{"a.md", "alpha"}};
  ASSERT_EQ(::symlink(outside.root().c_str(), p.path("out").c_str()), 0);
  HybridRAG rag(p.root());
  rag.build_index();
  struct Case {
    std::string path;
    std::string refused_as;  // resolved path named by the refusal; empty when accepted
    std::string stored_as;   // relative path the text is recorded and written under
  };
  const std::string parent = std::filesystem::path(p.root()).parent_path().string();
  const std::vector<Case> cases = {
      {"../x.md", parent + "/x.md", ""},
      {outside.path("new.md"), outside.path("new.md"), ""},           // absolute, outside
      {"out/new.md", outside.path("new.md"), ""},                     // a link leading out
      {p.root() + "2/y.md", p.root() + "2/y.md", ""},                 // a sibling that merely begins with the root's name
      {"sub/dir/new.md", "", "sub/dir/new.md"},                       // missing folders are made
      {"sub/../b.md", "", "b.md"},
      {p.path("c.md"), "", "c.md"},                                   // absolute, inside
  };
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    const std::string error = rag.feed_generated(c.path, "fed text " + c.path);
    if (!c.refused_as.empty()) {
      EXPECT_EQ(error, "Path " + c.refused_as + " is outside project root " + p.root()) << c.path;
      EXPECT_FALSE(std::filesystem::exists(c.refused_as)) << c.path;
    } else {
      EXPECT_EQ(error, "") << c.path;
      ++recorded;
      EXPECT_EQ(p.read(c.stored_as), "fed text " + c.path) << c.path;
      const auto chunks = rag.project_rag()->chunks();
      EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const IndexChunk& k) { return k.path == c.stored_as; }))
          << c.path << " is indexed under its relative path";
    }
    EXPECT_EQ(rag.stats().generated_files, recorded) << c.path;
  }
  EXPECT_FALSE(outside.exists("new.md"));
  EXPECT_EQ(rag.feed_generated(std::string("a\0b.md", 6), "x").empty(), false);
}

TEST(FeedGenerated, FailedWriteIsReported) {
  TempProject p{{"a.md", "alpha"}, {"b.md", "beta"}};
  HybridRAG rag(p.root());
  rag.build_index();
  // A parent that is a file: no folder can be made there, whoever runs the test.
  const std::string error = rag.feed_generated("a.md/new.md", "new");
  EXPECT_NE(error, "");
  EXPECT_EQ(p.read("a.md"), "alpha");
  const auto chunks = rag.project_rag()->chunks();
  EXPECT_TRUE(std::none_of(chunks.begin(), chunks.end(), [](const IndexChunk& c) { return c.path == "a.md/new.md"; }));
}

// A project whose one file is cut into three pieces, and two one-piece files. A folder's files
// are walked before its folders, so the index order is long.txt, s/a.md, s/t/z.py.
class Stuffing : public ::testing::Test {
 protected:
  static std::string long_text() {
    std::string t;
    for (int i = 0; i < 50; ++i) t += "line " + std::to_string(1000 + i) + " of the long text\n";  // 1,350 chars
    return t;
  }
  void SetUp() override {
    LogCapture log;
    result_ = rag_.build_index();
    log_ = log.text();
    const auto chunks = rag_.project_rag()->chunks();
    ASSERT_EQ(chunks.size(), 5u);
    ASSERT_EQ(chunks[0].path, "long.txt");
    l_ = "// === long.txt ===\n" + chunks[0].content + "\n";
  }
  TempProject p_{{"long.txt", long_text()},
                 {"s/a.md", "alpha text, longer than the one piece of the python file"},
                 {"s/t/z.py", "def z():\n    return 'zeta'\n"}};
  HybridRAG rag_{p_.root()};
  HybridBuildResult result_;
  std::string log_;
  std::string l_;
  const std::string a_ = "// === s/a.md ===\nalpha text, longer than the one piece of the python file\n";
  const std::string z_ = "// === s/t/z.py ===\ndef z():\n    return 'zeta'\n";
};

TEST_F(Stuffing, BuildResultAndStats) {
  const auto chunks = rag_.project_rag()->chunks();
  ASSERT_EQ(std::count_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.path == "long.txt"; }), 3);
  std::size_t chars = 0;
  for (const auto& c : chunks) chars += cp_count(c.content);
  EXPECT_EQ(result_.mode, RagMode::Stuffing);
  EXPECT_EQ(result_.files, 3u);
  EXPECT_EQ(result_.chunks, 5u);
  EXPECT_EQ(result_.total_chars, chars);
  EXPECT_EQ(result_.context_budget, 209715);
  EXPECT_NE(log_.find("HybridRAG: mode=stuffing, files=3, chunks=5, chars=" + std::to_string(chars)), std::string::npos)
      << log_;
  const HybridStats s = rag_.stats();
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.chunks, 5u);
  EXPECT_TRUE(s.indexed);
  EXPECT_EQ(s.mode, RagMode::Stuffing);
  EXPECT_EQ(s.generated_files, 0u);

  // A second object takes the cache the first one wrote.
  HybridRAG again(p_.root());
  LogCapture log;
  EXPECT_EQ(again.build_index().mode, RagMode::Stuffing);
  EXPECT_NE(log.text().find("RAG: loaded cache, 5 chunks"), std::string::npos) << log.text();
}

TEST_F(Stuffing, FirstPieceOfEachFileWithinTheLimit) {
  const std::string all = l_ + "\n" + a_ + "\n" + z_;
  const auto size = static_cast<long long>(cp_count(l_) + cp_count(a_) + cp_count(z_));
  // The prompt plays no part in stuffing.
  EXPECT_EQ(rag_.query("anything at all"), "[Project context (stuffing)]\n" + all);
  EXPECT_EQ(rag_.query("x", size), "[Project context (stuffing)]\n" + all);  // the joins are not counted
  EXPECT_EQ(rag_.query("x", size - 1), "[Project context (stuffing)]\n" + l_ + "\n" + a_);
  // The first entry that does not fit ends the walk, even though a later one would.
  ASSERT_GT(a_.size(), z_.size());
  EXPECT_EQ(rag_.query("x", static_cast<long long>(cp_count(l_) + cp_count(z_))), "[Project context (stuffing)]\n" + l_);
  EXPECT_EQ(rag_.query("x", static_cast<long long>(cp_count(l_)) - 1), "");
}

// Generated files come first, in path order, within a quarter of the limit; the project part
// gets the rest. Fed files are indexed too, after the project's own.
TEST_F(Stuffing, GeneratedFilesFirst) {
  LogCapture log;
  ASSERT_EQ(rag_.feed_generated("gen/b.md", "second file"), "");
  ASSERT_EQ(rag_.feed_generated("gen/a.md", "first file"), "");
  ASSERT_EQ(rag_.feed_generated("gen/a.md", "first file, again"), "");  // replaces the earlier text
  EXPECT_NE(log.text().find("HybridRAG: fed gen/a.md (17 chars)"), std::string::npos) << log.text();
  EXPECT_EQ(rag_.stats().generated_files, 2u);
  EXPECT_EQ(rag_.mode(), RagMode::Stuffing);  // feeding never changes the mode
  const std::string ga = "// === gen/a.md ===\nfirst file, again\n", gb = "// === gen/b.md ===\nsecond file\n";

  EXPECT_EQ(rag_.query("alpha"), "[Generated files]\n" + ga + "\n" + gb + "\n\n[Project context (stuffing)]\n" + l_ +
                                     "\n" + a_ + "\n" + z_ + "\n" + gb + "\n" + ga);

  // A quarter of the limit holds only the first fed file; the rest is too small for the first
  // stuffed piece, so only the generated part is left, under its own heading.
  const long long limit = static_cast<long long>(ga.size() + gb.size()) * 4 - 4;
  ASSERT_LT(limit - static_cast<long long>(ga.size()), static_cast<long long>(l_.size()));
  EXPECT_EQ(rag_.query("alpha", limit), "[Generated files]\n" + ga);
  EXPECT_EQ(rag_.query("alpha", 3), "");  // a quarter of 3 is 0; the project part does not fit either
}

TEST(HybridQuery, DefaultBudgetSplit) {
  // With the default window the generated part may hold 209,715 / 4 = 52,428 characters.
  TempProject p{{"a.md", "alpha"}};
  HybridRAG rag(p.root());
  rag.build_index();
  const std::string head = "// === g.txt ===\n";  // 17 characters, and a "\n" after the text
  ASSERT_EQ(rag.feed_generated("g.txt", std::string(52428 - head.size() - 1, 'x')), "");
  EXPECT_EQ(rag.query("alpha").rfind("[Generated files]\n" + head, 0), 0u);
  ASSERT_EQ(rag.feed_generated("g.txt", std::string(52428 - head.size(), 'x')), "");
  EXPECT_EQ(rag.query("alpha").rfind("[Project context (stuffing)]\n", 0), 0u);
  // Never built: no mode, so only the generated part or nothing.
  HybridRAG fresh(p.root());
  EXPECT_EQ(fresh.query("alpha"), "");
}

// Sixty small files: too many to stuff, too few pieces to rerank; the answer is the plain
// index's. Two hundred and ten: reranked, with the scores shown.
std::vector<std::pair<std::string, std::string>> many_files(int n) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < n; ++i) {
    std::string text = "note " + std::to_string(i) + " about nothing in particular";
    if (i % 20 == 3) text += " mailer";
    if (i % 5 == 0) text += " service";
    if (i == 43) text = "class Mailer\n    send the mail with the mailer";
    files.emplace_back((i == 43 ? "src/Service/Mailer" : "notes/n" + std::to_string(i)) + std::string(i == 43 ? ".php" : ".md"), text);
  }
  return files;
}

TEST(HybridQuery, Bm25Mode) {
  TempProject p(many_files(60));
  HybridRAG rag(p.root());
  ASSERT_EQ(rag.build_index().mode, RagMode::Bm25);
  const std::string plain = rag.project_rag()->query("mailer", 500);
  ASSERT_NE(plain, "");
  EXPECT_EQ(rag.query("mailer", 500), "[Project context (bm25)]\n" + plain);
  EXPECT_EQ(rag.query("nothing-matches-this"), "");
}

TEST(HybridQuery, RerankedMode) {
  TempProject p(many_files(210));
  HybridRAG rag(p.root());
  ASSERT_EQ(rag.build_index().mode, RagMode::Bm25Reranker);
  LogCapture log;
  const std::string text = rag.query("fix the mailer service");
  const auto candidates = rag.project_rag()->top("fix the mailer service", BM25_TOP_K);
  ASSERT_EQ(candidates.size(), BM25_TOP_K);
  EXPECT_NE(log.text().find("HybridRAG: task_type=service, bm25_candidates=30"), std::string::npos) << log.text();
  const auto ranked = SimpleReranker::rerank("fix the mailer service", candidates, "service", RERANKER_TOP_K);
  ASSERT_EQ(ranked.size(), 8u);
  EXPECT_EQ(ranked[0].chunk.path, "src/Service/Mailer.php");  // a service piece defining the word
  std::string expected = "[Project context (bm25_reranker)]\n[RAG bm25_reranker: 8 chunks, 8 files, task=service]";
  for (const auto& r : ranked) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.2f", r.score);
    expected += "\n\n// [" + std::string(shown) + "] " + r.chunk.path + ":1\n" + r.chunk.content;
  }
  EXPECT_EQ(text, expected);
  // Within a limit that holds only the first rendered piece.
  const std::string first = expected.substr(expected.find("// ["), expected.find("\n\n// [", expected.find("// [")) - expected.find("// ["));
  EXPECT_EQ(rag.query("fix the mailer service", static_cast<long long>(cp_count(first))),
            "[Project context (bm25_reranker)]\n[RAG bm25_reranker: 1 chunks, 1 files, task=service]\n\n" + first);
  EXPECT_EQ(rag.query("zzz"), "");
}

}  // namespace
}  // namespace tavio::rag
