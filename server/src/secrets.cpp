/*
 * Makes, splits and hashes keys, tokens and passwords on top of libsodium. make_secret joins two
 * random parts behind a prefix and parse_secret takes such a text apart by length alone, so both
 * depend on the same two length constants. A secret's hash is raw bytes to compare with equal_ct,
 * while a password's hash is an encoded string that verify_password reads by itself. init_crypto
 * has to run before the rest.
 */
#include "secrets.hpp"

#include <sodium.h>
#include <stdexcept>

namespace tavio::service {
namespace {

constexpr std::string_view BASE62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool is_base62(std::string_view s) {
  for (char c : s) {
    if (BASE62.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void init_crypto() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string random_base62(std::size_t n) {
  std::string out(n, '0');
  // A random byte modulo 62 would favour the first eight characters (256 = 4 * 62 + 8);
  // randombytes_uniform has no such bias.
  for (auto& c : out) c = BASE62[randombytes_uniform(static_cast<uint32_t>(BASE62.size()))];
  return out;
}

std::string make_secret(std::string_view prefix, SecretParts* parts_out) {
  SecretParts parts{random_base62(SECRET_ID_LEN), random_base62(SECRET_BODY_LEN)};
  std::string text = std::string(prefix) + parts.id + parts.secret;
  if (parts_out != nullptr) *parts_out = std::move(parts);
  return text;
}

std::optional<SecretParts> parse_secret(std::string_view prefix, std::string_view text) {
  // For "tav_" the length must be 4 + 12 + 32 = 48, so the cuts below cannot run past the end.
  if (text.size() != prefix.size() + SECRET_ID_LEN + SECRET_BODY_LEN) return std::nullopt;
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (!is_base62(text)) return std::nullopt;
  return SecretParts{std::string(text.substr(0, SECRET_ID_LEN)), std::string(text.substr(SECRET_ID_LEN))};
}

std::string hash_secret(std::string_view secret) {
  std::string out(crypto_generichash_BYTES, '\0');
  // No key is passed, so equal secrets give equal bytes and a fresh hash can be compared with a
  // stored one.
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr, 0);
  return out;
}

bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimal() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

std::string hash_password(std::string_view password, const PasswordCost& cost) {
  // The size includes the closing zero, which ends the text when the array is returned as a
  // std::string.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.opslimit, cost.memlimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  return out;
}

bool verify_password(std::string_view password, const std::string& encoded) {
  return crypto_pwhash_str_verify(encoded.c_str(), password.data(), password.size()) == 0;
}

}  // namespace tavio::service
