// The token rows in the real store: writes land in the order they were made, so a sign-out
// issued after a save is never undone by that save.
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

}  // namespace
