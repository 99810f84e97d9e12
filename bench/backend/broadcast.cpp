// One broadcast of the "/ws" hub reaching 100 clients: the time from sending the
// incoming-call trigger (POST /api/phone/inbound) to the last of the 100 clients holding the
// event, beside the same trigger with no client (its plain HTTP round trip) in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";

struct Backend {
  norvu::test::TempDir tmp{"norvu-bench-bcast"};
  std::uint16_t port = norvu::test::free_port();
  std::unique_ptr<norvu::test::ChildProcess> child;
  Backend() {
    norvu::test::ChildOptions o;
    o.argv = {NORVU_BACKEND_EXE, "--port", std::to_string(port)};
    o.env = {{"NORVU_PHONE_DATA_PATH", (tmp / "data").string()},
             {"NORVU_PHONE_BACKEND_TOKEN", kToken},
             {"NORVU_PHONE_LOG_LEVEL", "WARNING"},
             {"NORVU_PHONE_ENV_FILE", std::nullopt}};
    child = std::make_unique<norvu::test::ChildProcess>(o);
    norvu::test::wait_for_port(port, std::chrono::seconds(10));
  }
};

// A keep-alive HTTP connection for the trigger.
struct Trigger {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::string host;
  explicit Trigger(std::uint16_t port) : host("127.0.0.1:" + std::to_string(port)) {
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The trigger's status (200 when it did its work).
  unsigned fire() {
    beast::http::request<beast::http::empty_body> req{beast::http::verb::post, "/api/phone/inbound",
                                                      11};
    req.set(beast::http::field::host, host);
    req.keep_alive(true);
    beast::http::write(stream, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res);
    return res.result_int();
  }
};

void BM_BroadcastTo100Clients(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Backend backend;
  asio::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  for (int i = 0; i < n; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend.port));
    ws->handshake("127.0.0.1:" + std::to_string(backend.port), std::string("/ws?token=") + kToken);
    // One round trip each, so the hub holds every client before measuring.
    ws->write(asio::buffer(std::string(R"({"type":"ping"})")));
    beast::flat_buffer b;
    ws->read(b);
    clients.push_back(std::move(ws));
  }
  Trigger trigger(backend.port);
  std::vector<beast::flat_buffer> buffers(n);
  for (auto _ : state) {
    int received = 0;
    for (int i = 0; i < n; ++i) {
      clients[i]->async_read(buffers[i], [&, i](beast::error_code ec, std::size_t) {
        if (!ec) ++received;
        buffers[i].clear();
      });
    }
    auto t0 = Clock::now();
    if (trigger.fire() != 200) {
      state.SkipWithError("the trigger did not answer 200");
      break;
    }
    ioc.restart();
    while (received < n && Clock::now() - t0 < std::chrono::seconds(10))
      ioc.run_one_for(std::chrono::seconds(1));
    auto t1 = Clock::now();
    if (received < n) {
      state.SkipWithError("not every client got the event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["clients"] = n;
}
// Arg 0 is the baseline: the trigger's own HTTP round trip with nobody listening.
BENCHMARK(BM_BroadcastTo100Clients)
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
