/*
 * Checks that secrets can be made, taken apart again, hashed and compared, and that passwords are
 * stored as salted hashes. A secret is a prefix, an id and a body written without separators, so
 * parsing depends on their fixed lengths. The tests that do cryptographic work each call
 * init_crypto first, so any of them can run alone.
 */
#include "secrets.hpp"

#include <gtest/gtest.h>
#include <set>

namespace tavio::service {
namespace {

TEST(Secrets, MadeSecretsParseBackIntoTheirParts) {
  init_crypto();
  for (auto prefix : {API_KEY_PREFIX, TOKEN_PREFIX}) {
    SecretParts made;
    const std::string text = make_secret(prefix, &made);
    EXPECT_EQ(text.size(), prefix.size() + SECRET_ID_LEN + SECRET_BODY_LEN);
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    const auto parsed = parse_secret(prefix, text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, made.id);
    EXPECT_EQ(parsed->secret, made.secret);
    EXPECT_EQ(text, std::string(prefix) + made.id + made.secret);
  }
}

TEST(Secrets, FreshSecretsDiffer) {
  init_crypto();
  std::set<std::string> seen;
  // The set drops duplicates, so a size of 200 means that no key came up twice.
  for (int i = 0; i < 200; ++i) seen.insert(make_secret(API_KEY_PREFIX));
  EXPECT_EQ(seen.size(), 200u);
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : random_base62(500)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(Secrets, MalformedKeysAreRejected) {
  init_crypto();
  const std::string good = make_secret(API_KEY_PREFIX);
  // Most rows change one thing in a valid key. The dash, the blank and the two-byte "\xc3\xa9"
  // replace as many bytes as they add, so the length stays right and the characters themselves
  // must cause the refusal.
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"prefix only", "tav_"},
      {"token prefix", "tvs_" + good.substr(4)},
      {"upper-case prefix", "TAV_" + good.substr(4)},
      {"one short", good.substr(0, good.size() - 1)},
      {"one long", good + "a"},
      {"dash inside", good.substr(0, 10) + "-" + good.substr(11)},
      {"blank at end", good.substr(0, good.size() - 1) + " "},
      {"non-ASCII", good.substr(0, good.size() - 2) + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_secret(API_KEY_PREFIX, c.text)) << c.why;
  // The unchanged key still parses, so the refusals above come from the changes.
  EXPECT_TRUE(parse_secret(API_KEY_PREFIX, good));
}

TEST(Secrets, SecretHashesAreStableAndComparedByContent) {
  init_crypto();
  const std::string a = hash_secret("abc"), b = hash_secret("abc"), c = hash_secret("abd");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(equal_ct(a, b));
  EXPECT_FALSE(equal_ct(a, c));
  // A matching start is not enough: the lengths must agree as well.
  EXPECT_FALSE(equal_ct(a, a.substr(0, 31)));
  EXPECT_TRUE(equal_ct("", ""));
  EXPECT_FALSE(equal_ct("", "x"));
}

TEST(Secrets, PasswordHashIsSaltedArgon2idAndVerifies) {
  init_crypto();
  const auto cost = PasswordCost::minimal();
  const std::string h1 = hash_password("correct horse", cost);
  const std::string h2 = hash_password("correct horse", cost);
  EXPECT_EQ(h1.rfind("$argon2id$", 0), 0u) << h1;
  // Each hash has its own salt, so hashes of one password differ and only verify_password can
  // check them.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1.find("correct horse"), std::string::npos);
  EXPECT_TRUE(verify_password("correct horse", h1));
  EXPECT_TRUE(verify_password("correct horse", h2));
  EXPECT_FALSE(verify_password("correct horsE", h1));
  EXPECT_FALSE(verify_password("", h1));
  // A stored value that is no hash counts as a wrong password.
  EXPECT_FALSE(verify_password("correct horse", "not a hash"));
  EXPECT_FALSE(verify_password("correct horse", ""));
}

TEST(Secrets, InteractiveCostIsStrongerThanTheTestCost) {
  const auto normal = PasswordCost::interactive(), test = PasswordCost::minimal();
  // That is 67,108,864 bytes, or 64 MiB.
  EXPECT_GE(normal.memlimit, 64u * 1024 * 1024);
  EXPECT_GT(normal.opslimit, test.opslimit);
}

}  // namespace
}  // namespace tavio::service
