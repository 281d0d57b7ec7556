#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tavio {
namespace {

// What the library itself writes; dump_ascii must match it byte for byte.
std::string reference(const json& j) { return j.dump(-1, ' ', true, json::error_handler_t::replace); }

TEST(Json, WritesAsciiWithEscapesInMemberOrder) {
  json j;
  j["type"] = "status";
  j["b"] = "cora\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80";
  j["a"] = 1;
  EXPECT_EQ(dump_ascii(j), R"({"type":"status","b":"cora\u00e7\u00e3o \ud83d\ude00","a":1})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  json j = {{"s", std::string("x\xFFy")}};
  EXPECT_EQ(dump_ascii(j), R"({"s":"x\ufffdy"})");
}

TEST(Json, MatchesTheLibraryWriterOnEveryKindOfValue) {
  const json cases[] = {
      nullptr,
      true,
      json::array(),
      json::object(),
      json::array({json::array(), json::object(), json::array({nullptr})}),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.7,
      1e300,
      -0.0,
      1.0,
      std::numeric_limits<double>::quiet_NaN(),
      "",
      "quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f nul " + std::string(1, '\0') + " \x01\x1f\x7f",
      "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
      "cut \xE2\x82",       // sequence cut short at the end
      "bad \xC0\xAF lead",  // overlong
      "\xED\xA0\x80 surrogate",
      "\x80\x80 lone trail bytes \xFE\xFF",
      json{{"k\xC3\xA9y", {{"\n", 1}}}, {"tool_calls", json::array({json{{"id", "a"}, {"args", "{\"x\":1}"}}})}},
  };
  for (const json& c : cases) EXPECT_EQ(dump_ascii(c), reference(c)) << reference(c);
}

TEST(Json, MatchesTheLibraryWriterOnRandomStrings) {
  // Random mixes of plain ASCII, control characters, valid sequences of every length and
  // stray bytes, so runs, escapes and invalid input meet at every position.
  const std::string pieces[] = {"a", "Z ", "\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\x80", "\xFF", "\xF4\x90\x80\x80"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    const json j = json::array({s, json{{s, s}}});
    ASSERT_EQ(dump_ascii(j), reference(j)) << reference(j);
  }
}

TEST(Json, EscapesFoundAtEveryPositionOfALongPlainRun) {
  // Plain runs are scanned eight bytes at a time: each byte that needs attention must be
  // found wherever it falls in a word, and a run must end exactly before it.
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xFF"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string s = std::string(at, 'x') + special + std::string(19 - at, ' ');
      ASSERT_EQ(dump_ascii(json(s)), reference(json(s))) << "position " << at;
    }
  }
}

TEST(Json, PrettyIndentsByTwo) {
  json j;
  j["a"] = json::array({1});
  j["b"] = json::array();
  EXPECT_EQ(dump_ascii_pretty(j), "{\n  \"a\": [\n    1\n  ],\n  \"b\": []\n}");
}

}  // namespace
}  // namespace tavio
