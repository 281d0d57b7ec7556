#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tavio {
namespace {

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

TEST(Json, PrettyIndentsByTwo) {
  json j;
  j["a"] = json::array({1});
  j["b"] = json::array();
  EXPECT_EQ(dump_ascii_pretty(j), "{\n  \"a\": [\n    1\n  ],\n  \"b\": []\n}");
}

}  // namespace
}  // namespace tavio
