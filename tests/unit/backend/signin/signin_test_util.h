// Helpers of the sign-in tests: running a coroutine on a private event loop with a
// deadline, a fake wall clock, a capture of log lines and calls to the fakes' control routes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zeph/auth/base64.h"
#include "zeph/auth/norvu_auth_client.h"
#include "zeph/client/http_client.h"

namespace signin_test {

namespace asio = boost::asio;

// Runs `make()`'s coroutine to its end on a fresh loop (at most `limit`), returns its value.
template <typename F>
auto run(F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  using T = typename decltype(make())::value_type;
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

template <typename F>
void run_void(F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("coroutine did not finish in time");
}

inline zeph::http_client::Result<zeph::http_client::Response> fetch_now(zeph::http_client::Request req) {
  return run([&] { return zeph::http_client::fetch(req); });
}

// Merges `config` (a JSON object text) into a fake's state through POST /__config (or
// another control route, such as the hosted project's "/__rest").
inline void configure_fake(const std::string& base_url, const std::string& config,
                           const std::string& route = "/__config") {
  zeph::http_client::Request req;
  req.method = "POST";
  req.url = base_url + route;
  req.body = config;
  req.headers.emplace_back("Content-Type", "application/json");
  auto res = fetch_now(req);
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->status, 200) << res->body;
}

// The requests a fake recorded, as a JSON array, and how many went to `path`.
inline boost::json::array recorded(const std::string& base_url) {
  zeph::http_client::Request req;
  req.url = base_url + "/__requests";
  auto res = fetch_now(req);
  if (!res || res->status != 200) return {};
  return boost::json::parse(res->body).as_array();
}
inline int count_requests(const std::string& base_url, const std::string& path) {
  int n = 0;
  for (auto& r : recorded(base_url)) {
    if (r.as_object().at("path").as_string() == path) ++n;
  }
  return n;
}
inline void clear_recorded(const std::string& base_url) {
  zeph::http_client::Request req;
  req.method = "DELETE";
  req.url = base_url + "/__requests";
  fetch_now(req);
}

// A JWT with the given claims (a JSON object text) and a dummy signature.
inline std::string make_jwt(const std::string& claims) {
  return zeph::auth::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         zeph::auth::base64url_encode(claims) + ".c2ln";
}
inline std::string jwt_with(double exp, const std::string& aal) {
  return make_jwt(R"({"sub":"user-42","exp":)" + std::to_string(static_cast<long long>(exp)) +
                  R"(,"aal":")" + aal + R"("})");
}

// Wall-clock time that only moves when told to or when someone sleeps.
struct FakeClock {
  double t = 1'800'000'000.0;
  std::vector<double> sleeps;
  zeph::auth::AuthClock clock() {
    zeph::auth::AuthClock c;
    c.now = [this] { return t; };
    c.sleep = [this](double s) -> asio::awaitable<void> {
      sleeps.push_back(s);
      t += s;
      co_return;
    };
    return c;
  }
};

// Collects every log line written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%l | %v");
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    std::erase(sinks, sink_);
  }
  std::string text() const { return stream_.str(); }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace signin_test
