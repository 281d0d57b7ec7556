#include "process/process.hpp"

#include <gtest/gtest.h>

namespace tavio::process {
namespace {

using W = std::vector<std::string>;

TEST(SplitWords, Table) {
  struct Case { std::string in; W words; };
  const Case cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"a", {"a"}},
      {"  a   b\tc\nd  ", {"a", "b", "c", "d"}},
      {"'a b' c", {"a b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"''", {""}},
      {"\"\"", {""}},
      {"a '' b", {"a", "", "b"}},
      {"x''", {"x"}},
      {"'a\\b'", {"a\\b"}},                      // no escapes inside single quotes
      {"'it'\\''s'", {"it's"}},
      {"\"a\\\"b\"", {"a\"b"}},                 // \" inside double quotes
      {"\"a\\\\b\"", {"a\\b"}},                 // \\ inside double quotes
      {"\"\\$HOME \\`x\\`\"", {"$HOME `x`"}},   // \$ and \` inside double quotes
      {"\"a\\nb\"", {"a\\nb"}},                 // other backslashes stay inside double quotes
      {"\"a\\\nb\"", {"ab"}},                   // backslash-newline removed inside double quotes
      {"a\\ b", {"a b"}},                       // backslash outside quotes escapes a blank
      {"a\\\\b", {"a\\b"}},
      {"\\'a", {"'a"}},
      {"\\\"", {"\""}},
      {"a\\\nb", {"ab"}},                        // line continuation
      {"\\\n", {}},
      {"a\\", {"a\\"}},                          // trailing backslash kept
      {"$HOME ~ *.c `ls` $(id)", {"$HOME", "~", "*.c", "`ls`", "$(id)"}},
      {"a|b a;b a>b a&&b #c", {"a|b", "a;b", "a>b", "a&&b", "#c"}},
      {"'$HOME'", {"$HOME"}},
      {"\"$HOME\"", {"$HOME"}},
      {"m\xC3\xA9 'd\xC3\xA9j\xC3\xA0 vu'", {"m\xC3\xA9", "d\xC3\xA9j\xC3\xA0 vu"}},
      {"-m \"fix: the 'x' case\"", {"-m", "fix: the 'x' case"}},
  };
  for (const auto& c : cases) {
    const Words w = split_words(c.in);
    EXPECT_TRUE(w.ok()) << c.in;
    EXPECT_EQ(w.words, c.words) << "input: [" << c.in << "]";
  }
}

TEST(SplitWords, UnclosedQuotesAreErrors) {
  for (const char* in : {"'a", "\"a", "a 'b c", "\"a\\\"", "x \"it's", "'"}) {
    const Words w = split_words(in);
    EXPECT_FALSE(w.ok()) << in;
    EXPECT_EQ(w.error, "No closing quotation") << in;
    EXPECT_TRUE(w.words.empty()) << in;
  }
}

// For texts without expansion characters, the words are the ones /bin/sh itself produces.
TEST(SplitWords, AgreesWithTheSystemShell) {
  const char* inputs[] = {
      "a b  c", "'a  b'c", "\"x\\\"y\" z", "a\\ b", "'' x \"\"", "\"\\\\\" \\\\", "it\\'s 'a\"b'",
      "\"a\\qb\"", "a\\\nb", "\"p\\\nq\"", "one\ttwo",
  };
  for (const char* in : inputs) {
    const ProcessResult r = run_process(shell_spec(std::string("printf '%s\\0' ") + in));
    ASSERT_TRUE(r.started()) << r.start_error;
    W expected;
    std::string cur;
    for (char ch : r.out) {
      if (ch == '\0') {
        expected.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    // printf with no argument still prints its format once: only compare non-empty argument lists.
    const Words w = split_words(in);
    ASSERT_TRUE(w.ok()) << in;
    if (!w.words.empty()) {
      EXPECT_EQ(w.words, expected) << "input: [" << in << "]";
    }
  }
}

}  // namespace
}  // namespace tavio::process
