#pragma once
// Secrets of the account service: random identifiers, API keys and session tokens, and the
// hashes they are stored as. A key or token is "<prefix><12-character id><32-character secret>"
// in base62; the id finds the stored row, the secret is only ever kept as a BLAKE2b hash and
// compared in constant time. Passwords are hashed with Argon2id.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavio::service {

inline constexpr std::string_view API_KEY_PREFIX = "tav_";
inline constexpr std::string_view TOKEN_PREFIX = "tvs_";
inline constexpr std::size_t SECRET_ID_LEN = 12;
inline constexpr std::size_t SECRET_BODY_LEN = 32;

// Initialises libsodium; throws when it cannot. Safe to call again.
void init_crypto();

// `n` characters drawn uniformly from [0-9A-Za-z] by the system's secure random source.
std::string random_base62(std::size_t n);

// A key or token split into its public id and its secret part.
struct SecretParts {
  std::string id;
  std::string secret;
};

// Makes a fresh "<prefix><id><secret>".
std::string make_secret(std::string_view prefix, SecretParts* parts_out = nullptr);

// Splits a presented key or token; nullopt when it does not have the exact format.
std::optional<SecretParts> parse_secret(std::string_view prefix, std::string_view text);

// BLAKE2b-256 of the secret part, as raw bytes.
std::string hash_secret(std::string_view secret);

// Constant-time equality of two byte strings (different lengths compare unequal).
bool equal_ct(std::string_view a, std::string_view b);

// Argon2id cost. `interactive()` is the normal setting; `minimal()` exists for tests.
struct PasswordCost {
  unsigned long long opslimit;
  std::size_t memlimit;
  static PasswordCost interactive();
  static PasswordCost minimal();
};

// The encoded Argon2id hash of `password` (it carries its own salt and cost).
std::string hash_password(std::string_view password, const PasswordCost& cost);

// True when `password` matches the encoded hash; false for a malformed hash too.
bool verify_password(std::string_view password, const std::string& encoded);

}  // namespace tavio::service
