#include "zeph/auth/sqlite_token_store.h"

#include <algorithm>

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
    upsert_appsettings(db, settings);
    return 0;
  };
  co_return co_await write(engine_(), std::move(job));
}

boost::asio::awaitable<Result<Done>> SqliteTokenStore::remove(std::vector<std::string> keys) {
  auto job = [keys = std::move(keys)](sqlite3* db) {
    delete_appsettings(db, keys);
    return 0;
  };
  co_return co_await write(engine_(), std::move(job));
}

}  // namespace zeph::auth
