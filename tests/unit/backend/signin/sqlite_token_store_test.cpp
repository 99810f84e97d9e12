// The token rows in the real store: writes land in the order they were made, so a sign-out
// issued after a save is never undone by that save; replaced and removed values leave
// nothing readable in the database file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/test_env.h"
#include "zeph/auth/norvu_auth_client.h"
#include "zeph/auth/sqlite_token_store.h"
#include "zeph/store/database.h"

namespace {

namespace asio = boost::asio;
using namespace zeph::auth;

Rows rows_of(const std::string& value) {
  Rows rows;
  for (const char* key : kTokenRowKeys) rows.emplace_back(key, value);
  return rows;
}

TEST(SqliteTokenStore, WritesLandInTheOrderTheyWereMade) {
  norvu::test::TempDir dir;
  auto engine = zeph::open_store(dir.path());
  engine->run_blocking([](sqlite3* db) { zeph::init_db(db); });
  SqliteTokenStore store([&] { return engine.get(); });
  std::vector<std::string> keys(std::begin(kTokenRowKeys), std::end(kTokenRowKeys));

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    int failures = 0;
    auto check = [&](auto r) {
      if (!r.ok()) ++failures;
    };
    // Many saves in flight at once, then a sign-out (odd rounds) or a last save.
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(io, store.save(rows_of("v" + std::to_string(i) + std::string(2000, 'x'))),
                     [&](std::exception_ptr, auto r) { check(r); });
    }
    if (round % 2) {
      asio::co_spawn(io, store.remove(keys), [&](std::exception_ptr, auto r) { check(r); });
    } else {
      asio::co_spawn(io, store.save(rows_of("last")), [&](std::exception_ptr, auto r) { check(r); });
    }
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(failures, 0);
    auto rows = engine->run_blocking([](sqlite3* db) { return zeph::read_appsettings(db); });
    std::map<std::string, std::string> got;
    for (auto& r : rows) got[r.key] = r.value;
    for (const char* key : kTokenRowKeys) {
      SCOPED_TRACE(key);
      if (round % 2) {
        EXPECT_EQ(got.count(key), 0u);
      } else {
        EXPECT_EQ(got[key].substr(0, 8), "last");
      }
    }
  }
}

// Runs one call of the store to its end.
template <typename Call>
void run(Call call) {
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(io, call(), [&](std::exception_ptr, auto r) { ok = r.ok(); });
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ok);
}

// Every byte of the database file and of its write-ahead log, as `strings` would read them.
std::string file_bytes(const std::filesystem::path& dir) {
  return norvu::test::read_file(dir / "zeph.db") + norvu::test::read_file(dir / "zeph.db-wal");
}

TEST(SqliteTokenStore, ReplacedAndRemovedValuesLeaveNothingReadableInTheFile) {
  norvu::test::TempDir dir;
  // An earlier version's rows in plain text, refreshed once by a build of SQLite that leaves
  // freed content in place (its first values lie in free space since then).
  {
    auto engine = zeph::open_store(dir.path());
    engine->run_blocking([](sqlite3* db) {
      sqlite3_exec(db, "PRAGMA secure_delete=OFF", nullptr, nullptr, nullptr);
      zeph::init_db(db);
      zeph::upsert_appsettings(db, {{"norvu_refresh_token", "plain-refresh-first" + std::string(300, 'r')},
                                    {"norvu_access_token", "plain-access-first" + std::string(300, 'a')}});
      zeph::upsert_appsettings(db, {{"norvu_refresh_token", "plain-refresh-second"},
                                    {"norvu_access_token", "plain-access-second"}});
    });
  }
  ASSERT_NE(file_bytes(dir.path()).find("plain-refresh-first"), std::string::npos)
      << "the fixture leaves the older value in the file";

  auto engine = zeph::open_store(dir.path());
  SqliteTokenStore store([&] { return engine.get(); });
  const std::string sealed = std::string(kProtectedMarker) + std::string(40, 'A');
  run([&] { return store.save({{"norvu_refresh_token", sealed}, {"norvu_access_token", sealed}}); });
  const std::string bytes = file_bytes(dir.path());
  for (const char* plain : {"plain-refresh-first", "plain-refresh-second", "plain-access-first",
                            "plain-access-second"}) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(bytes.find(plain), std::string::npos);
  }
  EXPECT_NE(bytes.find(sealed), std::string::npos);

  // Rows replaced and removed later on are gone from the file too.
  run([&] { return store.save({{"norvu_username", "agent-name-one"}}); });
  run([&] { return store.save({{"norvu_username", "agent-name-two"}}); });
  run([&] { return store.remove({"norvu_username", "norvu_refresh_token"}); });
  const std::string after = file_bytes(dir.path());
  for (const std::string& gone : {std::string("agent-name-one"), std::string("agent-name-two")}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(after.find(gone), std::string::npos);
  }
  auto rows = engine->run_blocking([](sqlite3* db) { return zeph::read_appsettings(db); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "norvu_access_token");
}

}  // namespace
