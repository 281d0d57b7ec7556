/*
 * Pins the behaviour of the text helpers with fixed byte strings, then compares the code point
 * count with a simple reference on random bytes. The inputs include ill-formed text, since
 * sanitizing and counting both have to cope with it.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tavio {
namespace {

TEST(Utf8, ValidityAndSanitizing) {
  struct Case { std::string in; bool valid; std::string sanitized; };
  // The number of U+FFFD marks shows how far a bad sequence reaches: E2 82 is a possible start and
  // gives one mark, while ED rejects A0 as its second byte, so ED A0 80 gives three. "a\xFF" "b"
  // is split because b would otherwise be read as a hex digit.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"ma\xC3\xA7\xC3\xA3", true, "ma\xC3\xA7\xC3\xA3"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                          // truncated at end
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(sanitize_utf8(c.in), c.sanitized) << c.in;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
  }
}

TEST(Utf8, CountsAndCutsCodePoints) {
  // Eight bytes but four code points, so a cut by bytes would show.
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(cp_count(s), 4u);
  EXPECT_EQ(cp_prefix(s, 0), "");
  EXPECT_EQ(cp_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cp_prefix(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_prefix(s, 10), s);
  const auto chunks = cp_chunks(s, 3);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(chunks[1], "z");
  EXPECT_TRUE(cp_chunks("", 50).empty());
  std::string joined;
  for (const auto& c : cp_chunks(s, 1)) joined += c;
  EXPECT_EQ(joined, s);
}

// The count reads eight bytes at a time: continuation bytes at every position of a word, at
// word boundaries and in the tail must all be told apart from lead and ASCII bytes.
TEST(Utf8, CountAgreesWithByteByByteCountOnEveryAlignment) {
  // Counts the bytes that are not of the form 10xxxxxx, which also defines the result for
  // ill-formed input.
  const auto naive = [](std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a', 0x7F, 0x80, 0xBF, 0xC3, 0xE2, 0xF0, 0xFF, 0x40, 0xC0};
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    // `from <= s.size()` keeps substr from throwing; at equality the part is empty.
    for (std::size_t from = 0; from < 8 && from <= s.size(); ++from) {
      const std::string_view part = std::string_view(s).substr(from);
      ASSERT_EQ(cp_count(part), naive(part)) << round << " from " << from;
    }
  }
}

}  // namespace
}  // namespace tavio
