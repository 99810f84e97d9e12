// Throughput of a 40 MB answer through backend_request to a page channel that does for each
// record what the shell's channel does (the delivery script around the record's JSON text),
// beside plain libcurl into a null sink from the same server in the same run. Before it is
// timed, one answer's records are checked to carry the whole body.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "net_bridge/http_bridge.h"
#include "shell/shell.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kBodySize = 40u * 1024 * 1024;

// Serves the same 40 MB body to every request, one connection at a time, keep-alive.
class BodyServer {
 public:
  BodyServer() : body_(kBodySize, 'x') {
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>('a' + i % 26);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  ~BodyServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& body() const { return body_; }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/body";
  }

 private:
  void run() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::thread([this, socket = std::move(socket)]() mutable { serve(socket); }).detach();
    }
  }
  void serve(tcp::socket& socket) {
    beast::error_code ec;
    {
      beast::flat_buffer buffer;
      while (true) {
        http::request<http::empty_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) break;
        // The body is sent from the one copy, as a static file server would.
        http::response<http::span_body<const char>> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        res.body() = {body_.data(), body_.size()};
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec) break;
      }
    }
  }
  std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Builds each record's delivery script as the shell's channel does, counts its text and
// signals the end; when asked, keeps the body the chunk records carry.
class CountingChannel : public norvu::core::EventChannel {
 public:
  explicit CountingChannel(bool keep_body = false) : keep_body_(keep_body) {}

  bool send(const boost::json::value& message) override {
    return send_text(boost::json::serialize(message));
  }
  bool send_text(std::string text) override {
    std::string script = norvu::shell::channel_script(1, text);
    benchmark::DoNotOptimize(script.data());
    std::lock_guard lock(mutex_);
    json_bytes_ += text.size();
    if (keep_body_ && text.rfind(R"({"kind":"chunk")", 0) == 0) {
      const boost::json::value record = boost::json::parse(text);
      for (const auto& b : record.at("data").as_array())
        body_.push_back(static_cast<char>(b.to_number<int>()));
    }
    if (text.rfind(R"({"kind":"end")", 0) == 0 || text.rfind(R"({"kind":"error")", 0) == 0) {
      done_ = true;
      ok_ = text[9] == 'e' && text[10] == 'n';
      cv_.notify_all();
    }
    return true;
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }
  std::size_t json_bytes() {
    std::lock_guard lock(mutex_);
    return json_bytes_;
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }

 private:
  const bool keep_body_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::size_t json_bytes_ = 0;
  std::string body_;
};

BodyServer& server() {
  static BodyServer s;
  return s;
}

void BM_BackendRequest40MB(benchmark::State& state) {
  static bool checked = false;
  if (!checked) {
    checked = true;
    auto check = std::make_shared<CountingChannel>(true);
    norvu::net_bridge::backend_request("GET", server().url(), {}, std::nullopt, check);
    if (!check->wait() || check->body() != server().body()) {
      state.SkipWithError("the page channel did not get the whole body");
      return;
    }
  }
  std::size_t json = 0;
  for (auto _ : state) {
    auto channel = std::make_shared<CountingChannel>();
    norvu::net_bridge::backend_request("GET", server().url(), {}, std::nullopt, channel);
    if (!channel->wait()) state.SkipWithError("request failed");
    json = channel->json_bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
  state.counters["json_MB_per_body"] = static_cast<double>(json) / 1e6;
  state.counters["json_per_second"] = benchmark::Counter(
      static_cast<double>(json) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_BackendRequest40MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_PlainCurl40MB(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    curl_easy_setopt(curl, CURLOPT_URL, server().url().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    // The baseline must have fetched the whole body, as the bridge does.
    long status = 0;
    curl_off_t received = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
    if (status != 200 || received != static_cast<curl_off_t>(kBodySize)) {
      state.SkipWithError("the baseline did not get 200 with the whole body");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_PlainCurl40MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
