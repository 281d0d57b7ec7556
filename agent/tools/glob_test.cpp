/*
 * Checks the pattern engine at three levels: glob_match on single names, the glob tool's full
 * output text over a prepared project, and glob_walk's raw emission order. The GlobTool fixture
 * builds a fresh tree with hidden, skipped and linked folders for each of its tests, and its
 * helpers run the tool and compose the expected text. Because the tool sorts its results, walk
 * order is tested on glob_walk directly.
 */
#include <gtest/gtest.h>

#include "tools/glob.hpp"
#include "tools/internal.hpp"
#include "tools/test_support.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

using testing::TempProject;

TEST(GlobMatch, ComponentRules) {
  struct Case { std::string pattern, name; bool match; };
  const Case cases[] = {
      {"*.c", "a.c", true},         {"*.c", "a.h", false},         {"*.c", ".a.c", false},
      {"*", ".hidden", false},      {".*", ".hidden", true},       {".*.c", ".a.c", true},
      {"[.]a", ".a", false},        {"?a", ".a", false},           {"*", "", true},
      {"?", "a", true},             {"?", "ab", false},            {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},    {"[abc]x", "bx", true},        {"[abc]x", "dx", false},
      {"[!abc]x", "bx", false},     {"[!abc]x", "dx", true},       {"[^abc]x", "dx", true},
      {"[^abc]x", "ax", false},     {"[a-c]", "b", true},          {"[a-c]", "d", false},
      {"[z-a]", "b", false},        {"[a-]", "-", true},           {"[]a]", "]", true},
      {"[!]a]", "b", true},         {"[!]a]", "]", false},         {"[", "[", true},
      {"a[", "a[", true},           {"a[b", "a[b", true},          {"*a*b", "xaxb", true},
      {"a*b*c", "abbbc", true},     {"a*b*c", "abcb", false},      {"a*", "b", false},
      {"**", "abc", true},          {"*.TXT", "a.txt", false},     {"x\\*", "x\\yz", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},                   {"[a-z]", "\xC3\xA9", false},
      {"*.c", "\xFF.c", true},      {"?.c", "\xFF.c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

class GlobTool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.c", "b.h", ".hidden.c", "vendor.txt", "src/x.c", "src/y.txt", "src/deep/z.c",
                          "src/.secret/s.c", ".git/config", "node_modules/m.js", "my.github/w.c"}) {
      p.file(f, "x\n");
    }
    p.dir("docs");
    // The three links cover the distinct cases: one to a folder inside the project, one to the
    // project's parent, and one back to the project itself.
    p.link("linkdir", "src");
    p.link("outlink", p.base());
    p.link("cyc", ".");
    TempProject::write(p.base() + "/outside.c", "x\n");
  }
  std::string glob(const std::string& pattern, const std::string& path = "") {
    // The path argument is left out when empty, so the tool falls back to the root.
    json args = {{"pattern", pattern}};
    if (!path.empty()) args["path"] = path;
    return execute_tool("glob", args, p.root());
  }
  // Composes the tool's exact text, with no newline after the last line, so both the count and the
  // order of the lines are checked.
  static std::string found(std::size_t n, const std::string& pattern, const std::vector<std::string>& lines) {
    std::string out = "Found " + std::to_string(n) + " file(s) matching \"" + pattern + "\"";
    for (const auto& l : lines) out += "\n" + l;
    return out;
  }
  TempProject p;
};

TEST_F(GlobTool, PatternsAndTexts) {
  struct Case { std::string pattern; std::vector<std::string> lines; };
  const std::string r = p.root();
  const Case cases[] = {
      {"*.c", {"a.c"}},
      {"**/*.c", {"a.c", "linkdir/deep/z.c", "linkdir/x.c", "src/deep/z.c", "src/x.c"}},
      {"src/*", {"src/deep/", "src/x.c", "src/y.txt"}},
      {"*/", {"cyc/", "docs/", "linkdir/", "src/"}},
      // A link a wildcard matched does not lead back into a folder the walk is in: no "cyc/a.c",
      // and twelve wildcards do not go round "cyc" twelve times.
      {"*/*.c", {"linkdir/x.c", "src/x.c"}},
      {"*/*/*/*/*/*/*/*/*/*/*/*", {}},
      {"src/**", {"src/", "src/deep/", "src/deep/z.c", "src/x.c", "src/y.txt"}},
      {"**/deep", {"linkdir/deep/", "src/deep/"}},
      {".*.c", {".hidden.c"}},
      {"src/.*/*.c", {"src/.secret/s.c"}},
      {"[ab].?", {"a.c", "b.h"}},
      {"src/[!x]*", {"src/deep/", "src/y.txt"}},
      {"../*", {"./"}},  // the project folder itself, seen from its parent
      {"../*.c", {}},
      {"outlink/*", {"outlink/proj/"}},  // outside but for the way back in
      {"../proj/*.c", {"a.c"}},
      {"src/../a.c", {"a.c"}},
      {r + "/src/*.c", {"src/x.c"}},
      {"/etc/*", {}},
      {"nothing*", {}},
      {"src/x.c", {"src/x.c"}},
      {"src/none.c", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob(c.pattern), found(c.lines.size(), c.pattern, c.lines)) << c.pattern;
  }
}

TEST_F(GlobTool, SearchPathHeaderAndDefault) {
  // "within" appears when the search folder differs from the root, yet the listed paths stay
  // relative to the root.
  EXPECT_EQ(glob("*.c", "src"), "Found 1 file(s) matching \"*.c\" within " + p.root() + "/src\nsrc/x.c");
  EXPECT_EQ(glob("*.c", p.root()), "Found 1 file(s) matching \"*.c\"\na.c");
  EXPECT_EQ(execute_tool("glob", json{{"path", "src/deep"}}, p.root()),
            "Found 1 file(s) matching \"**/*\" within " + p.root() + "/src/deep\nsrc/deep/z.c");
  EXPECT_EQ(glob("*", "../outlink"), "Error executing glob: Path " + p.base() + "/outlink is outside project root " +
                                         p.root());
}

TEST_F(GlobTool, CountsAllButShowsOneHundred) {
  // Starting at 1000 gives all names the same length, so text order equals number order and the
  // hundred shown are f1000 to f1099.
  for (int i = 0; i < 120; ++i) p.file("many/f" + std::to_string(1000 + i) + ".txt", "");
  // The first hundred in order, whatever order the folder lists them in.
  std::string expected = "Found 120 file(s) matching \"many/*.txt\"";
  for (int i = 0; i < 100; ++i) expected += "\nmany/f" + std::to_string(1000 + i) + ".txt";
  EXPECT_EQ(glob("many/*.txt"), expected);
}

TEST(GlobTool2, SkipStringInTheRootDropsEverything) {
  TempProject p;
  // The root's own name contains a skip string. The check sees the full path, so both tools find
  // nothing even though a.c matches.
  const std::string root = p.path("my.git-work");
  TempProject::write(root + "/a.c", "x\n");
  EXPECT_EQ(execute_tool("glob", json{{"pattern", "*.c"}}, root), "Found 0 file(s) matching \"*.c\"");
  EXPECT_EQ(execute_tool("grep_search", json{{"pattern", "x"}}, root), "No matches found for 'x'");
}

TEST(GlobWalk, WalkOrderIsDepthFirstPreOrder) {
  TempProject p;
  p.file("a/b/c.txt", "");
  p.file("a/d.txt", "");
  std::vector<std::string> seen;
  // Default options set no root and no skip test, so the bare walk is observed. It looks for
  // "*.txt" in the root, then in a, then in a/b.
  detail::glob_walk(p.root(), "**/*.txt", {}, [&](detail::GlobEntry&& e) { seen.push_back(e.path); });
  // Each directory's own matches come before those of its subdirectories.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], p.root() + "/a/d.txt");
  EXPECT_EQ(seen[1], p.root() + "/a/b/c.txt");
}

}  // namespace
}  // namespace tavio::tools
