// The local store: the SQLite database DATA_DIR/"zeph.db" reached through one shared
// `Engine`. Store work runs on the engine's worker threads, never on the event loop; a
// coroutine awaits it:
//
//   auto rows = co_await engine.run([](sqlite3* db) { return read_appsettings(db); });
//
// Each worker call borrows one connection from the engine's pool (opened on first need, with
// the write-ahead journal and a 5000 ms busy time-out); a failure inside the call is thrown
// as StoreError and arrives in the awaiting coroutine as that exception.
//
// Threading: run() may be called from any thread; the function it is given runs on a worker
// thread and must touch nothing but its connection and what it owns. dispose() is called once,
// from the thread that owns the engine, after every run() has completed.
#pragma once

#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zeph {

struct Settings;

// A failure of the store. type() is a short kind ("OperationalError", "IntegrityError" ...).
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string type, const std::string& message);
  const std::string& type() const { return type_; }
  const std::string& trace() const { return trace_; }  // where it arose

 private:
  std::string type_;
  std::string trace_;
};

// Throws StoreError for a result code other than SQLITE_OK / SQLITE_DONE / SQLITE_ROW.
void check_sqlite(sqlite3* db, int rc, const char* what);

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;
Statement prepare(sqlite3* db, const char* sql);

// Runs "PRAGMA journal_mode=WAL" then "PRAGMA busy_timeout=5000" on a new connection.
void set_sqlite_pragmas(sqlite3* db);

class Engine {
 public:
  explicit Engine(std::filesystem::path file, unsigned workers = 2);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Runs fn(sqlite3*) on a worker thread; the awaiting coroutine resumes on its own executor
  // with fn's result, or with fn's exception thrown.
  template <class F>
  auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite3*>> {
    return boost::asio::co_spawn(pool_.get_executor(), on_worker(this, std::move(fn)),
                                 boost::asio::use_awaitable);
  }

  // As run(), but calls made through run_ordered() execute one at a time in the order they
  // were made (a write of a whole group of rows must not overtake a later one).
  template <class F>
  auto run_ordered(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite3*>> {
    return boost::asio::co_spawn(ordered_, on_worker(this, std::move(fn)),
                                 boost::asio::use_awaitable);
  }

  // Runs fn on the calling thread with a pooled connection (start-up and tests only).
  template <class F>
  auto run_blocking(F fn) -> std::invoke_result_t<F&, sqlite3*> {
    Lease lease(*this);
    return fn(lease.db);
  }

  // Waits for running work, stops the workers and closes every connection.
  void dispose();

 private:
  struct Lease {
    explicit Lease(Engine& e);
    ~Lease();
    Engine& engine;
    sqlite3* db;
  };
  template <class F>
  static auto on_worker(Engine* self, F fn)
      -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite3*>> {
    Lease lease(*self);
    co_return fn(lease.db);
  }
  sqlite3* acquire();
  void release(sqlite3* db);

  std::filesystem::path file_;
  boost::asio::thread_pool pool_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> ordered_;
  std::mutex mutex_;  // guards idle_ and all_
  std::vector<sqlite3*> idle_;
  std::vector<SqliteHandle> all_;
  bool disposed_ = false;
};

// One `appsetting` row.
struct AppSetting {
  std::string key;
  std::string value;
};

// Helpers for the worker side (call them inside Engine::run).
void init_db(sqlite3* db);  // creates missing tables, in one transaction
std::vector<AppSetting> read_appsettings(sqlite3* db);
std::optional<std::string> read_appsetting(sqlite3* db, const std::string& key);
// Updates or inserts every row, in one transaction; all or nothing.
void upsert_appsettings(sqlite3* db, const std::vector<AppSetting>& rows);
void delete_appsettings(sqlite3* db, const std::vector<std::string>& keys);

// Opening the store: the legacy "talon.db" is moved to "zeph.db" when only it exists; then
// the engine is made on "zeph.db" and a first connection opened (so a file that cannot be
// opened fails here).
std::unique_ptr<Engine> open_store(const std::filesystem::path& data_dir);

// Reads every row and applies them to the app settings (store wins). Blocking; start-up.
void load_app_settings_from_db(Settings& s, Engine& engine);
// The six app settings as rows (JSON text, non-ASCII as \u escapes), in their fixed order.
std::vector<AppSetting> app_settings_rows(const Settings& s);
// Writes the six rows in one transaction, off the loop.
boost::asio::awaitable<void> save_app_settings_to_db(const Settings& s, Engine& engine);

}  // namespace zeph
