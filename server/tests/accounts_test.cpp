/*
 * Tests Accounts end to end against a real Store: first sign-in, tokens, API keys, throttling,
 * added accounts and what reaches the disk. Each test builds a Fixture with an empty database and
 * moves its clock by hand, so lifetimes and locks are checked to the millisecond without sleeping.
 * Several tests compare the password_checks and secret_checks counters before and after a call,
 * which shows how much hashing work it did without measuring time.
 */
#include "accounts.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace tavio::service {
namespace {

// Start of the test clock in milliseconds; being fixed, it makes exact expected times possible.
constexpr std::int64_t T0 = 1'700'000'000'000;
constexpr std::int64_t DAY = 24LL * 3600 * 1000;

// An account service on a private in-memory database with a clock the test moves.
struct Fixture {
  // Shared with the clock lambda, so a change through `now` is seen by the account service at
  // once.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(T0);
  Store store{":memory:"};
  // options() runs while the Fixture is still being built and copies `now`, and the service is
  // given `store`, so both must be declared above this member.
  Accounts accounts{store, options()};

  AccountsOptions options() const {
    AccountsOptions o;
    o.cost = PasswordCost::minimal();
    o.token_ttl_ms = 2 * DAY;
    // In the order of ThrottlePolicy: 3 free failures, 1000 ms base, 60,000 ms maximum, forgotten
    // after an hour. The third failure therefore locks for 1000 ms and the fourth for 2000 ms.
    o.account_policy = {3, 1000, 60000, 3600000};
    o.clock = [n = now] { return *n; };
    return o;
  }
  // On an empty database this sign-in creates the owner. Tests call it first so that later unknown
  // addresses are denied instead of becoming the owner.
  User owner() {
    auto r = accounts.sign_in_password("owner@example.com", "owner-password");
    EXPECT_EQ(r.status, SignIn::ok) << r.error;
    return r.user;
  }
};

TEST(Accounts, FirstPasswordSignInCreatesTheOwnerOnlyOnce) {
  Fixture f;
  // The spaces and capitals check that the address is trimmed and lowercased before it is stored;
  // the name comes from the part before the @.
  auto first = f.accounts.sign_in_password("  Owner@Example.COM ", "owner-password");
  ASSERT_EQ(first.status, SignIn::ok) << first.error;
  EXPECT_TRUE(first.created_owner);
  EXPECT_TRUE(first.user.owner);
  EXPECT_EQ(first.user.email, "owner@example.com");
  EXPECT_EQ(first.user.name, "owner");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.token.rfind(TOKEN_PREFIX, 0), 0u);

  auto again = f.accounts.sign_in_password("owner@example.com", "owner-password");
  ASSERT_EQ(again.status, SignIn::ok);
  EXPECT_FALSE(again.created_owner);
  EXPECT_EQ(again.user.id, first.user.id);
  // Each sign-in issues a token of its own.
  EXPECT_NE(again.token, first.token);

  auto stranger = f.accounts.sign_in_password("other@example.com", "other-password");
  EXPECT_EQ(stranger.status, SignIn::denied);
  EXPECT_EQ(stranger.error, "Invalid email or password");
  // The refused stranger must not have left an account behind.
  EXPECT_EQ(f.accounts.user_count(), 1);
}

TEST(Accounts, FirstSignInWithUnusableCredentialsCreatesNothing) {
  Fixture f;
  // Each row breaks one rule: no @, a password that is too short, two @ signs, a space, and
  // nothing before the @.
  const std::pair<const char*, const char*> table[] = {
      {"no-at-sign", "long-enough-password"}, {"a@b.c", "short"}, {"two@@b.c", "long-enough-password"},
      {"sp ace@b.c", "long-enough-password"}, {"@b.c", "long-enough-password"},
  };
  for (auto [email, password] : table) {
    auto r = f.accounts.sign_in_password(email, password);
    EXPECT_EQ(r.status, SignIn::invalid) << email;
    EXPECT_FALSE(r.error.empty());
  }
  // A leftover account would matter here, because the first user in the database becomes the
  // owner.
  EXPECT_EQ(f.accounts.user_count(), 0);
}

TEST(Accounts, WrongPasswordAndUnknownAccountDoTheSameWork) {
  Fixture f;
  f.owner();
  // Read after owner(), so that its own password work is not counted.
  const auto before = f.accounts.password_checks();
  auto wrong = f.accounts.sign_in_password("owner@example.com", "not-the-password");
  EXPECT_EQ(f.accounts.password_checks(), before + 1);
  auto unknown = f.accounts.sign_in_password("nobody@example.com", "not-the-password");
  EXPECT_EQ(f.accounts.password_checks(), before + 2);
  EXPECT_EQ(wrong.status, SignIn::denied);
  EXPECT_EQ(unknown.status, SignIn::denied);
  // Equal work and equal text keep a caller from learning whether an address has an account.
  EXPECT_EQ(wrong.error, unknown.error);
}

TEST(Accounts, TokensExpireAfterTheirLifetime) {
  Fixture f;
  const auto r = f.accounts.sign_in_password("owner@example.com", "owner-password");
  ASSERT_TRUE(f.accounts.validate_token(r.token));
  *f.now = T0 + 2 * DAY - 1;
  // The lifetime is 2 * DAY from T0: one millisecond earlier the token still works, and at exactly
  // T0 + 2 * DAY it is refused.
  const auto user = f.accounts.validate_token(r.token);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "owner@example.com");
  *f.now = T0 + 2 * DAY;
  EXPECT_FALSE(f.accounts.validate_token(r.token));
  *f.now = T0;  // an expired token was deleted: turning the clock back does not revive it
  EXPECT_FALSE(f.accounts.validate_token(r.token));
}

TEST(Accounts, ForgedTokensAreRefusedWithTheSameWork) {
  Fixture f;
  const auto r = f.accounts.sign_in_password("owner@example.com", "owner-password");
  // The real prefix and id with another secret: the row is found, but the hash does not match.
  const std::string other_secret = r.token.substr(0, 4 + SECRET_ID_LEN) + std::string(SECRET_BODY_LEN, 'A');
  // The real secret under an id that has no row. The list below adds two strings without the token
  // layout, and each of the four must cost one secret check.
  const std::string other_id = std::string(TOKEN_PREFIX) + std::string(SECRET_ID_LEN, 'A') + r.token.substr(16);
  for (const std::string& t : {other_secret, other_id, std::string("garbage"), std::string()}) {
    const auto before = f.accounts.secret_checks();
    EXPECT_FALSE(f.accounts.validate_token(t)) << t;
    EXPECT_EQ(f.accounts.secret_checks(), before + 1) << t;
  }
}

TEST(Accounts, ApiKeysSignInUntilRevoked) {
  Fixture f;
  const User owner = f.owner();
  // The label is trimmed, and an empty one falls back to "API key". The key itself reads "tav_",
  // then the id, then the secret.
  const auto made = f.accounts.create_key(owner, "  laptop ");
  EXPECT_EQ(made.key.rfind("tav_", 0), 0u);
  EXPECT_EQ(made.info.label, "laptop");
  EXPECT_EQ(made.key.substr(4, SECRET_ID_LEN), made.info.id);
  EXPECT_EQ(f.accounts.create_key(owner, "").info.label, "API key");

  *f.now += 5000;
  const auto in = f.accounts.sign_in_key(made.key);
  ASSERT_EQ(in.status, SignIn::ok) << in.error;
  EXPECT_EQ(in.user.id, owner.id);
  ASSERT_TRUE(f.accounts.validate_token(in.token));
  const auto listed = f.accounts.list_keys(owner);
  ASSERT_EQ(listed.size(), 2u);
  // Both keys were created at T0, so this relies on the store listing equal times in insertion
  // order.
  EXPECT_EQ(listed[0].id, made.info.id);
  // The clock moved 5000 ms after creation, so the time of use cannot be mistaken for created_at.
  EXPECT_EQ(listed[0].last_used_at, T0 + 5000);

  EXPECT_TRUE(f.accounts.revoke_key(owner, made.info.id));
  EXPECT_FALSE(f.accounts.revoke_key(owner, made.info.id)) << "already revoked";
  EXPECT_EQ(f.accounts.sign_in_key(made.key).status, SignIn::denied);
  // The store deletes these tokens in the same transaction that revokes the key.
  EXPECT_FALSE(f.accounts.validate_token(in.token)) << "tokens made from a revoked key end with it";
  // The key with the default label is untouched by the other one's revocation.
  EXPECT_EQ(f.accounts.list_keys(owner).size(), 1u);
}

TEST(Accounts, KeysBelongToTheirAccount) {
  Fixture f;
  const User owner = f.owner();
  const auto added = f.accounts.add_user("second@example.com", "Second", "second-password");
  ASSERT_TRUE(std::holds_alternative<User>(added));
  const User second = std::get<User>(added);
  const auto key = f.accounts.create_key(owner, "mine");
  EXPECT_TRUE(f.accounts.list_keys(second).empty());
  // The update matches on the account as well as the key id, so it changes no row for another
  // user; the sign-in below proves that the key survived.
  EXPECT_FALSE(f.accounts.revoke_key(second, key.info.id));
  EXPECT_EQ(f.accounts.sign_in_key(key.key).status, SignIn::ok);
}

TEST(Accounts, BadKeysAreRefusedWithTheSameWork) {
  Fixture f;
  const User owner = f.owner();
  const auto key = f.accounts.create_key(owner, "k");
  // Found by its id but with the wrong secret; unknown_id is the reverse, a real secret under an
  // id that is not stored.
  const std::string wrong_secret = key.key.substr(0, 4 + SECRET_ID_LEN) + std::string(SECRET_BODY_LEN, 'z');
  const std::string unknown_id = "tav_" + std::string(SECRET_ID_LEN, 'z') + key.key.substr(4 + SECRET_ID_LEN);
  // The two malformed strings share one throttle entry and stay below its limit of 3, so all four
  // are denied. With four malformed ones the last would come back throttled and fail the test.
  for (const std::string& k : {wrong_secret, unknown_id, std::string("tav_short"), std::string("sk-123")}) {
    const auto before = f.accounts.secret_checks();
    const auto r = f.accounts.sign_in_key(k);
    EXPECT_EQ(r.status, SignIn::denied) << k;
    EXPECT_EQ(r.error, "Invalid API key");
    EXPECT_EQ(f.accounts.secret_checks(), before + 1) << k;
  }
}

TEST(Accounts, RepeatedFailuresLockTheAccountEvenForTheRightPassword) {
  Fixture f;
  f.owner();
  // The third failure reaches the free limit and starts the 1000 ms lock.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.accounts.sign_in_password("owner@example.com", "wrong-password").status, SignIn::denied) << i;
  }
  const auto checks = f.accounts.password_checks();
  // Other capitals, same account: the lock goes by the normalised address. The clock has not
  // moved, so the full 1000 ms remain.
  auto locked = f.accounts.sign_in_password("OWNER@example.com", "owner-password");
  EXPECT_EQ(locked.status, SignIn::throttled);
  EXPECT_EQ(locked.retry_after_ms, 1000);
  EXPECT_EQ(locked.error, "Too many failed sign-ins. Try again in 1 second.");
  EXPECT_EQ(f.accounts.password_checks(), checks) << "a locked attempt is not checked";

  *f.now += 1000;
  // The lock has just run out, so this attempt is checked and becomes the fourth failure, with a
  // lock of 2000 ms. Had the refused attempt above been counted too, the next line would see 4000.
  EXPECT_EQ(f.accounts.sign_in_password("owner@example.com", "wrong-password").status, SignIn::denied);
  EXPECT_EQ(f.accounts.sign_in_password("owner@example.com", "owner-password").retry_after_ms, 2000);
  *f.now += 2000;
  EXPECT_EQ(f.accounts.sign_in_password("owner@example.com", "owner-password").status, SignIn::ok);
  EXPECT_EQ(f.accounts.sign_in_password("owner@example.com", "wrong-password").status, SignIn::denied)
      << "a success starts the account's count afresh";
}

// Every caller of the service comes from the same loopback address: failures with made-up
// addresses or keys must not hold up the owner, while each address or key is slowed on its own,
// known or not, so a lock says nothing about which accounts exist.
TEST(Accounts, FailuresAreCountedPerAccountAndKeyNotPerCaller) {
  Fixture f;
  const User owner = f.owner();
  for (int i = 0; i < 24; ++i) {
    // A new address each round, so every one has a single failure and none is locked.
    EXPECT_EQ(f.accounts.sign_in_password("user" + std::to_string(i) + "@example.com", "pw-pw-pw-pw").status,
              SignIn::denied)
        << i;
    EXPECT_EQ(f.accounts.sign_in_key("tav_whatever" + std::to_string(i)).status, i < 3 ? SignIn::denied : SignIn::throttled)
        << "malformed keys share one entry: " << i;
  }
  // Succeeds after 24 failures for other addresses, and also clears the owner's count for the loop
  // below.
  EXPECT_EQ(f.accounts.sign_in_password("owner@example.com", "owner-password").status, SignIn::ok);
  const auto key = f.accounts.create_key(owner, "k");
  EXPECT_EQ(f.accounts.sign_in_key(key.key).status, SignIn::ok) << "a real key is not held up by malformed ones";

  // The same made-up address, again and again, is slowed exactly like a real one.
  for (const char* email : {"nobody@example.com", "owner@example.com"}) {
    // Three denials start the lock for either address; the fourth attempt is refused with the full
    // 1000 ms left, as the clock stands still.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.accounts.sign_in_password(email, "wrong-password").status, SignIn::denied);
    const auto locked = f.accounts.sign_in_password(email, "wrong-password");
    EXPECT_EQ(locked.status, SignIn::throttled) << email;
    EXPECT_EQ(locked.retry_after_ms, 1000) << email;
  }
  // A made-up key id is slowed on its own; the real key still signs in.
  const std::string forged = "tav_" + key.info.id.substr(0, SECRET_ID_LEN - 1) +
                             (key.info.id.back() == 'z' ? "y" : "z") + std::string(SECRET_BODY_LEN, 'a');
  // The forged id differs from the real one only in its last character. It has the full length, so
  // it is counted by its own id; in the malformed entry, locked by now, the first attempt would
  // already be throttled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.accounts.sign_in_key(forged).status, SignIn::denied);
  EXPECT_EQ(f.accounts.sign_in_key(forged).status, SignIn::throttled);
  EXPECT_EQ(f.accounts.sign_in_key(key.key).status, SignIn::ok);
}

TEST(Accounts, AddedAccountsFollowTheRules) {
  Fixture f;
  // add_user gives either the User or a text with the reason, so the variant's type tells success
  // from refusal.
  const auto first = f.accounts.add_user("First@Example.com", "", "first-password");
  ASSERT_TRUE(std::holds_alternative<User>(first));
  EXPECT_TRUE(std::get<User>(first).owner) << "the first account is the owner, however it is made";
  EXPECT_EQ(std::get<User>(first).name, "first");
  const auto second = f.accounts.add_user("second@example.com", " Maria ", "second-password");
  ASSERT_TRUE(std::holds_alternative<User>(second));
  EXPECT_FALSE(std::get<User>(second).owner);
  EXPECT_EQ(std::get<User>(second).name, "Maria");

  // An address already taken in its lowercase form, one without an @, and a password of seven
  // characters.
  const std::pair<const char*, const char*> refused[] = {
      {"first@example.com", "another-password"}, {"bad", "long-enough"}, {"third@example.com", "1234567"}};
  for (auto [email, password] : refused) {
    EXPECT_TRUE(std::holds_alternative<std::string>(f.accounts.add_user(email, "", password))) << email;
  }
  EXPECT_EQ(f.accounts.sign_in_password("SECOND@example.com", "second-password").status, SignIn::ok);
}

TEST(Accounts, DatabaseFileKeepsAccountsButNoSecrets) {
  // The process id in the name keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("tavio-accounts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "accounts.db").string();
  std::string key;
  {
    // Supplies only the options and the clock; the accounts of this test live in the file-backed
    // Store below. Leaving the block closes that Store, so the next block reads what was really
    // written.
    Fixture f;
    Store store(path);
    Accounts accounts(store, f.options());
    ASSERT_EQ(accounts.sign_in_password("owner@example.com", "owner-password").status, SignIn::ok);
    // std::get throws if the account was refused, so a failure here ends the test instead of
    // yielding an empty key.
    key = accounts.create_key(std::get<User>(accounts.add_user("x@example.com", "", "x-password-1")), "k").key;
  }
  {
    Fixture f;
    Store store(path);
    Accounts accounts(store, f.options());
    // Both accounts are back after reopening, and the sign-ins below check the password and the
    // key against the hashes read from the file.
    EXPECT_EQ(accounts.user_count(), 2);
    EXPECT_EQ(accounts.sign_in_password("owner@example.com", "owner-password").status, SignIn::ok);
    EXPECT_EQ(accounts.sign_in_key(key).status, SignIn::ok);
  }
  const std::string bytes = [&] {
    std::string all;
    // Reads the whole folder and not just accounts.db, because SQLite may keep data in files next
    // to it.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::FILE* fp = std::fopen(e.path().c_str(), "rb");
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) all.append(buf, n);
      std::fclose(fp);
    }
    return all;
  }();
  EXPECT_EQ(bytes.find("owner-password"), std::string::npos);
  // Looks for the secret part only; the key's id is stored as it is, so a search for the whole key
  // would prove less.
  EXPECT_EQ(bytes.find(key.substr(4 + SECRET_ID_LEN)), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavio::service
