#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <random>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/utf8.hpp"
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

// The files of a "**/*" walk of `root`, in walk order.
std::vector<std::string> walk_order(const std::string& root) {
  std::vector<std::string> order;
  detail::glob_walk(root, "**/*", {}, [&](detail::GlobEntry&& e) {
    if (e.is_file) order.push_back(e.path);
  });
  return order;
}

// The result of a one-file-at-a-time search for lines holding "needle" in any case: every file
// in walk order, its lines one by one, the first 50 hits kept.
std::string one_thread_search(const TempProject& p) {
  std::vector<std::string> hits;
  for (const auto& path : walk_order(p.root())) {
    std::size_t n = 0;
    const std::string text = TempProject::read(path);
    for (auto line : detail::split_lines(text)) {
      ++n;
      std::string lower(line);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("needle") != std::string::npos && hits.size() < 50) {
        hits.push_back(path.substr(p.root().size() + 1) + ":" + std::to_string(n) + ": " +
                       std::string(detail::rstrip_space(line)));
      }
    }
  }
  if (hits.empty()) return "No matches found for 'NEEDLE'";
  std::string out = "Found " + std::to_string(hits.size()) + " match(es):";
  for (const auto& h : hits) out += "\n" + h;
  return out;
}

// Many files, so the search runs in parallel, and the first files in walk order are the biggest,
// so they finish last: the result is still that of a one-thread search, all hits when there are
// fewer than 50, else the first 50 in walk order, wherever in the walk they are.
TEST(GrepSearch, ParallelSearchKeepsWalkOrder) {
  struct Case {
    const char* name;
    int files;
    // The text of the file at `pos` in walk order.
    std::function<std::string(int pos)> text;
  };
  const auto lines = [](int hay, const std::string& tail) {
    std::string t;
    for (int i = 0; i < hay; ++i) t += "hay " + std::to_string(i) + "\n";
    return t + tail;
  };
  const Case cases[] = {
      {"fewer than 50 hits", 300,
       [&](int pos) { return lines(pos < 5 ? 20000 : 8, pos % 37 == 0 ? "Needle here\n" : ""); }},
      {"more than 50 hits", 300,
       [&](int pos) {
         return lines(pos < 5 ? 20000 : 8, pos < 5 ? "needle big\n" : "needle a\nNEEDLE b\nneedle c\n");
       }},
      {"hits only late in the walk", 300,
       [&](int pos) {
         return lines(pos % 3 == 0 ? 3000 : 5, pos >= 250 ? std::string(12, 'x') + " needle\nneedle 2\n" : "");
       }},
      {"random", 300, [&](int pos) {
         std::mt19937 rng(pos);
         std::string t;
         for (int l = static_cast<int>(rng() % 20); l > 0; --l) t += rng() % 7 == 0 ? "needle here\n" : "hay\n";
         return t;
       }},
  };
  for (const auto& c : cases) {
    TempProject p;
    for (int i = 0; i < c.files; ++i) {
      p.file(std::string("d").append(std::to_string(i % 7)).append("/f").append(std::to_string(i)).append(".txt"), "");
    }
    const std::vector<std::string> order = walk_order(p.root());
    ASSERT_EQ(order.size(), static_cast<std::size_t>(c.files));
    for (std::size_t pos = 0; pos < order.size(); ++pos) TempProject::write(order[pos], c.text(static_cast<int>(pos)));
    const std::string want = one_thread_search(p);
    ASSERT_NE(want, "No matches found for 'NEEDLE'") << c.name;
    EXPECT_EQ(grep(p, {{"pattern", "NEEDLE"}}), want) << c.name;
  }
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Once the files searched so far in walk order hold 50 hits, no more files are read, and the
// directories held open for the files not searched are closed all the same.
TEST(GrepSearch, StopsReadingAtTheLimit) {
  const std::string full = [] {
    std::string t;
    for (int i = 0; i < 60; ++i) t += "needle " + std::to_string(i) + "\n";
    return t;
  }();
  // Too few files for helpers: one thread searches them in walk order and stops after the first.
  {
    TempProject p;
    for (int i = 0; i < 12; ++i) p.file("f" + std::to_string(i) + ".txt", full);
    const std::string out = grep(p, {{"pattern", "needle"}});
    EXPECT_EQ(out, one_thread_search(p));
    const detail::GrepCounts counts = detail::last_grep_counts();
    EXPECT_EQ(counts.found, 12u);
    EXPECT_EQ(counts.read, 1u);
  }
  // In parallel, files past the first one in walk order are searched only while it is, so most
  // of them are never read, and the walk stops too.
  {
    TempProject p;
    constexpr std::size_t files = 3000;
    for (std::size_t i = 0; i < files; ++i) {
      const std::string dir = std::string("d").append(std::to_string(i % 60));
      p.file(std::string(dir).append("/f").append(std::to_string(i)).append(".txt"), full);
    }
    const std::size_t fds = open_fds();
    const std::string out = grep(p, {{"pattern", "needle"}});
    const detail::GrepCounts counts = detail::last_grep_counts();
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(out, one_thread_search(p));
    EXPECT_LE(counts.read, counts.found);
    EXPECT_LT(counts.read, files);
  }
}

// The text the matcher sees is the sanitized, newline-normalised text of any bytes: sequences
// of every kind, cut ones at the end, and ones across the converter's 64 KiB pieces, with its
// buffer reused from one text to the next.
TEST(MatcherText, SameAsSanitizingThenNormalisingNewlines) {
  const std::string pieces[] = {
      "a", "b c", "\n", "\r", "\r\n", "\n\r", std::string(1, '\0'), "0123456789abcdefghij",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF",  // valid
      "\x80", "\xBF", "\xC0\xAF", "\xC1", "\xC3", "\xE2\x82", "\xE0\x80\x80", "\xE0\x9F", "\xED\xA0\x80",
      "\xF0\x9F\x98", "\xF0\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF", "\xFE\xFE",  // invalid
  };
  std::mt19937 rng(5);
  detail::ByteBuffer out;
  const auto check = [&](std::size_t min_size) {
    std::string raw;
    const std::size_t size = min_size + rng() % 60;
    while (raw.size() < size) raw += pieces[rng() % std::size(pieces)];
    const std::string_view got = detail::matcher_text(raw, out);
    const std::string want = detail::universal_newlines(sanitize_utf8(raw));
    if (got == want) return true;
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    ADD_FAILURE() << "input of " << raw.size() << " bytes, first difference at output byte "
                  << (diff.first - got.begin()) << ", input " << ::testing::PrintToString(raw.substr(0, 200));
    return false;
  };
  for (int round = 0; round < 5000; ++round) {
    if (!check(0)) return;
  }
  for (int round = 0; round < 30; ++round) {
    if (!check(60 * 1024 + rng() % (80 * 1024))) return;
  }

  // Text that needs no change is not copied.
  const std::string plain = "plain text\n\xC3\xA9t\xC3\xA9\n";
  EXPECT_EQ(detail::matcher_text(plain, out).data(), plain.data());
  EXPECT_EQ(detail::unchanged_prefix(plain), plain.size());
  EXPECT_EQ(detail::unchanged_prefix("ab\xC3\xA9\xFF"), 4u);
  EXPECT_EQ(detail::unchanged_prefix("ab\r\n"), 2u);
}

// Files that need converting (binary ones mostly) are first asked for the pattern's literals in
// their raw bytes. That must never lose a hit: whatever case or form of a letter the converted
// text holds is found in the raw bytes; a literal cut by a byte the conversion replaces is not.
TEST(LineMatcher, RawBytesCheckKeepsEveryHit) {
  const std::string bin("\x7F" "ELF\0\x01\xFF\xFE\n", 9);
  struct Case { std::string pattern, raw; bool hit, may_match; };
  const Case cases[] = {
      {"tavio_symbol", bin + "x TAVIO_Symbol y\n" + bin, true, true},
      {"tavio_symbol", bin + "tavio_\xC5\xBFymbol", true, true},      // U+017F, a form of "s"
      {"self", bin + "\xC5\xBF" "ELF\r" + bin, true, true},
      {"kelvin", "\xFF\xE2\x84\xAA" "ELVIN", true, true},              // U+212A, a form of "k"
      {"tavio_symbol", bin + "tavio_sym\xFF" "bol", false, false},     // cut by an invalid byte
      {"tavio_symbol", bin + "tavio_sym\rbol", false, false},          // cut by a line end
      {"tavio_symbol", bin + bin, false, false},
      {"foo\\w+bar_zz", bin + "FOO_1_bar_zz\n", true, true},
      {"^\\s*#\\s*define\\s+TAVIO_NONE", bin + "  # define tavio_none\r\n", true, true},
      {"^\\s*#\\s*define\\s+TAVIO_NONE", bin + "x # define tavio_none\r\n", false, true},  // the literal is there
      {"\xC3\xA9t\xC3\xA9", bin + "\xC3\x89T\xC3\x89", true, true},    // not ASCII: never judged from bytes
      {"\xC3\xA9t\xC3\xA9", bin, false, true},
      {"a.b", bin + "a\xFF" "b", true, true},                          // "." matches the U+FFFD made of \xFF
      {"ab", bin + "xAB", true, true},                                  // literals too short to search by
      {"ab", bin, false, false},
  };
  for (const auto& c : cases) {
    const std::string text = detail::universal_newlines(sanitize_utf8(c.raw));
    const std::string where = c.pattern + " in " + ::testing::PrintToString(c.raw);
    ASSERT_EQ(!reference_hits(c.pattern, {text}).empty(), c.hit) << where;
    const auto matcher = detail::LineMatcher::compile(c.pattern);
    detail::LineMatcher::Scratch scratch(*matcher);
    EXPECT_EQ(matcher->may_match_bytes(c.raw, scratch), c.may_match) << where;
  }

  // End to end: the hit in a binary file, shown converted.
  TempProject p;
  p.file("lib.so", bin + "my \xC5\xBF" "ELF sym\r\n" + bin);
  p.file("other.so", bin + "s\xFF" "elf\n");
  EXPECT_EQ(grep(p, {{"pattern", "self"}}), "Found 1 match(es):\nlib.so:2: my \xC5\xBF" "ELF sym");
}

// The raw-bytes check spells each ASCII letter as its two cases, plus U+017F for "s" and U+212A
// for "k": PCRE2's caseless Unicode matching must know no other character equal to an ASCII one.
TEST(LineMatcher, OnlyLongSAndKelvinSignAreCaselesslyAscii) {
  const auto compile = [](const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
  };
  const auto encode = [](char32_t cp) {
    std::string s;
    if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
  };
  struct Check { std::string pattern; std::vector<char32_t> others; };
  const Check checks[] = {{"[\\x{0}-\\x{7f}]", {0x17F, 0x212A}}, {"s", {0x17F}}, {"k", {0x212A}}};
  for (const auto& check : checks) {
    pcre2_code* code = compile(check.pattern);
    ASSERT_NE(code, nullptr);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    std::vector<char32_t> found;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const std::string s = encode(cp);
      const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
      if (rc >= 0) found.push_back(cp);
    }
    EXPECT_EQ(found, check.others) << check.pattern;
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
}

}  // namespace
}  // namespace tavio::tools
