// The live transcription relay's cost, through the real backend process:
//   - audio: the latency of one desktop frame (2880 samples) from the recap client's send to
//     the dictation service holding it;
//   - transcript: the latency of one transcript text from the dictation service's send to a
//     "/ws" client holding the "transcription_update" frame;
// each as p50/p99 over sequential round trips, beside the same traffic sent directly (the
// loopback's own cost) and through nginx proxying the same WebSocket, in the same run. The
// added latency of the relay and of nginx is their figure minus the direct one.
//   - CPU: the backend's processor time per relayed call (both channels at 48 kHz in real
//     time, an interim text every 0.5 s on each), as a share of one core.
// The dictation service is a WebSocket server in this process (its own thread), so one steady
// clock times both ends.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"
#include "zeph/store/database.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr const char* kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTciLCJleHAiOjQxMDI0NDQ4MDAsImFhbCI6ImFhbDEifQ."
    "c2lnbmF0dXJl";
constexpr std::size_t kFrameBytes = 5760;

std::string envelope(const std::string& text) {
  return R"({"type":"application","data":"{\"type\":\"text\",\"buffer\":\")" + text +
         R"(\",\"status\":\"interim_user_input\"}"})";
}

// The dictation service: accepts WebSockets, notes when each numbered audio frame arrives,
// and sends texts on request. Kinds by path: "relay" (the backend's upstream), "nginx", "direct".
class Upstream {
 public:
  Upstream() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Upstream() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits until frame `seq` of `kind` arrived; its arrival time.
  std::optional<Clock::time_point> arrival(const std::string& kind, std::uint64_t seq) {
    std::unique_lock lock(m_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return arrivals_.count({kind, seq}) != 0; });
    if (!ok) return std::nullopt;
    auto t = arrivals_[{kind, seq}];
    arrivals_.erase({kind, seq});
    return t;
  }
  std::size_t connections(const std::string& kind) {
    std::lock_guard lock(m_);
    return count(kind);
  }
  bool wait_for(const std::string& kind, std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count(kind) >= n; });
  }
  // Sends `text` on every connection of `kind`; the moment it was handed to the socket.
  Clock::time_point send(const std::string& kind, std::string text) {
    std::promise<Clock::time_point> sent;
    auto f = sent.get_future();
    asio::post(ioc_, [this, kind, text = std::move(text), &sent]() mutable {
      auto t = Clock::now();
      for (auto& s : sessions_)
        if (s->kind == kind) {
          auto data = std::make_shared<std::string>(text);
          s->ws.text(true);
          s->ws.async_write(asio::buffer(*data), [data, s](beast::error_code, std::size_t) {});
        }
      sent.set_value(t);
    });
    return f.get();
  }

 private:
  struct Session {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::string kind;
  };
  std::size_t count(const std::string& kind) const {
    std::size_t n = 0;
    for (auto& s : sessions_)
      if (s->kind == kind) ++n;
    return n;
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, session(std::make_shared<Session>(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> session(std::shared_ptr<Session> s) {
    beast::http::request<beast::http::string_body> req;
    beast::flat_buffer buffer;
    co_await beast::http::async_read(s->ws.next_layer(), buffer, req, asio::use_awaitable);
    const std::string target(req.target());
    s->kind = target.rfind("/voice/dictation/", 0) == 0 ? "relay"
              : target.rfind("/nginx", 0) == 0         ? "nginx"
                                                       : "direct";
    co_await s->ws.async_accept(req, asio::use_awaitable);
    {
      std::lock_guard lock(m_);
      sessions_.push_back(s);
    }
    cv_.notify_all();
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await s->ws.async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const auto t = Clock::now();
      if (!s->ws.got_text() && b.size() >= 8) {
        std::uint64_t seq;
        std::memcpy(&seq, b.cdata().data(), 8);
        {
          std::lock_guard lock(m_);
          arrivals_[{s->kind, seq}] = t;
        }
        cv_.notify_all();
      }
      b.consume(b.size());
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::uint64_t>, Clock::time_point> arrivals_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// A signed-in backend whose dictation service is `upstream_port`.
struct Backend {
  norvu::test::TempDir tmp{"norvu-bench-relay"};
  std::uint16_t port = norvu::test::free_port();
  std::unique_ptr<norvu::test::ChildProcess> child;
  explicit Backend(std::uint16_t upstream_port) {
    auto data = tmp.path() / "data";
    std::filesystem::create_directories(data);
    {
      auto engine = zeph::open_store(data);
      engine->run_blocking([](sqlite3* db) {
        zeph::init_db(db);
        zeph::upsert_appsettings(db, {{"norvu_access_token", "access"},
                                      {"norvu_refresh_token", "refresh"},
                                      {"norvu_token_expires_at", "4102444800.0"},
                                      {"norvu_user_id", "user-7"},
                                      {"norvu_supabase_access_token", kJwt},
                                      {"norvu_supabase_refresh_token", "sb-refresh"},
                                      {"norvu_supabase_expires_at", "4102444800"},
                                      {"active_org_id", "org-42"}});
        return 0;
      });
      engine->dispose();
    }
    norvu::test::ChildOptions o;
    o.argv = {NORVU_BACKEND_EXE, "--port", std::to_string(port)};
    o.env = {{"NORVU_PHONE_DATA_PATH", data.string()},
             {"NORVU_PHONE_BACKEND_TOKEN", kToken},
             {"NORVU_PHONE_LOG_LEVEL", "WARNING"},
             {"NORVU_PHONE_ENV_FILE", std::nullopt},
             {"NORVU_CLIENT_ID", "bench"},
             {"NORVU_OAUTH_URL", "http://127.0.0.1:9/"},
             {"NORVU_SUPABASE_URL", "http://127.0.0.1:9"},
             {"NORVU_BACKEND_URL", "http://127.0.0.1:" + std::to_string(upstream_port)},
             {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}};
    child = std::make_unique<norvu::test::ChildProcess>(o);
    norvu::test::wait_for_port(port, std::chrono::seconds(10));
  }
  double cpu_seconds() const { return norvu::test::pid_cpu_seconds(child->pid()); }
};

// nginx proxying WebSockets on / to the dictation service.
struct Nginx {
  norvu::test::TempDir tmp{"norvu-bench-nginx"};
  std::uint16_t port = norvu::test::free_port();
  std::unique_ptr<norvu::test::ChildProcess> child;
  explicit Nginx(std::uint16_t upstream_port) {
    const std::string dir = tmp.path().string();
    std::ofstream(tmp.path() / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << dir << "; proxy_temp_path " << dir
        << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir << "; scgi_temp_path "
        << dir << ";\n  server { listen 127.0.0.1:" << port << "; tcp_nodelay on;\n"
        << "    location / { proxy_pass http://127.0.0.1:" << upstream_port
        << "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
        << " proxy_set_header Connection \"upgrade\"; proxy_buffering off;"
        << " proxy_read_timeout 600s; } } }\n";
    norvu::test::ChildOptions o;
    o.argv = {"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
    child = std::make_unique<norvu::test::ChildProcess>(o);
    norvu::test::wait_for_port(port, std::chrono::seconds(10));
  }
};

struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  Client(std::uint16_t port, const std::string& target) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", target);
    ws.binary(true);
  }
  std::string read() {
    buffer.consume(buffer.size());
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

struct Rig {
  Upstream upstream;
  Backend backend{upstream.port()};
  Nginx nginx{upstream.port()};
};
Rig& rig() {
  static Rig r;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["samples"] = static_cast<double>(us.size());
}

enum Path { direct = 0, nginx = 1, relay = 2 };
const char* kKinds[] = {"direct", "nginx", "relay"};

std::unique_ptr<Client> sender_for(Path p) {
  auto& r = rig();
  switch (p) {
    case direct: return std::make_unique<Client>(r.upstream.port(), "/direct");
    case nginx: return std::make_unique<Client>(r.nginx.port, "/nginx");
    default:
      return std::make_unique<Client>(
          r.backend.port, std::string("/ws/recap/mic?recap_id=bench&language=en&token=") + kToken);
  }
}

// Desktop frame in, dictation service holding it.
void BM_AudioFrame(benchmark::State& state) {
  const Path p = static_cast<Path>(state.range(0));
  auto& r = rig();
  auto client = sender_for(p);
  if (!r.upstream.wait_for(kKinds[p], 1)) {
    state.SkipWithError("no upstream connection");
    return;
  }
  std::vector<double> us;
  std::string frame(kFrameBytes, '\0');
  std::uint64_t seq = std::uint64_t(p) << 40;
  for (auto _ : state) {
    ++seq;
    std::memcpy(frame.data(), &seq, 8);
    auto t0 = Clock::now();
    client->ws.write(asio::buffer(frame));
    auto t1 = r.upstream.arrival(kKinds[p], seq);
    if (!t1) {
      state.SkipWithError("frame lost");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  report(state, us);
}
BENCHMARK(BM_AudioFrame)->DenseRange(0, 2)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Dictation service's text out, "/ws" client holding it (direct and nginx: the client of that
// connection holding the same text).
void BM_Transcript(benchmark::State& state) {
  const Path p = static_cast<Path>(state.range(0));
  auto& r = rig();
  auto sender = sender_for(p);
  std::unique_ptr<Client> hub;
  if (p == relay)
    hub = std::make_unique<Client>(r.backend.port, std::string("/ws?token=") + kToken);
  Client& reader = hub ? *hub : *sender;
  std::vector<double> us;
  std::uint64_t seq = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    const std::string text = "t" + std::to_string(++seq);
    const std::string needle = "\"text\":\"" + text + "\"";
    auto t0 = r.upstream.send(kKinds[p], envelope(text));
    for (;;) {
      std::string got = reader.read();
      if (p != relay ? got.find(text + "\\\"") != std::string::npos
                     : got.find(needle) != std::string::npos)
        break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  report(state, us);
}
BENCHMARK(BM_Transcript)->DenseRange(0, 2)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// One call: both channels streamed in real time for 20 s.
void BM_CpuPerRelayedCall(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    Client hub(r.backend.port, std::string("/ws?token=") + kToken);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      try {
        while (!stop) hub.read();
      } catch (...) {
      }
    });
    const std::size_t relays_before = r.upstream.connections("relay");
    Client mic(r.backend.port, std::string("/ws/recap/mic?recap_id=cpu&token=") + kToken);
    Client sys(r.backend.port, std::string("/ws/recap/system?recap_id=cpu&token=") + kToken);
    r.upstream.wait_for("relay", relays_before + 2);
    const double cpu0 = r.backend.cpu_seconds();
    const auto t0 = Clock::now();
    std::string frame(kFrameBytes, '\x01');
    int n = 0;
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
      mic.ws.write(asio::buffer(frame));
      sys.ws.write(asio::buffer(frame));
      if (++n % 8 == 0) r.upstream.send("relay", envelope("hello there"));
      std::this_thread::sleep_until(t0 + n * std::chrono::milliseconds(60));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = r.backend.cpu_seconds() - cpu0;
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu / wall;
    stop = true;
    hub.ws.next_layer().close();
    drain.join();
  }
}
BENCHMARK(BM_CpuPerRelayedCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
