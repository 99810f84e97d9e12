#include "zeph/store/database.h"

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "zeph/base/json_text.h"
#include "zeph/base/log.h"
#include "zeph/base/private_files.h"
#include "zeph/store/settings.h"

namespace zeph {
namespace fs = std::filesystem;
namespace json = boost::json;

StoreError::StoreError(std::string type, const std::string& message)
    : std::runtime_error(message), type_(std::move(type)), trace_(current_trace(2)) {}

namespace {
std::string error_type_for(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_CONSTRAINT:
      return "IntegrityError";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "DatabaseError";
    default:
      return "OperationalError";
  }
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw StoreError(error_type_for(rc), msg);
  }
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};
}  // namespace

void check_sqlite(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StoreError(error_type_for(rc), msg);
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  check_sqlite(db, sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), "prepare");
  return Statement(raw);
}

void set_sqlite_pragmas(sqlite3* db) {
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA busy_timeout=5000");
}

Engine::Engine(fs::path file, unsigned workers)
    : file_(std::move(file)),
      pool_(workers),
      ordered_(boost::asio::make_strand(pool_.get_executor())) {}

Engine::~Engine() { dispose(); }

void Engine::dispose() {
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
  }
  pool_.join();
  std::lock_guard lock(mutex_);
  idle_.clear();
  all_.clear();
}

sqlite3* Engine::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto* db = idle_.back();
      idle_.pop_back();
      return db;
    }
  }
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file_.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteHandle handle(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw StoreError(error_type_for(rc), msg);
  }
  set_sqlite_pragmas(raw);
  std::lock_guard lock(mutex_);
  all_.push_back(std::move(handle));
  return raw;
}

void Engine::release(sqlite3* db) {
  std::lock_guard lock(mutex_);
  idle_.push_back(db);
}

Engine::Lease::Lease(Engine& e) : engine(e), db(e.acquire()) {}
Engine::Lease::~Lease() {
  // A connection left inside a transaction (a failed step) is rolled back before reuse.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  engine.release(db);
}

void init_db(sqlite3* db) {
  Transaction tx(db);
  exec(db,
       "CREATE TABLE IF NOT EXISTS appsetting ("
       "key VARCHAR NOT NULL, value VARCHAR NOT NULL DEFAULT '', PRIMARY KEY (key))");
  tx.commit();
}

std::vector<AppSetting> read_appsettings(sqlite3* db) {
  auto stmt = prepare(db, "SELECT key, value FROM appsetting");
  std::vector<AppSetting> rows;
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    check_sqlite(db, rc, "step");
    auto text = [&](int col) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), col)))
               : std::string();
    };
    rows.push_back({text(0), text(1)});
  }
  return rows;
}

std::optional<std::string> read_appsetting(sqlite3* db, const std::string& key) {
  auto stmt = prepare(db, "SELECT value FROM appsetting WHERE key = ?");
  sqlite3_bind_text(stmt.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  check_sqlite(db, rc, "step");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)))
           : std::string();
}

void upsert_appsettings(sqlite3* db, const std::vector<AppSetting>& rows) {
  Transaction tx(db);
  auto stmt = prepare(db,
                      "INSERT INTO appsetting (key, value) VALUES (?, ?) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  for (auto& row : rows) {
    sqlite3_reset(stmt.get());
    sqlite3_bind_text(stmt.get(), 1, row.key.data(), static_cast<int>(row.key.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt.get(), 2, row.value.data(), static_cast<int>(row.value.size()),
                      SQLITE_TRANSIENT);
    check_sqlite(db, sqlite3_step(stmt.get()), "upsert");
  }
  stmt.reset();
  tx.commit();
}

void delete_appsettings(sqlite3* db, const std::vector<std::string>& keys) {
  Transaction tx(db);
  auto stmt = prepare(db, "DELETE FROM appsetting WHERE key = ?");
  for (auto& key : keys) {
    sqlite3_reset(stmt.get());
    sqlite3_bind_text(stmt.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    check_sqlite(db, sqlite3_step(stmt.get()), "delete");
  }
  stmt.reset();
  tx.commit();
}

std::unique_ptr<Engine> open_store(const fs::path& data_dir) {
  auto db_file = data_dir / "zeph.db";
  auto legacy = data_dir / "talon.db";
  std::error_code ec;
  if (fs::exists(legacy, ec) && !fs::exists(db_file, ec)) {
    fs::rename(legacy, db_file);  // throws filesystem_error
    // Its journal files travel with it, so no committed row is left behind.
    for (const char* suffix : {"-wal", "-shm"}) {
      auto from = legacy;
      from += suffix;
      auto to = db_file;
      to += suffix;
      if (fs::exists(from, ec) && !fs::exists(to, ec)) fs::rename(from, to, ec);
    }
  }
  // The store holds the sign-in tokens: only its owner reads it. SQLite gives its journal
  // files the database file's mode.
  make_private_file(db_file, /*create=*/true);
  for (const char* suffix : {"-wal", "-shm"}) {
    auto journal = db_file;
    journal += suffix;
    make_private_file(journal);
  }
  auto engine = std::make_unique<Engine>(db_file);
  engine->run_blocking([](sqlite3*) {});
  return engine;
}

void load_app_settings_from_db(Settings& s, Engine& engine) {
  auto rows = engine.run_blocking([](sqlite3* db) { return read_appsettings(db); });
  if (rows.empty()) return;
  json::object values;
  for (auto& row : rows) {
    boost::system::error_code ec;
    auto v = json::parse(row.value, ec);
    values[row.key] = ec ? json::value(row.value) : std::move(v);
  }
  s.apply_settings_dict(values);
}

std::vector<AppSetting> app_settings_rows(const Settings& s) {
  std::vector<AppSetting> rows;
  for (auto& [k, v] : s.to_settings_dict()) rows.push_back({std::string(k), json_ascii(v)});
  return rows;
}

boost::asio::awaitable<void> save_app_settings_to_db(const Settings& s, Engine& engine) {
  auto job = [rows = app_settings_rows(s)](sqlite3* db) { upsert_appsettings(db, rows); };
  // Ordered: two quick changes are stored in the order they were made.
  co_await engine.run_ordered(std::move(job));
}

}  // namespace zeph
