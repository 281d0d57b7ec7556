// The project index: the walk, the query text and its budget, the cache file, updates that
// must score like a rebuild, and builds that stop when asked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "common/cancel.hpp"
#include "common/utf8.hpp"
#include "rag/rag.hpp"
#include "testing/temp_project.hpp"

namespace tavio::rag {
namespace {

using testing::TempProject;
using Paths = std::set<std::string>;

// `prefix` followed by the number (a literal + std::to_string trips a false warning of GCC 12).
std::string numbered(const char* prefix, int i) {
  char out[64];
  std::snprintf(out, sizeof out, "%s%d", prefix, i);
  return out;
}

Paths chunk_paths(const ProjectRAG& rag) {
  Paths out;
  for (const auto& c : rag.chunks()) out.insert(c.path);
  return out;
}

TEST(Walk, IndexesWhatShouldBeIndexed) {
  TempProject p{{"a.py", "def a():\n    return 1\n"},
                {".env", "KEY=value\n"},                        // dot-file without extension
                {".tavio-session.json", "{\"history\": []}"},   // the agent's own state files too
                {"Makefile", "all:\n\techo hi\n"},
                {"sub/b.md", "# Title\n"},
                {"sub/deeper/c.txt", "deep text\n"},
                {"logo.png", "not really a picture"},
                {"node_modules/x/index.js", "module.exports = 1\n"},
                {"build/out.txt", "generated\n"},
                {".hidden/secret.txt", "in a dot folder\n"},
                {"src/.git/HEAD", "ref\n"},
                {"blank.txt", "   \n"}};
  p.mkdir("empty");
  ASSERT_EQ(::symlink(p.path("sub").c_str(), p.path("linked").c_str()), 0);        // folder link: not followed
  ASSERT_EQ(::symlink(p.path("sub/b.md").c_str(), p.path("alias.md").c_str()), 0);  // file link: read
  ASSERT_EQ(::symlink(p.path("nowhere.txt").c_str(), p.path("dangling.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(p.path("pipe.txt").c_str(), 0600), 0);  // never opened

  ProjectRAG rag(p.root());
  const std::size_t pieces = rag.build_index();
  const Paths expected = {"a.py", ".env", ".tavio-session.json", "Makefile", "sub/b.md", "sub/deeper/c.txt", "alias.md"};
  EXPECT_EQ(chunk_paths(rag), expected);
  EXPECT_EQ(pieces, expected.size());
  EXPECT_EQ(rag.stats().files, expected.size());  // blank.txt gave no piece, so no hash either
  EXPECT_TRUE(rag.stats().indexed);
  EXPECT_TRUE(p.exists(".tavio-rag-cache.json"));

  // A second build never indexes the cache file the first one wrote.
  EXPECT_EQ(rag.build_index(), pieces);
  EXPECT_EQ(chunk_paths(rag), expected);

  // A folder's files come before the files of its folders.
  const auto chunks = rag.chunks();
  const auto first_nested = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.path.find('/') != std::string::npos; });
  EXPECT_TRUE(std::all_of(first_nested, chunks.end(), [](const auto& c) { return c.path.find('/') != std::string::npos; }));
  const auto deep = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.path == "sub/deeper/c.txt"; });
  const auto sub = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.path == "sub/b.md"; });
  EXPECT_LT(sub, deep);
}

// The skipped folder names hold for the project root's own path too: a project kept below a
// folder named build indexes nothing, and an update there adds nothing either.
TEST(Walk, ProjectBelowASkippedFolderName) {
  TempProject base{{"build/proj/a.py", "def a():\n    return 1\n"}, {"builds/proj/a.py", "def a():\n    return 1\n"}};
  ProjectRAG below(base.path("build/proj"));
  EXPECT_EQ(below.build_index(), 0u);
  EXPECT_EQ(below.stats().files, 0u);
  ProjectRAG similar(base.path("builds/proj"));  // a name that merely begins with one
  EXPECT_EQ(similar.build_index(), 1u);

  TempProject p{{"a.md", "alpha"}, {"b.md", "beta"}};
  ProjectRAG rag(p.root());
  ASSERT_EQ(rag.build_index(), 2u);
  std::filesystem::create_directories(base.path("dist"));
  std::filesystem::rename(p.root(), base.path("dist/proj"));
  ProjectRAG moved(base.path("dist/proj"));
  ASSERT_TRUE(moved.load_cache());  // the cache is no walk: it still loads
  base.write("dist/proj/c.md", "gamma");
  moved.update_file("c.md");
  EXPECT_EQ(chunk_paths(moved), (Paths{"a.md", "b.md"}));
  std::filesystem::rename(base.path("dist/proj"), p.root());
}

// An empty project path walks nothing and keeps its cache file in the working directory.
TEST(Walk, EmptyProjectPath) {
  TempProject cwd;
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(cwd.root().c_str()), 0);
  cwd.write("a.py", "def a(): pass\n");
  ProjectRAG rag("");
  const std::size_t pieces = rag.build_index();
  const std::string cache = cwd.exists(".tavio-rag-cache.json") ? cwd.read(".tavio-rag-cache.json") : "";
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(pieces, 0u);
  EXPECT_FALSE(rag.stats().indexed);
  EXPECT_EQ(cache, R"({"file_hashes":{},"chunks":[]})");
}

// Five one-line files, ranked for "alpha": d (two alphas in three tokens) before a.
class Query : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rag_.build_index(), 5u); }
  TempProject p_{{"a.md", "alpha beta"}, {"b.md", "gamma delta"}, {"c.md", "epsilon zeta"},
                 {"d.md", "alpha alpha gammã"}, {"e.md", "eta theta"}};
  ProjectRAG rag_{p_.root()};
  // "--- d.md:1 ---\nalpha alpha gammã": 32 characters (33 bytes); a's rendering 25.
  const std::string d_ = "--- d.md:1 ---\nalpha alpha gammã", a_ = "--- a.md:1 ---\nalpha beta";
};

TEST_F(Query, HeaderSeparatorsAndBudget) {
  ASSERT_EQ(cp_count(d_), 32u);
  ASSERT_EQ(cp_count(a_), 25u);
  struct Case {
    long long max_chars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {DEFAULT_QUERY_CHARS, "[RAG: 2 chunks from 2 files]\n\n" + d_ + "\n\n" + a_},
      {57, "[RAG: 2 chunks from 2 files]\n\n" + d_ + "\n\n" + a_},
      {56, "[RAG: 1 chunks from 1 files]\n\n" + d_},
      {32, "[RAG: 1 chunks from 1 files]\n\n" + d_},
      {31, ""},  // the first-ranked piece does not fit: nothing
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rag_.query("alpha", c.max_chars), c.expected) << c.max_chars;
  EXPECT_EQ(rag_.query("ALPHA"), rag_.query("alpha"));
}

TEST_F(Query, NothingRelevant) {
  EXPECT_EQ(rag_.query("omega"), "");
  EXPECT_EQ(rag_.query(""), "");
  EXPECT_EQ(ProjectRAG(p_.root()).query("alpha"), "");  // never built
}

// The walk stops at the first piece that does not fit; a smaller one further down is not tried.
TEST(QueryBudget, StopsAtTheFirstPieceThatDoesNotFit) {
  std::string long_text = "kappa kappa kappa";
  for (int i = 0; i < 20; ++i) long_text += " filler" + std::to_string(i);
  // kappa in 3 of 7 pieces: a positive idf.
  TempProject p{{"a.md", "kappa lambda"}, {"b.md", long_text}, {"c.md", "kappa mu nu xi omicron pi rho sigma tau"},
                {"d.md", "omicron"}, {"e.md", "pi rho"}, {"f.md", "sigma"}, {"g.md", "tau"}};
  ProjectRAG rag(p.root());
  rag.build_index();
  const auto ranked = rag.top("kappa", 10);
  ASSERT_EQ(ranked.size(), 3u);
  // Premise: the long piece ranks second, between the two short ones.
  ASSERT_EQ(ranked[0].chunk.path, "a.md");
  ASSERT_EQ(ranked[1].chunk.path, "b.md");
  ASSERT_EQ(ranked[2].chunk.path, "c.md");
  const std::string first = "--- a.md:1 ---\nkappa lambda", third = "--- c.md:1 ---\nkappa mu nu xi omicron pi rho sigma tau";
  const auto room = static_cast<long long>(first.size() + third.size());
  EXPECT_EQ(rag.query("kappa", room), "[RAG: 1 chunks from 1 files]\n\n" + first);
}

// With one or two pieces every idf is 0 or below: nothing is ever returned.
TEST(QueryBudget, TinyIndexesReturnNothing) {
  for (const auto& files : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"a.md", "alpha beta"}}, {{"a.md", "alpha beta"}, {"b.md", "alpha gamma"}}}) {
    TempProject p(files);
    ProjectRAG rag(p.root());
    ASSERT_EQ(rag.build_index(), files.size());
    for (const char* q : {"alpha", "beta", "gamma", "alpha beta gamma"}) EXPECT_EQ(rag.query(q), "") << q;
  }
}

TEST(Cache, ExactText) {
  TempProject p{{"z.txt", "héllo wörld\n"}, {"sub/a.py", "def f():\n\treturn \"\\\"\n"}};
  ProjectRAG(p.root()).build_index();
  EXPECT_EQ(p.read(".tavio-rag-cache.json"),
            R"({"file_hashes":{"z.txt":"e51a0dabd365a5b1533d3f4b0e097fb3","sub/a.py":"de08eb185ab98eaf7dbe9af58410987b"},)"
            R"("chunks":[{"path":"z.txt","content":"h\u00e9llo w\u00f6rld","start_line":1},)"
            R"({"path":"sub/a.py","content":"def f():\n\treturn \"\\\"","start_line":1}]})");
}

class CacheLoad : public ::testing::Test {
 protected:
  void SetUp() override { built_ = ProjectRAG(p_.root()).build_index(); }
  TempProject p_{{"a.py", "def alpha():\n    return 'alpha'\n\ndef beta():\n    return 'beta'\n"},
                 {"docs/readme.md", "alpha documentation\n"},
                 {"notes.txt", "gamma notes\n"},
                 {"d.md", "delta"}};
  std::size_t built_ = 0;
};

TEST_F(CacheLoad, RestoresTheSameIndex) {
  ProjectRAG built(p_.root());
  built.build_index();
  ProjectRAG loaded(p_.root());
  ASSERT_TRUE(loaded.load_cache());
  EXPECT_EQ(loaded.stats().chunks, built_);
  EXPECT_EQ(loaded.stats().files, 4u);
  EXPECT_TRUE(loaded.stats().indexed);
  EXPECT_EQ(loaded.chunks(), built.chunks());
  for (const char* q : {"alpha", "beta notes", "documentation"}) EXPECT_EQ(loaded.query(q), built.query(q)) << q;
  // A file added since does not invalidate the cache; it is simply not in the index.
  p_.write("new.md", "alpha again\n");
  ProjectRAG again(p_.root());
  EXPECT_TRUE(again.load_cache());
  EXPECT_EQ(chunk_paths(again).count("new.md"), 0u);
}

// A stale, missing or broken cache is not loaded, and the index stays what it was.
TEST_F(CacheLoad, StaleOrBrokenCachesAreNotLoaded) {
  const std::string good = p_.read(".tavio-rag-cache.json");
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"edited file", [&] { p_.write("notes.txt", "gamma notes, edited\n"); }},
      {"deleted file", [&] { std::filesystem::remove(p_.path("d.md")); }},
      {"file replaced by a folder", [&] { std::filesystem::remove(p_.path("d.md")); p_.mkdir("d.md"); }},
      {"missing cache", [&] { std::filesystem::remove(p_.path(".tavio-rag-cache.json")); }},
      {"not JSON", [&] { p_.write(".tavio-rag-cache.json", good.substr(0, good.size() / 2)); }},
      {"no chunks", [&] { p_.write(".tavio-rag-cache.json", R"({"file_hashes":{}})"); }},
      {"chunks not a list", [&] { p_.write(".tavio-rag-cache.json", replaced("\"chunks\":[", "\"chunks\":{\"x\":[") + "}"); }},
      {"piece without start line", [&] { p_.write(".tavio-rag-cache.json", replaced(",\"start_line\":1}", "}")); }},
      {"hashes not an object", [&] { p_.write(".tavio-rag-cache.json", R"({"file_hashes":[],"chunks":[]})"); }},
      {"hash not a text", [&] { p_.write(".tavio-rag-cache.json", R"({"file_hashes":{"d.md":1},"chunks":[]})"); }},
  };
  for (const auto& c : cases) {
    ProjectRAG loaded(p_.root());
    ASSERT_TRUE(loaded.load_cache()) << c.name;
    const auto chunks = loaded.chunks();
    const std::string answer = loaded.query("alpha");
    c.spoil();
    EXPECT_FALSE(loaded.load_cache()) << c.name;
    EXPECT_EQ(loaded.chunks(), chunks) << c.name;
    EXPECT_EQ(loaded.query("alpha"), answer) << c.name;
    EXPECT_FALSE(ProjectRAG(p_.root()).load_cache()) << c.name;
    // Restore the project and its cache for the next case.
    std::filesystem::remove_all(p_.path("d.md"));
    p_.write("notes.txt", "gamma notes\n");
    p_.write("d.md", "delta");
    p_.write(".tavio-rag-cache.json", good);
  }
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override { rag_.build_index(); }
  TempProject p_{{"a.md", "alpha beta"}, {"b.md", "gamma delta"}, {"c.md", "epsilon zeta"}, {"d.md", "eta theta"}};
  ProjectRAG rag_{p_.root()};
};

TEST_F(Update, EditAddDeleteAndRefuse) {
  const std::string cache = p_.read(".tavio-rag-cache.json");
  p_.write("a.md", "alpha omega");
  rag_.update_file("a.md");
  EXPECT_EQ(rag_.chunks().back(), (IndexChunk{"a.md", "alpha omega", 1}));  // re-read pieces go last
  EXPECT_EQ(rag_.stats().chunks, 4u);

  p_.write("sub/new.md", "new omega text");
  rag_.update_file("./sub//new.md");  // the same file however it is spelled
  rag_.update_file("sub/new.md");
  EXPECT_EQ(chunk_paths(rag_), (Paths{"a.md", "b.md", "c.md", "d.md", "sub/new.md"}));
  EXPECT_EQ(rag_.stats().files, 5u);

  std::filesystem::remove(p_.path("b.md"));
  rag_.update_file("b.md");
  EXPECT_EQ(chunk_paths(rag_), (Paths{"a.md", "c.md", "d.md", "sub/new.md"}));
  EXPECT_EQ(rag_.stats().files, 4u);

  // Files that are not indexed: in a skipped folder, outside the project, the cache file.
  p_.write("build/gen.md", "omega generated");
  rag_.update_file("build/gen.md");
  rag_.update_file("../elsewhere.md");
  rag_.update_file(p_.path(".tavio-rag-cache.json"));
  EXPECT_EQ(chunk_paths(rag_), (Paths{"a.md", "c.md", "d.md", "sub/new.md"}));

  // A file without pieces still has its hash recorded.
  p_.write("blank.md", "  \n");
  rag_.update_file("blank.md");
  EXPECT_EQ(rag_.stats().files, 5u);
  EXPECT_EQ(rag_.stats().chunks, 4u);

  EXPECT_EQ(p_.read(".tavio-rag-cache.json"), cache);  // updates never rewrite the cache
}

TEST(UpdateBeforeBuild, DoesNothing) {
  TempProject p{{"a.md", "alpha"}};
  ProjectRAG rag(p.root());
  rag.update_file("a.md");
  EXPECT_EQ(rag.stats().chunks, 0u);
  EXPECT_EQ(rag.stats().files, 0u);
  EXPECT_FALSE(rag.stats().indexed);
}

// Scores of every piece that scores above 0, keyed by the piece.
using Scores = std::map<std::tuple<std::string, int, std::string>, double>;
Scores all_scores(const ProjectRAG& rag, const std::string& q) {
  Scores out;
  for (const auto& s : rag.top(q, SIZE_MAX)) out[{s.chunk.path, s.chunk.start_line, s.chunk.content}] = s.score;
  return out;
}

// After every single-file change, the updated index scores each piece exactly (bit for bit) as
// an index built afresh over the project does; many changes to one file force the removed
// pieces to be dropped and the rest renumbered on the way.
TEST(UpdateEqualsRebuild, ScoresAreIdentical) {
  std::mt19937 random(7);
  const std::vector<std::string> words = {"parse", "token", "index", "query", "score", "file", "line", "chunk",
                                          "alpha", "beta", "gamma", "socket", "thread", "lock", "cache", "hash"};
  const auto text = [&](int lines) {
    std::string t;
    for (int l = 0; l < lines; ++l) {
      for (int w = 0; w < 8; ++w) t += words[random() % words.size()] + (w < 7 ? " " : "\n");
    }
    return t;
  };
  TempProject p;
  for (int i = 0; i < 30; ++i) p.write(numbered("f", i) + (i % 3 ? ".txt" : ".md"), text(5 + i % 7));
  p.write("big.txt", text(60));  // several pieces
  ProjectRAG updated(p.root());
  updated.build_index();
  const std::vector<std::string> queries = {"parse", "token index", "alpha beta gamma gamma", "socket lock hash", "nothing"};

  const auto check = [&](const std::string& step) {
    ProjectRAG fresh(p.root());
    fresh.build_index();
    EXPECT_EQ(updated.stats().chunks, fresh.stats().chunks) << step;
    EXPECT_EQ(updated.stats().files, fresh.stats().files) << step;
    for (const auto& q : queries) EXPECT_EQ(all_scores(updated, q), all_scores(fresh, q)) << step << ", query " << q;
  };
  const auto change = [&](const std::string& rel, const std::string& step) {
    updated.update_file(rel);
    check(step);
  };

  p.write("f3.md", text(4));
  change("f3.md", "edit");
  p.write("added.md", text(9));
  change("added.md", "add");
  std::filesystem::remove(p.path("f7.txt"));
  change("f7.txt", "delete");
  for (int i = 0; i < 12; ++i) {
    p.write("big.txt", text(50 + i));
    change("big.txt", "edit " + std::to_string(i) + " of big.txt");
  }
}

// A stop makes a build throw Cancelled; the index and the cache file stay as they were.
class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 3000; ++i) {
      files.emplace_back(numbered("d", i % 30) + numbered("/f", i) + ".txt", numbered("alpha beta gamma ", i) + "\n");
    }
    p_ = std::make_unique<TempProject>(files);
    rag_ = std::make_unique<ProjectRAG>(p_->root());
    rag_->build_index();
    cache_ = p_->read(".tavio-rag-cache.json");
    p_->write("d0/f0.txt", "changed since the last build\n");
  }
  void expect_unchanged() {
    EXPECT_EQ(rag_->stats().chunks, 3000u);
    EXPECT_EQ(rag_->chunks().front().content.rfind("alpha", 0), 0u);
    EXPECT_EQ(p_->read(".tavio-rag-cache.json"), cache_);
  }
  std::unique_ptr<TempProject> p_;
  std::unique_ptr<ProjectRAG> rag_;
  std::string cache_;
};

TEST_F(Stop, RequestedBeforeTheBuild) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(rag_->build_index(stop.get_token()), Cancelled);
  EXPECT_THROW(rag_->load_cache(stop.get_token()), Cancelled);
  expect_unchanged();
}

TEST_F(Stop, RequestedDuringTheBuild) {
  // The stop comes from another thread while the build reads the project; should a build ever
  // win the race, the next attempt starts from what it left.
  int cancelled = 0;
  for (int attempt = 0; attempt < 20 && cancelled == 0; ++attempt) {
    const auto chunks = rag_->chunks();
    const std::string cache = p_->read(".tavio-rag-cache.json");
    std::stop_source stop;
    std::thread stopper([&stop] { stop.request_stop(); });
    try {
      rag_->build_index(stop.get_token());
    } catch (const Cancelled&) {
      ++cancelled;
      EXPECT_EQ(rag_->chunks(), chunks);
      EXPECT_EQ(p_->read(".tavio-rag-cache.json"), cache);
    }
    stopper.join();
  }
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace tavio::rag
