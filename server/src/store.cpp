#include "store.hpp"

#include <sqlite3.h>
#include <utility>

namespace tavio::service {
namespace {

// One prepared statement, finalised on scope exit.
class Stmt {
 public:
  // The destructor does not run when this throws, but SQLite leaves st_ null after a failed
  // prepare, so there is nothing to finalise.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the argument may be gone by
    // the time of step().
    return check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& bind_blob(int i, const std::string& v) {
    return check(sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  // An absent value binds NULL, whereas an empty string binds zero-length text, which a NOT NULL
  // column accepts.
  Stmt& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, *v) : check(sqlite3_bind_null(st_, i));
  }

  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
    return false;
  }
  // Steps until SQLITE_DONE, so a write is complete before the caller reads sqlite3_changes or
  // commits.
  void run() {
    while (step()) {
    }
  }

  std::int64_t i64(int c) { return sqlite3_column_int64(st_, c); }
  std::string text(int c) {
    // The pointer is fetched before the length, since the first call may convert the value. SQLite
    // gives a null pointer for NULL and for zero-length values; both become "", so opt_text tests
    // for NULL first.
    const auto* p = sqlite3_column_blob(st_, c);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, c));
  }
  bool null(int c) { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  std::optional<std::int64_t> opt_i64(int c) { return null(c) ? std::nullopt : std::optional(i64(c)); }
  std::optional<std::string> opt_text(int c) { return null(c) ? std::nullopt : std::optional(text(c)); }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) fail();
    return *this;
  }
  [[noreturn]] void fail() { throw StoreError(std::string("database: ") + sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs at each open, hence IF NOT EXISTS; a column edited here does not reach a table that exists
// already. tokens.api_key_id has no REFERENCES clause, so no cascade clears those tokens:
// revoke_key deletes them itself, helped by the tokens_key index.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  owner INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  secret_hash BLOB NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS api_keys_user ON api_keys(user_id);
CREATE TABLE IF NOT EXISTS tokens (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  secret_hash BLOB NOT NULL,
  api_key_id TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_key ON tokens(api_key_id);
PRAGMA user_version = 1;
)sql";

// read_user reads by position, so a change of order here needs the same change there.
constexpr const char* USER_COLUMNS = "id, email, name, password_hash, owner, created_at";

UserRow read_user(Stmt& s) {
  return UserRow{s.i64(0), s.text(1), s.text(2), s.text(3), s.i64(4) != 0, s.i64(5)};
}

// The SELECTs in key_by_id and active_keys must list their columns in exactly this order.
KeyRow read_key(Stmt& s) {
  return KeyRow{s.text(0), s.i64(1), s.text(2), s.text(3), s.i64(4), s.opt_i64(5), s.opt_i64(6)};
}

}  // namespace

Store::Store(const std::string& path) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that owns the message, so the text is copied before
    // the close.
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StoreError("cannot open " + path + ": " + why);
  }
  // Waits up to 5 seconds for another connection's lock before reporting the database as busy.
  sqlite3_busy_timeout(db_, 5000);
  try {
    exec("PRAGMA journal_mode = WAL");
    // SQLite sets this per connection, so it is needed at each open for ON DELETE CASCADE to work.
    exec("PRAGMA foreign_keys = ON");
    exec(SCHEMA);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the handle is closed here.
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw StoreError("database: " + why);
  }
}

std::int64_t Store::user_count() {
  Stmt s(db_, "SELECT COUNT(*) FROM users");
  s.step();
  return s.i64(0);
}

std::optional<UserRow> Store::user_by_email(const std::string& email) {
  Stmt s(db_, (std::string("SELECT ") + USER_COLUMNS + " FROM users WHERE email = ?1").c_str());
  s.bind(1, email);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

std::optional<UserRow> Store::user_by_id(std::int64_t id) {
  Stmt s(db_, (std::string("SELECT ") + USER_COLUMNS + " FROM users WHERE id = ?1").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

std::optional<UserRow> Store::insert_user(const std::string& email, const std::string& name,
                                          const std::string& password_hash, std::int64_t now, bool only_if_empty) {
  // One statement, so two first sign-ins racing cannot both become the owner.
  Stmt s(db_,
         "INSERT OR IGNORE INTO users (email, name, password_hash, owner, created_at) "
         "SELECT ?1, ?2, ?3, NOT EXISTS (SELECT 1 FROM users), ?4 "
         "WHERE ?5 = 0 OR NOT EXISTS (SELECT 1 FROM users)");
  s.bind(1, email).bind(2, name).bind(3, password_hash).bind(4, now).bind(5, std::int64_t{only_if_empty ? 1 : 0});
  s.run();
  // Both refusals end as zero changed rows: OR IGNORE skips a taken address, and with ?5 = 1 and a
  // user present the WHERE clause selects nothing. The count must be read before another write on
  // this connection.
  if (sqlite3_changes(db_) == 0) return std::nullopt;
  return user_by_id(sqlite3_last_insert_rowid(db_));
}

// Leaves last_used_at and revoked_at NULL whatever `key` holds; an unknown user_id breaks the
// foreign key and throws.
void Store::insert_key(const KeyRow& key) {
  Stmt s(db_, "INSERT INTO api_keys (id, user_id, secret_hash, label, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, key.id).bind(2, key.user_id).bind_blob(3, key.secret_hash).bind(4, key.label).bind(5, key.created_at);
  s.run();
}

std::optional<KeyRow> Store::key_by_id(const std::string& id) {
  Stmt s(db_,
         "SELECT id, user_id, secret_hash, label, created_at, last_used_at, revoked_at FROM api_keys WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_key(s);
}

// Keys with the same created_at keep their insertion order through rowid.
std::vector<KeyRow> Store::active_keys(std::int64_t user_id) {
  Stmt s(db_,
         "SELECT id, user_id, secret_hash, label, created_at, last_used_at, revoked_at FROM api_keys "
         "WHERE user_id = ?1 AND revoked_at IS NULL ORDER BY created_at, rowid");
  s.bind(1, user_id);
  std::vector<KeyRow> out;
  while (s.step()) out.push_back(read_key(s));
  return out;
}

void Store::touch_key(const std::string& id, std::int64_t now) {
  Stmt s(db_, "UPDATE api_keys SET last_used_at = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, now);
  s.run();
}

bool Store::revoke_key(std::int64_t user_id, const std::string& id, std::int64_t now) {
  // Takes the write lock up front, so a busy database throws here, outside the try, with no
  // transaction to roll back.
  exec("BEGIN IMMEDIATE");
  try {
    // Requiring revoked_at IS NULL keeps the first revocation time and makes a second call return
    // false.
    Stmt s(db_, "UPDATE api_keys SET revoked_at = ?3 WHERE id = ?1 AND user_id = ?2 AND revoked_at IS NULL");
    s.bind(1, id).bind(2, user_id).bind(3, now);
    s.run();
    const bool changed = sqlite3_changes(db_) > 0;
    if (changed) {
      Stmt d(db_, "DELETE FROM tokens WHERE api_key_id = ?1");
      d.bind(1, id);
      d.run();
    }
    exec("COMMIT");
    return changed;
  } catch (...) {
    // Called directly because exec() could throw here and replace the error being passed on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::insert_token(const TokenRow& token) {
  Stmt s(db_,
         "INSERT INTO tokens (id, user_id, secret_hash, api_key_id, created_at, expires_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, token.id).bind(2, token.user_id).bind_blob(3, token.secret_hash).bind(4, token.api_key_id);
  s.bind(5, token.created_at).bind(6, token.expires_at);
  s.run();
}

std::optional<TokenRow> Store::token_by_id(const std::string& id) {
  Stmt s(db_, "SELECT id, user_id, secret_hash, api_key_id, created_at, expires_at FROM tokens WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return TokenRow{s.text(0), s.i64(1), s.text(2), s.opt_text(3), s.i64(4), s.i64(5)};
}

void Store::delete_token(const std::string& id) {
  Stmt s(db_, "DELETE FROM tokens WHERE id = ?1");
  s.bind(1, id);
  s.run();
}

void Store::delete_expired_tokens(std::int64_t now) {
  // A token is expired at the very millisecond of expires_at, hence <= and not <.
  Stmt s(db_, "DELETE FROM tokens WHERE expires_at <= ?1");
  s.bind(1, now);
  s.run();
}

}  // namespace tavio::service
