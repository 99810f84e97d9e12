#include "zeph/auth/sqlite_token_store.h"

#include <algorithm>

#include "zeph/auth/token_protection.h"
#include "zeph/store/database.h"

namespace zeph::auth {

using StoreRows = std::map<std::string, std::string>;

boost::asio::awaitable<Result<StoreRows>> SqliteTokenStore::load(std::vector<std::string> keys) {
  Engine* engine = engine_();
  if (!engine) co_return Result<StoreRows>::failure("store not open");
  try {
    // One query over the table; the rows asked for are picked out here.
    // (Each job is a named local: g++ 12 mishandles lambda temporaries inside co_await.)
    auto job = [](sqlite3* db) { return read_appsettings(db); };
    auto rows = co_await engine->run(std::move(job));
    StoreRows out;
    for (auto& row : rows) {
      if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) out[row.key] = row.value;
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return Result<StoreRows>::failure(e.what());
  }
}

namespace {

void exec_sql(sqlite3* db, const char* sql) {
  check_sqlite(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// Token rows must not outlive their replacement or removal in the file: the connection
// overwrites freed content with zeros, and the write-ahead log, which still holds the pages
// as they were, is copied into the file and emptied afterwards. A checkpoint that readers
// hold up is left to the next write.
void scrub_freed_content(sqlite3* db) { exec_sql(db, "PRAGMA secure_delete=ON"); }
void settle_log(sqlite3* db) {
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

// Whether saving `rows` replaces a plain token with a protected one: rows that an earlier
// version wrote in plain text, whose older values (each refresh of that version) may lie in
// the file's free space from before it was scrubbed.
bool replaces_plain_tokens(sqlite3* db, const std::vector<AppSetting>& rows) {
  for (const auto& row : rows) {
    if (row.value.rfind(kProtectedMarker, 0) != 0) continue;
    auto old = read_appsetting(db, row.key);
    if (old && !old->empty() && old->rfind(kProtectedMarker, 0) != 0) return true;
  }
  return false;
}

// Runs one writing job on the engine; its failure becomes the Result's error. Writes run one
// at a time in the order they were made: a save must not land after a later sign-out (or an
// older save after a newer one).
template <typename Job>
boost::asio::awaitable<Result<Done>> write(Engine* engine, Job job) {
  if (!engine) co_return Result<Done>::failure("store not open");
  try {
    co_await engine->run_ordered(std::move(job));
    co_return Done{};
  } catch (const std::exception& e) {
    co_return Result<Done>::failure(e.what());
  }
}
}  // namespace

boost::asio::awaitable<Result<Done>> SqliteTokenStore::save(Rows rows) {
  std::vector<AppSetting> settings;
  for (auto& [k, v] : rows) settings.push_back({k, v});
  auto job = [settings = std::move(settings)](sqlite3* db) {
    scrub_freed_content(db);
    const bool migrating = replaces_plain_tokens(db, settings);
    upsert_appsettings(db, settings);
    // The file rebuilt once, so that nothing of the plain rows is left in its free pages.
    if (migrating) exec_sql(db, "VACUUM");
    settle_log(db);
    return 0;
  };
  co_return co_await write(engine_(), std::move(job));
}

boost::asio::awaitable<Result<Done>> SqliteTokenStore::remove(std::vector<std::string> keys) {
  auto job = [keys = std::move(keys)](sqlite3* db) {
    scrub_freed_content(db);
    delete_appsettings(db, keys);
    settle_log(db);
    return 0;
  };
  co_return co_await write(engine_(), std::move(job));
}

}  // namespace zeph::auth
