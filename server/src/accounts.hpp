#pragma once
// The account service: sign-in by e-mail and password or by API key, session tokens, API
// keys and accounts. Thread-safe; password hashing runs outside the lock, so callers run
// these calls off the event loop. Secrets are never logged.
#include "secrets.hpp"
#include "store.hpp"
#include "throttle.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavio::service {

// Milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
Clock system_clock_ms();

struct User {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  bool owner = false;
};

struct KeyInfo {
  std::string id;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
};

// Failed sign-ins are slowed per account (the e-mail address as given, whether or not an
// account has it) and per API key id, never per caller: every caller of this loopback service
// has the same address, so a caller key would let anyone's made-up attempts lock out the owner.
struct AccountsOptions {
  PasswordCost cost = PasswordCost::interactive();
  std::int64_t token_ttl_ms = 30LL * 24 * 3600 * 1000;
  ThrottlePolicy account_policy{5, 1000, 15 * 60 * 1000, 60 * 60 * 1000};
  Clock clock = system_clock_ms();
};

enum class SignIn { ok, invalid, denied, throttled };

struct SignInResult {
  SignIn status = SignIn::denied;
  std::string error;             // shown to the user when status is not ok
  std::string token;             // ok only
  User user;                     // ok only
  bool created_owner = false;    // this sign-in created the first account
  std::int64_t retry_after_ms = 0;  // throttled only

  static SignInResult failure(SignIn status, std::string error, std::int64_t retry_after_ms = 0) {
    SignInResult r;
    r.status = status;
    r.error = std::move(error);
    r.retry_after_ms = retry_after_ms;
    return r;
  }
};

// Lower-cases and trims an e-mail address.
std::string normalize_email(std::string_view email);
// The reason an address or password cannot be used for a new account, if any.
std::optional<std::string> check_new_email(const std::string& normalized);
std::optional<std::string> check_new_password(std::string_view password);

inline constexpr std::size_t MIN_PASSWORD_LENGTH = 8;

class Accounts {
 public:
  Accounts(Store& store, AccountsOptions options);

  // While no account exists, the first e-mail and password sign-in creates the owner.
  SignInResult sign_in_password(std::string_view email, std::string_view password);
  SignInResult sign_in_key(std::string_view key);

  // The token's user while the token is known and not expired.
  std::optional<User> validate_token(std::string_view token);

  struct NewKey {
    KeyInfo info;
    std::string key;  // the whole key: handed out once, never stored
  };
  NewKey create_key(const User& user, std::string_view label);
  std::vector<KeyInfo> list_keys(const User& user);
  bool revoke_key(const User& user, const std::string& key_id);

  // Adds an account (the first one becomes the owner); the error text when it cannot.
  std::variant<User, std::string> add_user(std::string_view email, std::string_view name, std::string_view password);
  std::int64_t user_count();

  // Work done so far by the credential checks: every failed sign-in of a kind must do the
  // same amount, whether or not the account or key exists.
  std::uint64_t password_checks() const { return password_checks_; }
  std::uint64_t secret_checks() const { return secret_checks_; }

 private:
  std::string issue_token(std::int64_t user_id, const std::optional<std::string>& key_id, std::int64_t now);
  const std::string& dummy_password_hash();

  Store& store_;
  AccountsOptions options_;
  std::mutex mu_;
  Throttle throttle_;  // keys "account:<e-mail>" and "key:<key id>"
  std::once_flag dummy_once_;
  std::string dummy_hash_;
  std::atomic<std::uint64_t> password_checks_{0};
  std::atomic<std::uint64_t> secret_checks_{0};
};

}  // namespace tavio::service
