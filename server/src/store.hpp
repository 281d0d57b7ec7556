#pragma once
// The account database (SQLite): users, API keys and session tokens. Keys and tokens are kept
// as the hash of their secret part only. Not thread-safe: the owner serialises access.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace tavio::service {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UserRow {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string password_hash;
  bool owner = false;
  std::int64_t created_at = 0;
};

struct KeyRow {
  std::string id;
  std::int64_t user_id = 0;
  std::string secret_hash;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> revoked_at;
};

struct TokenRow {
  std::string id;
  std::int64_t user_id = 0;
  std::string secret_hash;
  std::optional<std::string> api_key_id;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

class Store {
 public:
  // Opens (creating when missing) the database file; ":memory:" gives a private one.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::int64_t user_count();
  std::optional<UserRow> user_by_email(const std::string& email);
  std::optional<UserRow> user_by_id(std::int64_t id);
  // Inserts a user; the first user of the database becomes the owner. Returns nullopt when
  // the e-mail is taken, or when `only_if_empty` and a user exists already.
  std::optional<UserRow> insert_user(const std::string& email, const std::string& name,
                                     const std::string& password_hash, std::int64_t now, bool only_if_empty);

  void insert_key(const KeyRow& key);
  std::optional<KeyRow> key_by_id(const std::string& id);
  std::vector<KeyRow> active_keys(std::int64_t user_id);
  void touch_key(const std::string& id, std::int64_t now);
  // Marks the user's key revoked and deletes the tokens made from it; false when the user
  // has no such active key.
  bool revoke_key(std::int64_t user_id, const std::string& id, std::int64_t now);

  void insert_token(const TokenRow& token);
  std::optional<TokenRow> token_by_id(const std::string& id);
  void delete_token(const std::string& id);
  void delete_expired_tokens(std::int64_t now);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
};

}  // namespace tavio::service
