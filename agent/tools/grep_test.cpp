#include <gtest/gtest.h>

#include <random>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "tools/glob.hpp"
#include "tools/internal.hpp"
#include "tools/line_matcher.hpp"
#include "tools/test_support.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

using testing::TempProject;

std::string grep(const TempProject& p, json args) { return execute_tool("grep_search", args, p.root()); }

TEST(GrepSearch, HitsAndTexts) {
  TempProject p;
  p.file("src/a.c", "int main() {\n  return Foo(1);   \n}\n");
  p.file("src/b.php", "<?php echo foo; ?>\r\n");
  p.file("top.php", "FOO at top\n");
  p.file(".gitignore", "foo\n");
  p.file(".github/w.yml", "foo\n");
  p.file("vendor/lib.php", "foo\n");
  p.file("node_modules/m/i.js", "foo\n");
  p.file("bad.txt", "\xFF" "foo\xFE\n");
  TempProject::write(p.base() + "/outside.php", "foo outside\n");
  p.link("out", p.base());  // followed by the walk, but nothing out there is searched
  p.link("esc.php", "../outside.php");
  const std::string none = "No matches found for 'zzz'";
  struct Case { json args; std::string result; };
  const Case cases[] = {
      {{{"pattern", "zzz"}}, none},
      {{{"pattern", "return\\s+foo"}}, "Found 1 match(es):\nsrc/a.c:2:   return Foo(1);"},
      {{{"pattern", "foo"}, {"path", "src"}}, "Found 2 match(es):\nsrc/a.c:2:   return Foo(1);\nsrc/b.php:1: <?php echo foo; ?>"},
      {{{"pattern", "foo"}, {"glob", "*.php"}}, "Found 1 match(es):\ntop.php:1: FOO at top"},
      {{{"pattern", "foo"}, {"glob", "**/*.php"}, {"path", "src"}}, "Found 1 match(es):\nsrc/b.php:1: <?php echo foo; ?>"},
      {{{"pattern", "foo"}, {"path", "top.php"}}, "Found 1 match(es):\ntop.php:1: FOO at top"},
      {{{"pattern", "foo"}, {"path", ".gitignore"}}, "No matches found for 'foo'"},
      {{{"pattern", "foo"}, {"glob", "*.txt"}}, "Found 1 match(es):\nbad.txt:1: \xEF\xBF\xBD" "foo\xEF\xBF\xBD"},
      {{{"pattern", "\\?>$"}, {"glob", "src/*"}}, "Found 1 match(es):\nsrc/b.php:1: <?php echo foo; ?>"},
      {{{"pattern", "foo("}}, "No matches found for 'foo('"},
      {{{"pattern", "[a-"}}, "No matches found for '[a-'"},
      {{{"pattern", "foo"}, {"glob", "../*"}}, "No matches found for 'foo'"},
      {{{"pattern", "foo"}, {"glob", "../*.php"}, {"path", "src"}}, "Found 1 match(es):\ntop.php:1: FOO at top"},
      {{{"pattern", "foo"}, {"glob", p.base() + "/*.php"}}, "No matches found for 'foo'"},
      {{{"pattern", "foo"}, {"path", "missing"}}, "No matches found for 'foo'"},
  };
  for (const auto& c : cases) EXPECT_EQ(grep(p, c.args), c.result) << c.args.dump();
  EXPECT_EQ(grep(p, {{"pattern", "x"}, {"path", ".."}}),
            "Error executing grep_search: Path " + p.base() + " is outside project root " + p.root());
}

TEST(GrepSearch, LimitsAndCuts) {
  TempProject p;
  std::string many;
  for (int i = 1; i <= 80; ++i) many += "hit " + std::to_string(i) + "\n";
  p.file("many.txt", many);
  std::string long_line = "hit ";
  for (int i = 0; i < 200; ++i) long_line += "\xC3\xA9";
  p.file("long.txt", long_line + " \t\n");
  const std::string out = grep(p, {{"pattern", "^hit \\d+$"}, {"glob", "many.txt"}});
  EXPECT_EQ(out.rfind("Found 50 match(es):\nmany.txt:1: hit 1\n", 0), 0u);
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "many.txt:50: hit 50");
  std::string cut = "hit ";
  for (int i = 0; i < 146; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(grep(p, {{"pattern", "hit"}, {"glob", "long.txt"}}), "Found 1 match(es):\nlong.txt:1: " + cut);
}

// Every file's lines matched one by one, in the walk's order: the behaviour the fast paths must keep.
std::vector<std::string> reference_hits(const std::string& pattern, const std::vector<std::string>& texts) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error, &offset, cc);
  pcre2_compile_context_free(cc);
  std::vector<std::string> hits;
  if (!code) return hits;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  for (std::size_t f = 0; f < texts.size(); ++f) {
    std::size_t n = 0;
    for (auto line : detail::split_lines(texts[f])) {
      ++n;
      if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md, nullptr) >= 0) {
        hits.push_back(std::to_string(f) + ":" + std::to_string(n) + ":" + std::string(line));
      }
    }
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return hits;
}

TEST(LineMatcher, SameHitsAsMatchingEachLine) {
  const std::vector<std::string> patterns = {
      "a", "ab", "^a", "^b", "a$", "^$", "\\s$", "b\\n", "\\n", "\\n\\n", "a\\s+b", "x*", "\\bab\\b", "\\Bb",
      "(?s)a.*b", "a(?=b)", "(?<=a)b", "(?<![^a])b", "[^a]", "\\W$", "\\z", "\\Z", "\\A", "\\Aa", "\xC3\xA9",
      "\xC3\x89", "(?m)^b", "(?-m)^a", "(?-i)A", "a++b", "(?>a+)b", "(*COMMIT)b", "\\Ka", "b\\s*\\K",
      "(a|b)\\1", "^(?:a|b)+$", "[ab]{2}", "\\Qa$\\E", "b\\n^a", "\\Sb?$", ".$", "\\G", "\\na", "\\Rb",
      // Patterns with required literals.
      "aba", "a+ba", "ba|ab", "(?:ab|ba)a", "a{2}b", "a{0,2}ba", "ab?ab", "x[ab]ya", "\\$ab", "\xC3\xA9" "ab",
      "ab\xC3\xA9|xa", "a.bab", "aab\\s*$", "abb$", "^aba", "aba*", "(ab)+x", "ab(?=a)", "a\\$\\s*a",
      "b a", "ab|[ab]", "a\\bab", "\\x41ba", "a{2,}ba", "ab++a", "(?i)aba",
  };
  std::mt19937 rng(7);
  const char alphabet[][3] = {"a", "b", "A", " ", "\n", "\n", "\t", "\xC3\xA9", "\xC3\x89", "$", "x"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts;
    for (int f = 0; f < 3; ++f) {
      std::string t;
      const int len = static_cast<int>(rng() % 40);
      for (int i = 0; i < len; ++i) t += alphabet[rng() % std::size(alphabet)];
      texts.push_back(t);
    }
    for (const auto& pattern : patterns) {
      const auto matcher = detail::LineMatcher::compile(pattern);
      ASSERT_TRUE(matcher) << pattern;
      detail::LineMatcher::Scratch scratch(*matcher);
      std::vector<std::string> got;
      for (std::size_t f = 0; f < texts.size(); ++f) {
        matcher->search(texts[f], scratch, 1000, [&](std::size_t n, std::string_view line) {
          got.push_back(std::to_string(f) + ":" + std::to_string(n) + ":" + std::string(line));
          return true;
        });
      }
      ASSERT_EQ(got, reference_hits(pattern, texts)) << "pattern " << pattern << " round " << round;
    }
  }
}

TEST(LineMatcher, RequiredLiterals) {
  using L = std::vector<std::string>;
  struct Case { std::string pattern; L literals; };
  const Case cases[] = {
      {"foo", {"foo"}},
      {"struct\\s+tavio_\\w+", {"tavio_"}},
      {"qwerty|asdfgh", {"qwerty", "asdfgh"}},
      {"foo.*bar_baz", {"bar_baz"}},
      {"a?bc", {"bc"}},
      {"ab?c", {"a"}},
      {"abc+d", {"abc"}},
      {"x{2}yz", {"yz"}},
      {"x{0,3}yz", {"yz"}},
      {"(?:ab|cd)efg", {"efg"}},
      {"(foo)bar", {"bar"}},
      {"[abc]def", {"def"}},
      {"[]x|]yz", {"yz"}},
      {"\\.h$", {".h"}},
      {"^#include\\s", {"#include"}},
      {"\xC3\xA9t\xC3\xA9?x", {"\xC3\xA9t"}},
      {"foo|.*", {}},
      {"foo|ba?", {"foo", "b"}},
      {"foo|a?", {}},
      {"\\Qa.b\\E", {}},
      {"(?i)foo", {}},
      {"foo\\1", {}},
      {"a\\x41", {}},
      {"(a", {}},
      {"a{,3}b", {}},
      {"[a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::required_literals(c.pattern), c.literals) << c.pattern;
}

TEST(LineMatcher, Strategies) {
  using S = detail::LineMatcher::Strategy;
  struct Case { std::string pattern; S strategy; };
  const Case cases[] = {
      {"tavio_no_such_symbol", S::literals}, {"qwerty|asdfgh", S::literals}, {"ab", S::whole_text},
      {"\\d+x", S::whole_text},            {"abc$", S::literals},         {"\\d+$", S::lines},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::LineMatcher::compile(c.pattern)->strategy(), c.strategy) << c.pattern;
}

TEST(LineMatcher, WholeTextSearchOnlyForSafePatterns) {
  struct Case { std::string pattern; bool safe; };
  const Case cases[] = {
      {"foo", true},        {"^foo", true},     {"\\bfoo\\b", true}, {"a|b", true},       {"(?i)x", true},
      {"(?:a)", true},      {"(?<n>a)", true},  {"a{2}+", false},    {"\\$x", true},      {"a*?", true},
      {"foo$", false},      {"\\z", false},     {"\\Z", false},      {"\\Afoo", false},   {"\\Bx", false},
      {"a(?=b)", false},    {"a(?!b)", false},  {"(?<=a)b", false},  {"(?<!a)b", false},  {"(?>a)", false},
      {"a++", false},       {"a*+", false},     {"a?+", false},      {"(*CR)a", false},   {"(?-m)^a", false},
      {"(?^)a", false},     {"\\Ka", false},    {"\\Gx", false},     {"[$]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::whole_text_safe(c.pattern), c.safe) << c.pattern;
}

// Many files, so the search runs in parallel: the hits are still the first 50 in walk order.
TEST(GrepSearch, ParallelSearchKeepsWalkOrder) {
  TempProject p;
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int lines = static_cast<int>(rng() % 20);
    for (int l = 0; l < lines; ++l) text += rng() % 7 == 0 ? "needle here\n" : "hay\n";
    p.file(std::string("d").append(std::to_string(i % 7)).append("/f").append(std::to_string(i)).append(".txt"), text);
  }
  std::vector<std::string> order;
  detail::glob_walk(p.root(), "**/*", {}, [&](detail::GlobEntry&& e) {
    if (e.is_file) order.push_back(e.path);
  });
  std::vector<std::string> expected;
  for (const auto& path : order) {
    std::size_t n = 0;
    const std::string text = TempProject::read(path);
    for (auto line : detail::split_lines(text)) {
      ++n;
      if (line.find("needle") != std::string_view::npos && expected.size() < 50) {
        expected.push_back(path.substr(p.root().size() + 1) + ":" + std::to_string(n) + ": needle here");
      }
    }
  }
  ASSERT_EQ(expected.size(), 50u);
  std::string want = "Found 50 match(es):";
  for (const auto& h : expected) want += "\n" + h;
  EXPECT_EQ(grep(p, {{"pattern", "NEEDLE"}}), want);
}

}  // namespace
}  // namespace tavio::tools
