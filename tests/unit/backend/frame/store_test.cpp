// The store: the engine's connections and worker threads, the appsetting helpers, the
// legacy rename and the app settings' round trip.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "support/test_env.h"
#include "zeph/store/database.h"
#include "zeph/base/json_text.h"
#include "zeph/store/settings.h"

namespace zeph {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using norvu::test::TempDir;

// Runs one coroutine on a fresh loop to its end and returns its result.
template <class T>
T run_on_loop(asio::awaitable<T> task) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return *out;
}

TEST(Store, WorkRunsOffTheLoopThreadWithWalAndBusyTimeout) {
  TempDir tmp;
  auto engine = open_store(tmp.path());
  auto loop_thread = std::this_thread::get_id();
  struct Seen {
    std::thread::id thread;
    std::string journal;
    int busy = 0;
  };
  auto seen = run_on_loop([&]() -> asio::awaitable<Seen> {
    auto job = [](sqlite3* db) {
      Seen s{std::this_thread::get_id(), {}, 0};
      auto st = prepare(db, "PRAGMA journal_mode");
      sqlite3_step(st.get());
      s.journal = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
      auto bt = prepare(db, "PRAGMA busy_timeout");
      sqlite3_step(bt.get());
      s.busy = sqlite3_column_int(bt.get(), 0);
      return s;
    };
    co_return co_await engine->run(std::move(job));
  }());
  EXPECT_NE(seen.thread, loop_thread);
  EXPECT_EQ(seen.journal, "wal");
  EXPECT_EQ(seen.busy, 5000);
}

TEST(Store, FailuresArriveAsStoreErrorInTheCoroutine) {
  TempDir tmp;
  auto engine = open_store(tmp.path());
  auto what = run_on_loop([&]() -> asio::awaitable<std::string> {
    try {
      auto job = [](sqlite3* db) { prepare(db, "SELECT x FROM nowhere"); };
      co_await engine->run(std::move(job));
    } catch (const StoreError& e) {
      co_return e.type() + ": " + e.what();
    }
    co_return std::string("no failure");
  }());
  EXPECT_EQ(what.rfind("OperationalError: ", 0), 0u) << what;
  EXPECT_NE(what.find("no such table"), std::string::npos) << what;
}

TEST(Store, UpsertIsOneTransactionAndReadsBack) {
  TempDir tmp;
  auto engine = open_store(tmp.path());
  engine->run_blocking([](sqlite3* db) { init_db(db); });
  engine->run_blocking([](sqlite3* db) { upsert_appsettings(db, {{"a", "1"}, {"b", "2"}}); });
  engine->run_blocking([](sqlite3* db) { upsert_appsettings(db, {{"a", "10"}, {"c", ""}}); });
  auto rows = engine->run_blocking([](sqlite3* db) { return read_appsettings(db); });
  std::map<std::string, std::string> got;
  for (auto& r : rows) got[r.key] = r.value;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "10"}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(engine->run_blocking([](sqlite3* db) { return read_appsetting(db, "b"); }), "2");
  EXPECT_FALSE(engine->run_blocking([](sqlite3* db) { return read_appsetting(db, "zz"); }));

  // A failing batch leaves nothing of itself behind, and the connection stays usable.
  engine->run_blocking([](sqlite3* db) {
    sqlite3_exec(db,
                 "CREATE TRIGGER no_x BEFORE INSERT ON appsetting WHEN NEW.key = 'x' BEGIN SELECT "
                 "RAISE(ABORT, 'x refused'); END",
                 nullptr, nullptr, nullptr);
  });
  EXPECT_THROW(engine->run_blocking([](sqlite3* db) {
    upsert_appsettings(db, {{"d", "4"}, {"x", "5"}});
  }),
               StoreError);
  EXPECT_FALSE(engine->run_blocking([](sqlite3* db) { return read_appsetting(db, "d"); }));
  engine->run_blocking([](sqlite3* db) { delete_appsettings(db, {"a", "c"}); });
  EXPECT_EQ(engine->run_blocking([](sqlite3* db) { return read_appsettings(db); }).size(), 1u);
}

TEST(Store, ManyConcurrentRunsAllComplete) {
  TempDir tmp;
  auto engine = open_store(tmp.path());
  engine->run_blocking([](sqlite3* db) { init_db(db); });
  asio::io_context ioc;
  int done = 0;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          auto job = [i](sqlite3* db) {
            upsert_appsettings(db, {{"k" + std::to_string(i), std::to_string(i)}});
          };
          co_await engine->run(std::move(job));
          ++done;  // back on the loop thread: no lock needed
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(done, 50);
  EXPECT_EQ(engine->run_blocking([](sqlite3* db) { return read_appsettings(db); }).size(), 50u);
}

TEST(Store, OrderedRunsKeepTheirOrder) {
  TempDir tmp;
  auto engine = open_store(tmp.path());
  engine->run_blocking([](sqlite3* db) { init_db(db); });
  asio::io_context ioc;
  for (int i = 0; i < 200; ++i)
    asio::co_spawn(ioc, engine->run_ordered([i](sqlite3* db) {
      upsert_appsettings(db, {{"last", std::to_string(i)}});
    }),
                   asio::detached);
  ioc.run();
  EXPECT_EQ(engine->run_blocking([](sqlite3* db) { return read_appsetting(db, "last"); }), "199");
}

TEST(Store, AppSettingsRoundTripAndJsonText) {
  TempDir tmp;
  auto engine = open_store(tmp.path());
  engine->run_blocking([](sqlite3* db) { init_db(db); });
  Settings s;
  s.LANGUAGE = "fr";
  s.MIC_DEVICE_LABEL = "Micro \xc3\xa9\xf0\x9f\x8e\xa4 \"USB\"";
  s.RECAP_AEC_ENABLED = false;
  run_on_loop([&]() -> asio::awaitable<int> {
    co_await save_app_settings_to_db(s, *engine);
    co_return 0;
  }());
  auto rows = engine->run_blocking([](sqlite3* db) { return read_appsettings(db); });
  std::map<std::string, std::string> got;
  for (auto& r : rows) got[r.key] = r.value;
  EXPECT_EQ(got["language"], "\"fr\"");
  EXPECT_EQ(got["mic_device_label"], R"("Micro \u00e9\ud83c\udfa4 \"USB\"")");
  EXPECT_EQ(got["recap_aec_enabled"], "false");
  EXPECT_EQ(got.size(), 6u);

  Settings t;
  load_app_settings_from_db(t, *engine);
  EXPECT_EQ(t.LANGUAGE, "fr");
  EXPECT_EQ(t.MIC_DEVICE_LABEL, s.MIC_DEVICE_LABEL);
  EXPECT_FALSE(t.RECAP_AEC_ENABLED);
}

TEST(Store, LegacyRename) {
  TempDir tmp;
  {
    auto legacy = std::make_unique<Engine>(tmp / "talon.db");
    legacy->run_blocking([](sqlite3* db) {
      init_db(db);
      upsert_appsettings(db, {{"theme", "\"light\""}});
    });
  }
  auto engine = open_store(tmp.path());
  EXPECT_FALSE(fs::exists(tmp / "talon.db"));
  EXPECT_EQ(engine->run_blocking([](sqlite3* db) { return read_appsetting(db, "theme"); }),
            "\"light\"");
}

TEST(Store, OpeningAFolderFails) {
  TempDir tmp;
  fs::create_directories(tmp / "zeph.db");
  try {
    open_store(tmp.path());
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_FALSE(e.type().empty());
    EXPECT_FALSE(e.trace().empty());
  }
}

TEST(JsonText, AsciiEscapes) {
  struct Case {
    std::string in, want;
  };
  for (auto& c : std::vector<Case>{{"\"abc\"", "\"abc\""},
                                   {"\"\xc3\xa9\"", "\"\\u00e9\""},
                                   {"\"\xe2\x82\xac\"", "\"\\u20ac\""},
                                   {"\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
                                   {"\"\xff\"", "\"\\ufffd\""},
                                   {"\"\xc3\"", "\"\\ufffd\""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ascii_escape_json(c.in), c.want);
  }
}

}  // namespace
}  // namespace zeph
