/*
 * Table-driven and single checks of the origin, query, token and loopback functions, called
 * directly with no server running.
 */
#include <gtest/gtest.h>

#include "server/origin.hpp"

namespace tavio::server {
namespace {

// Besides exact matches, the table has a near miss in the port, the literal "null", an empty but
// present Origin, and an allowed value with a suffix, which a prefix comparison would let through.
TEST(Origin, AllowedOrigins) {
  const std::vector<std::string> allowed = {"tavio://localhost", "http://127.0.0.1:5173"};
  struct Case { const char* origin; bool has; bool ok; };
  const Case cases[] = {
      {"", false, true},  // local programs send no Origin
      {"tavio://localhost", true, true},
      {"http://127.0.0.1:5173", true, true},
      {"http://127.0.0.1:5173/", true, true},
      {"http://127.0.0.1:5174", true, false},
      {"https://evil.example", true, false},
      {"null", true, false},
      {"", true, false},
      {"tavio://localhost.evil", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin, c.has, allowed), c.ok) << c.origin;
}

TEST(Origin, QueryAndToken) {
  EXPECT_EQ(query_param("/ws?token=abc", "token"), "abc");
  EXPECT_EQ(query_param("/ws?x=1&token=a%2Bb%3D", "token"), "a+b=");
  // The name must match whole: "tokenx" is not "token".
  EXPECT_EQ(query_param("/ws?tokenx=1", "token"), "");
  EXPECT_EQ(query_param("/ws", "token"), "");
  EXPECT_EQ(target_path("/ws?token=1"), "/ws");
  EXPECT_TRUE(token_matches("s3cret", "s3cret"));
  EXPECT_FALSE(token_matches("s3cre", "s3cret"));
  EXPECT_FALSE(token_matches("s3cret!", "s3cret"));
  // With no expected token nothing matches, not even an equal empty one.
  EXPECT_FALSE(token_matches("", ""));
}

TEST(Origin, LoopbackHosts) {
  struct Case { const char* host; bool loopback; };
  const Case cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"localhost", true},
                        {"0.0.0.0", false}, {"192.168.1.5", false}, {"::", false}, {"example.org", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace tavio::server
