/*
 * Signs users in by password or API key, issues and checks their session tokens, and manages
 * accounts and keys. Both sign-ins ask the throttle first, fetch the stored row, compare hashes,
 * then record the outcome and issue a token. The store and the throttle are touched only with mu_
 * held, while the slow password hashing runs outside it so that other callers are not held up.
 * State read before a hash may therefore be stale after it, and inserts have to settle such races.
 */
#include "accounts.hpp"

#include "common/strings.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <chrono>

namespace tavio::service {
namespace {

User to_user(const UserRow& row) { return User{row.id, row.email, row.name, row.owner}; }

// The name of a new account when none is given: the e-mail's local part.
std::string default_name(const std::string& email) { return email.substr(0, email.find('@')); }

// The UTF-8 repair comes first, so the cut works on whole code points; max_len counts those, not
// bytes. The fallback is used when only blanks remain, and it is cut to the same length.
std::string clean_label(std::string_view label, std::string_view fallback, std::size_t max_len) {
  std::string s = trim(sanitize_utf8(label));
  if (s.empty()) s = fallback;
  return cp_prefix(s, max_len);
}

// Hash that no secret can match: compared against when a key or token id is unknown, so the
// failure does the same work as a wrong secret.
const std::string& dummy_secret_hash() {
  // Made once per process from a random secret that is not kept.
  static const std::string h = hash_secret(random_base62(SECRET_BODY_LEN));
  return h;
}

std::string throttled_text(std::int64_t wait_ms) {
  // Rounds up, so nobody is told to come back too early: 1000 ms gives 1 second, 1001 ms gives 2.
  // The minimum of 1 avoids "0 seconds".
  const std::int64_t seconds = std::max<std::int64_t>(1, (wait_ms + 999) / 1000);
  return "Too many failed sign-ins. Try again in " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

}  // namespace

// Wall-clock time rather than a steady clock, because creation and expiry times are stored and
// must still compare correctly after a restart.
Clock system_clock_ms() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

std::string normalize_email(std::string_view email) {
  std::string s = trim(email);
  // Only ASCII letters are lowered; the bytes of other characters stay as they are, so addresses
  // differing in the case of an accented letter remain different accounts.
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Returns the reason for refusal, or nothing when the address is acceptable. Only the shape is
// checked: "a@b" passes, while "@b", "a@" and "a@b@c" do not.
std::optional<std::string> check_new_email(const std::string& e) {
  const auto at = e.find('@');
  const bool shape_ok = e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
                        e.find('@', at + 1) == std::string::npos && is_valid_utf8(e);
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
  // every non-ASCII address would be refused as holding control characters.
  const bool chars_ok =
      std::none_of(e.begin(), e.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  if (!shape_ok || !chars_ok) return "Invalid email address";
  return std::nullopt;
}

// Length is counted in code points, so an accented letter stored as two bytes counts once.
std::optional<std::string> check_new_password(std::string_view password) {
  if (cp_count(sanitize_utf8(password)) < MIN_PASSWORD_LENGTH) {
    return "Password must be at least " + std::to_string(MIN_PASSWORD_LENGTH) + " characters";
  }
  return std::nullopt;
}

Accounts::Accounts(Store& store, AccountsOptions options)
    : store_(store),
      options_(std::move(options)),
      throttle_(options_.account_policy) {
  init_crypto();
  std::lock_guard lock(mu_);
  // Clears tokens that ran out while the service was down; later ones are removed when
  // validate_token() meets them.
  store_.delete_expired_tokens(options_.clock());
}

const std::string& Accounts::dummy_password_hash() {
  // Uses the configured cost, so checking against it takes as long as checking a real account's
  // hash made at that cost. call_once is needed because sign-ins get here without holding mu_.
  std::call_once(dummy_once_, [this] { dummy_hash_ = hash_password(random_base62(SECRET_BODY_LEN), options_.cost); });
  return dummy_hash_;
}

// Call with mu_ held, since this writes to the store without locking. Only the secret's hash is
// stored, so the returned text is the sole full copy. key_id records the API key behind the token
// and is empty for password sign-ins.
std::string Accounts::issue_token(std::int64_t user_id, const std::optional<std::string>& key_id, std::int64_t now) {
  SecretParts parts;
  std::string token = make_secret(TOKEN_PREFIX, &parts);
  store_.insert_token(TokenRow{parts.id, user_id, hash_secret(parts.secret), key_id, now, now + options_.token_ttl_ms});
  return token;
}

SignInResult Accounts::sign_in_password(std::string_view email_in, std::string_view password) {
  const std::int64_t now = options_.clock();
  const std::string email = normalize_email(email_in);
  // Unknown addresses are counted like known ones, so a lock tells nothing about which exist;
  // locking an address nobody has locks nobody out.
  const std::string account_key = "account:" + email;
  std::optional<UserRow> user;
  bool first_run = false;
  {
    std::lock_guard lock(mu_);
    if (const auto wait = throttle_.wait_ms(account_key, now); wait > 0) {
      return SignInResult::failure(SignIn::throttled, throttled_text(wait), wait);
    }
    user = store_.user_by_email(email);
    // On an empty store the first password sign-in creates the owner's account instead of failing.
    first_run = !user && store_.user_count() == 0;
  }

  if (first_run) {
    if (auto why = check_new_email(email)) return SignInResult::failure(SignIn::invalid, *why);
    if (auto why = check_new_password(password)) return SignInResult::failure(SignIn::invalid, *why);
    const std::string hash = hash_password(password, options_.cost);
    std::lock_guard lock(mu_);
    // The lock was released while hashing, so two first sign-ins can both arrive here;
    // only_if_empty lets just one of them insert.
    if (auto row = store_.insert_user(email, default_name(email), hash, now, /*only_if_empty=*/true)) {
      SignInResult r;
      r.status = SignIn::ok;
      r.user = to_user(*row);
      r.token = issue_token(row->id, std::nullopt, now);
      r.created_owner = true;
      return r;
    }
    // Another first sign-in won the race: check against what it stored.
    user = store_.user_by_email(email);
  }

  // The verification stands left of the user test so that it runs for unknown addresses too;
  // swapped, the short circuit would skip the slow work and the timing would show which accounts
  // exist.
  const bool match = verify_password(password, user ? user->password_hash : dummy_password_hash()) && user;
  ++password_checks_;
  std::lock_guard lock(mu_);
  if (!match) {
    throttle_.record_failure(account_key, now);
    return SignInResult::failure(SignIn::denied, "Invalid email or password");
  }
  throttle_.record_success(account_key);
  SignInResult r;
  r.status = SignIn::ok;
  r.user = to_user(*user);
  r.token = issue_token(user->id, std::nullopt, now);
  return r;
}

SignInResult Accounts::sign_in_key(std::string_view key) {
  const std::int64_t now = options_.clock();
  const auto parts = parse_secret(API_KEY_PREFIX, key);
  // A key's failures count against its public id; keys that do not have the format share one
  // entry, which holds up nobody with a real key.
  const std::string key_key = "key:" + (parts ? parts->id : std::string("malformed"));
  std::optional<KeyRow> row;
  {
    std::lock_guard lock(mu_);
    if (const auto wait = throttle_.wait_ms(key_key, now); wait > 0) {
      return SignInResult::failure(SignIn::throttled, throttled_text(wait), wait);
    }
    if (parts) row = store_.key_by_id(parts->id);
  }
  // A malformed key is hashed whole, so it costs a hash and a comparison like any other. Whether
  // the row exists or is revoked is tested only after the comparison.
  const bool match =
      equal_ct(hash_secret(parts ? parts->secret : key), row ? row->secret_hash : dummy_secret_hash()) && row &&
      !row->revoked_at;
  ++secret_checks_;
  std::lock_guard lock(mu_);
  std::optional<UserRow> user;
  if (match) user = store_.user_by_id(row->user_id);
  // A matching key whose user is gone ends here too, with the same answer as a wrong key.
  if (!user) {
    throttle_.record_failure(key_key, now);
    return SignInResult::failure(SignIn::denied, "Invalid API key");
  }
  throttle_.record_success(key_key);
  store_.touch_key(row->id, now);
  SignInResult r;
  r.status = SignIn::ok;
  r.user = to_user(*user);
  r.token = issue_token(user->id, row->id, now);
  return r;
}

std::optional<User> Accounts::validate_token(std::string_view token) {
  const std::int64_t now = options_.clock();
  const auto parts = parse_secret(TOKEN_PREFIX, token);
  std::lock_guard lock(mu_);
  std::optional<TokenRow> row;
  if (parts) row = store_.token_by_id(parts->id);
  // The hash and comparison run even when no row was found, as in sign_in_key(), but failures here
  // are not throttled.
  const bool match = equal_ct(hash_secret(parts ? parts->secret : token), row ? row->secret_hash : dummy_secret_hash());
  ++secret_checks_;
  if (!match || !row) return std::nullopt;
  // The expiry moment itself is already too late: a token issued at 1000 with a lifetime of 500
  // works at 1499 and is deleted when presented at 1500.
  if (row->expires_at <= now) {
    store_.delete_token(row->id);
    return std::nullopt;
  }
  const auto user = store_.user_by_id(row->user_id);
  if (!user) return std::nullopt;
  return to_user(*user);
}

// The full key appears only in this return value; the store gets its hash, so it cannot be shown
// again later.
Accounts::NewKey Accounts::create_key(const User& user, std::string_view label) {
  const std::int64_t now = options_.clock();
  SecretParts parts;
  std::string key = make_secret(API_KEY_PREFIX, &parts);
  KeyRow row{parts.id, user.id, hash_secret(parts.secret), clean_label(label, "API key", 100), now, {}, {}};
  std::lock_guard lock(mu_);
  store_.insert_key(row);
  return NewKey{KeyInfo{row.id, row.label, row.created_at, {}}, std::move(key)};
}

std::vector<KeyInfo> Accounts::list_keys(const User& user) {
  std::lock_guard lock(mu_);
  std::vector<KeyInfo> out;
  for (auto& k : store_.active_keys(user.id)) out.push_back(KeyInfo{k.id, k.label, k.created_at, k.last_used_at});
  return out;
}

// The user's id goes along with the key's id, so the store can tell whose key is meant.
bool Accounts::revoke_key(const User& user, const std::string& key_id) {
  const std::int64_t now = options_.clock();
  std::lock_guard lock(mu_);
  return store_.revoke_key(user.id, key_id, now);
}

std::variant<User, std::string> Accounts::add_user(std::string_view email_in, std::string_view name_in,
                                                   std::string_view password) {
  const std::string email = normalize_email(email_in);
  if (auto why = check_new_email(email)) return *why;
  if (auto why = check_new_password(password)) return *why;
  {
    std::lock_guard lock(mu_);
    // An early look that spares the slow hash for a known address; it does not settle the matter,
    // as mu_ is released afterwards.
    if (store_.user_by_email(email)) return std::string("An account with this email already exists");
  }
  const std::string name = clean_label(name_in, default_name(email), 100);
  const std::string hash = hash_password(password, options_.cost);
  std::lock_guard lock(mu_);
  auto row = store_.insert_user(email, name, hash, options_.clock(), /*only_if_empty=*/false);
  // Another call may have added the address during the hashing; the insert then yields no row and
  // the caller gets the same text as above.
  if (!row) return std::string("An account with this email already exists");
  return to_user(*row);
}

std::int64_t Accounts::user_count() {
  std::lock_guard lock(mu_);
  return store_.user_count();
}

}  // namespace tavio::service
