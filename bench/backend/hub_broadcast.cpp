// One "/ws" broadcast in process: ConnectionManager::broadcast of an incoming-call event to
// 10, 100 and 1,000 loopback clients, from the call until every frame is handed to the
// kernel, beside the baseline of one plain write() of the same frame bytes to as many
// sockets, the two measured alternately in the same run. After every iteration each client
// of both sides is read and must hold exactly one copy of the frame, or the run fails.
// Counters: hub_us and plain_us (medians), ratio (hub_us / plain_us), and both per client.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "unit/backend/http/ws_pairs.h"
#include "zeph/http/ws_hub.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void raise_fd_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The event the incoming-call trigger sends.
boost::json::object incoming_call() {
  boost::json::object event;
  event["type"] = "phone:incoming_call";
  event["caller"] = "+15551234567";
  event["call_id"] = "call-0123456789abcdef";
  event["agent_id"] = "agent-42";
  event["ts"] = zeph::utc_now_iso();
  return event;
}

// Everything a socket holds right now (it is non-blocking).
std::string read_available(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_HubBroadcast(benchmark::State& state) {
  raise_fd_limit();
  const int n = static_cast<int>(state.range(0));
  // The hub's loop holds only the hub's server ends; every client, and the baseline's
  // sockets, are on a loop that is not run while measuring.
  asio::io_context io, others;
  zeph::ConnectionManager hub;
  auto pairs = norvu::test::make_ws_pairs(io, others, hub, n);
  std::vector<int> hub_clients;
  for (auto& p : pairs) {
    p.client->next_layer().non_blocking(true);
    hub_clients.push_back(p.client->next_layer().native_handle());
  }

  // The baseline's sockets: as many plain loopback connections.
  tcp::acceptor acceptor(others, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> plain_servers, plain_clients;
  std::vector<int> plain_server_fds, plain_client_fds;
  for (int i = 0; i < n; ++i) {
    plain_clients.emplace_back(others).connect(acceptor.local_endpoint());
    plain_servers.push_back(acceptor.accept());
    plain_servers.back().set_option(tcp::no_delay(true));
    plain_clients.back().non_blocking(true);
    plain_server_fds.push_back(plain_servers.back().native_handle());
    plain_client_fds.push_back(plain_clients.back().native_handle());
  }

  const auto event = incoming_call();
  auto broadcast = [&] {
    hub.broadcast(event);
    while (io.poll() > 0) {
    }
  };
  // Every client holds exactly one copy of `frame`.
  auto each_holds = [](const std::vector<int>& fds, const std::string& frame) {
    bool ok = true;
    for (int fd : fds) ok = read_available(fd) == frame && ok;
    return ok;
  };

  // The frame as the hub sends it; the baseline writes these very bytes.
  broadcast();
  const std::string frame = read_available(hub_clients.front());
  if (frame.empty() || !each_holds({hub_clients.begin() + 1, hub_clients.end()}, frame)) {
    state.SkipWithError("the hub's clients did not all get the same frame");
    return;
  }

  std::vector<double> hub_us, plain_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    broadcast();
    const auto t1 = Clock::now();
    bool written = true;
    for (int fd : plain_server_fds)
      written = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) && written;
    const auto t2 = Clock::now();
    if (hub.size() != static_cast<std::size_t>(n) || !each_holds(hub_clients, frame)) {
      state.SkipWithError("a hub client lost the frame or its connection");
      break;
    }
    if (!written || !each_holds(plain_client_fds, frame)) {
      state.SkipWithError("a baseline write failed or a baseline client lost the frame");
      break;
    }
    hub_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    plain_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (hub_us.empty()) return;
  const double hub_median = median(hub_us), plain = median(plain_us);
  state.counters["clients"] = n;
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["hub_us"] = hub_median;
  state.counters["plain_us"] = plain;
  state.counters["hub_us_per_client"] = hub_median / n;
  state.counters["plain_us_per_client"] = plain / n;
  state.counters["ratio"] = hub_median / plain;
}
BENCHMARK(BM_HubBroadcast)->Arg(10)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubBroadcast)->Arg(100)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubBroadcast)->Arg(1000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
