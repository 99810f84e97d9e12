// The hosted JWT on the hot path: ensure_supabase_token with a valid JWT answers from memory,
// without any network call. Measured beside a baseline coroutine that only copies the token,
// so the figure reads as a ratio to the cost of the await itself.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

#include "zeph/auth/base64.h"
#include "zeph/auth/norvu_auth_client.h"

namespace {

namespace asio = boost::asio;
using namespace zeph::auth;

std::string valid_jwt() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64url_encode(R"({"sub":"user-42","aal":"aal1","exp":)" + std::to_string(now + 3600) +
                          "}") +
         ".c2ln";
}

struct Fixture {
  int network_calls = 0;
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  NorvuAuthClient client{
      AuthConfig{"norvu-phone-desktop", "https://web.invalid", "https://sb.invalid", "anon", 18741},
      store, std::make_shared<TokenProtector>(std::filesystem::temp_directory_path() / "zeph-bench-keys"),
      AuthClock::system(), [this](zeph::http_client::Request) -> asio::awaitable<zeph::http_client::Result<zeph::http_client::Response>> {
        ++network_calls;
        co_return zeph::http_client::Result<zeph::http_client::Response>::failure("no network in the benchmark");
      }};
  std::string jwt = valid_jwt();
  Fixture() {
    asio::io_context io;
    asio::co_spawn(io, client.apply_tokens({"oauth", "refresh", jwt, "sb-refresh", "u", "n", "e", 3600}),
                   asio::detached);
    io.run();
  }
};

void BM_EnsureSupabaseTokenValid(benchmark::State& state) {
  Fixture f;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto token = co_await f.client.ensure_supabase_token();
          benchmark::DoNotOptimize(token);
        }
      },
      asio::detached);
  io.run();
  if (f.network_calls != 0) state.SkipWithError("ensure_supabase_token made a network call");
  state.counters["network_calls"] = f.network_calls;
}
BENCHMARK(BM_EnsureSupabaseTokenValid);

asio::awaitable<std::optional<std::string>> copy_token(const std::string& jwt) { co_return jwt; }

void BM_BaselineAwaitCopy(benchmark::State& state) {
  std::string jwt = valid_jwt();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto token = co_await copy_token(jwt);
          benchmark::DoNotOptimize(token);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_BaselineAwaitCopy);

}  // namespace

BENCHMARK_MAIN();
