// PKCE values, JWT claims, the protection of token rows at rest and the asynchronous lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <set>

#include "signin_test_util.h"
#include "support/test_env.h"
#include "zeph/auth/async_lock.h"
#include "zeph/auth/base64.h"
#include "zeph/auth/jwt.h"
#include "zeph/auth/pkce.h"
#include "zeph/auth/token_protection.h"

namespace {

using namespace zeph::auth;
using signin_test::make_jwt;

TEST(Pkce, RandomValuesHaveTheirLengthAndAlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto v = random_urlsafe(64);
    EXPECT_EQ(v.size(), 86u);
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(v);
    EXPECT_EQ(random_urlsafe(32).size(), 43u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Jwt, ClaimsAreReadOrNothingOnAnyFault) {
  const std::string good = make_jwt(R"({"exp":1800000300,"aal":"aal2"})");
  EXPECT_EQ(jwt_exp(good), 1800000300.0);
  EXPECT_EQ(jwt_text_claim(good, "aal"), "aal2");
  EXPECT_EQ(jwt_exp(make_jwt(R"({"exp":1800000300.9})")), 1800000300.0);

  struct Case {
    const char* name;
    std::string token;
  } bad[] = {
      {"empty", ""},
      {"one part", "abc"},
      {"two parts", "a." + base64url_encode(R"({"exp":5})")},
      {"four parts", make_jwt(R"({"exp":5})") + ".x"},
      {"not base64", "a.!!!.c"},
      {"impossible length", "a.abcde.c"},
      {"not JSON", "a." + base64url_encode("not json") + ".c"},
      {"not an object", "a." + base64url_encode("[1,2]") + ".c"},
      {"exp not a number", make_jwt(R"({"exp":"soon","aal":5})")},
      {"no exp", make_jwt(R"({"aal":"aal1"})")},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jwt_exp(c.token), 0.0);
  }
  EXPECT_EQ(jwt_text_claim(make_jwt(R"({"aal":5})"), "aal"), std::nullopt);
  EXPECT_EQ(jwt_text_claim("a.b", "aal"), std::nullopt);
  // Padding is optional.
  std::string padded = "a." + base64url_encode(R"({"exp":7})") + "==.c";
  EXPECT_EQ(jwt_exp(padded), 7.0);
}

TEST(TokenProtection, ProtectedValuesRoundTripAndOlderPlainRowsReadAsTheyStand) {
  norvu::test::TempDir dir;
  TokenProtector p(dir / "keys");
  auto stored = p.protect("secret-token");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind(kProtectedMarker, 0), 0u);
  EXPECT_EQ(stored->find("secret-token"), std::string::npos);
  EXPECT_NE(*stored, *p.protect("secret-token"));  // a fresh nonce each time
  EXPECT_EQ(p.unprotect(*stored), "secret-token");
  EXPECT_EQ(*p.protect(""), "");
  EXPECT_EQ(p.unprotect(""), "");
  EXPECT_EQ(p.unprotect("plain-token-from-before"), "plain-token-from-before");

  // Another instance with the same folder (the next run) reads it; the key file is private.
  TokenProtector again(dir / "keys");
  EXPECT_EQ(again.unprotect(*stored), "secret-token");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "keys" / "token.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TokenProtection, AValueThatDoesNotDecryptReadsAsEmpty) {
  norvu::test::TempDir dir;
  TokenProtector mine(dir / "mine");
  TokenProtector theirs(dir / "theirs");
  auto stored = *mine.protect("secret-token");
  EXPECT_EQ(theirs.unprotect(stored), "");  // another user's key
  std::string tampered = stored;
  char& c = tampered[kProtectedMarker.size() + 20];  // inside the cipher text
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(mine.unprotect(tampered), "");
  EXPECT_EQ(mine.unprotect(std::string(kProtectedMarker) + "not base64!"), "");
  EXPECT_EQ(mine.unprotect(std::string(kProtectedMarker) + "AAAA"), "");
  // No key made yet in this folder: nothing decrypts, nothing is created by reading.
  TokenProtector fresh(dir / "fresh");
  EXPECT_EQ(fresh.unprotect(stored), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "fresh" / "token.key"));
}

TEST(TokenProtection, AKeyThatCannotBeReadIsNeverReplacedButAShortOneIs) {
  norvu::test::TempDir dir;
  // A key file that cannot be read (here: a folder in its place) stops protection, and
  // nothing is written over it.
  std::filesystem::create_directories(dir / "keys" / "token.key");
  TokenProtector blocked(dir / "keys");
  std::string error;
  EXPECT_EQ(blocked.protect("secret-token", &error), std::nullopt);
  EXPECT_NE(error.find("read key file"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "keys" / "token.key"));

  // A key file of the wrong size is replaced by a usable key.
  std::filesystem::create_directories(dir / "short");
  { std::ofstream(dir / "short" / "token.key") << "too short"; }
  TokenProtector mended(dir / "short");
  auto stored = mended.protect("secret-token");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::filesystem::file_size(dir / "short" / "token.key"), 32u);
  EXPECT_EQ(TokenProtector(dir / "short").unprotect(*stored), "secret-token");
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "short")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(TokenProtection, DefaultFolderFollowsXdgConfigHome) {
  norvu::test::TempDir dir;
  norvu::test::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_EQ(TokenProtector::default_key_dir(), dir.path() / "com.norvu.phone");
}

TEST(AsyncLockTest, HoldersTakeTurnsInArrivalOrder) {
  boost::asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> events;
  auto worker = [&](std::string name) -> boost::asio::awaitable<void> {
    auto guard = co_await lock.acquire();
    events.push_back(name + " in");
    boost::asio::steady_timer t(io, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    events.push_back(name + " out");
  };
  for (auto n : {"a", "b", "c"}) boost::asio::co_spawn(io, worker(n), boost::asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLockTest, AWaiterWhoseTaskIsCancelledLeavesWithoutTheLock) {
  boost::asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> events;
  int holders = 0;
  auto worker = [&](std::string name, int hold_ms) -> boost::asio::awaitable<void> {
    try {
      auto guard = co_await lock.acquire();
      ++holders;
      events.push_back(name + " in" + (holders > 1 ? " (shared!)" : ""));
      boost::asio::steady_timer t(io, std::chrono::milliseconds(hold_ms));
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      --holders;
      events.push_back(name + " out");
    } catch (const boost::system::system_error& e) {
      events.push_back(name + " cancelled");
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
  };
  boost::asio::cancellation_signal stop_b;
  boost::asio::co_spawn(io, worker("a", 50), boost::asio::detached);
  boost::asio::co_spawn(io, worker("b", 5), boost::asio::bind_cancellation_slot(stop_b.slot(), boost::asio::detached));
  boost::asio::co_spawn(io, worker("c", 5), boost::asio::detached);
  boost::asio::steady_timer later(io, std::chrono::milliseconds(10));
  later.async_wait([&](auto) {
    EXPECT_EQ(lock.waiting(), 2u);
    stop_b.emit(boost::asio::cancellation_type::terminal);
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "b cancelled", "a out", "c in", "c out"}));
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
