#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <strings.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace norvu::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers,
                          const std::string& body, std::chrono::milliseconds timeout) {
  return http_request_at("127.0.0.1", port, method, target, std::move(headers), body, timeout);
}

HttpResponse http_request_at(const std::string& host, std::uint16_t port, const std::string& method,
                             const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                             const std::string& body, std::chrono::milliseconds timeout) {
  HttpResponse out;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    const auto address = asio::ip::make_address(host);
    if (!address.is_loopback()) throw std::runtime_error("not a loopback address: " + host);
    stream.connect(tcp::endpoint(address, port));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, host + ":" + std::to_string(port));
    for (auto& [k, v] : headers) req.insert(k, v);
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    out.status = 0;
    out.error = e.what();
  }
  return out;
}

struct WsClient::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::thread io_thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Message> inbox;
  bool closed = false;
  int code = 0;
  std::string reason;

  void read_loop() {
    ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        closed = true;
        if (ec == websocket::error::closed) {
          code = ws->reason().code == websocket::close_code::none ? 1005 : ws->reason().code;
          reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
        } else {
          code = 1006;
        }
        cv.notify_all();
        return;
      }
      inbox.push_back(Message{ws->got_text(), beast::buffers_to_string(buffer.data())});
      buffer.clear();
      cv.notify_all();
      read_loop();
    });
  }

  // Runs fn on the io thread and waits for it to call done(ec).
  bool run_op(const std::function<void(std::function<void(beast::error_code)>)>& fn) {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    asio::post(ioc, [&] { fn([&p](beast::error_code ec) { p.set_value(ec); }); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return !f.get();
  }

  void stop() {
    if (!io_thread.joinable()) return;
    asio::post(ioc, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    });
    work.reset();
    io_thread.join();
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() { impl_->stop(); }

bool WsClient::connect(std::uint16_t port, const std::string& target, std::string* error,
                       std::chrono::milliseconds timeout) {
  try {
    impl_->ws.emplace(impl_->ioc);
    auto& layer = beast::get_lowest_layer(*impl_->ws);
    layer.expires_after(timeout);
    layer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    websocket::response_type res;
    beast::error_code ec;
    impl_->ws->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    layer.expires_never();
    if (ec) {
      if (error) *error = "handshake: " + ec.message() + " status=" + std::to_string(res.result_int());
      impl_->closed = true;
      return false;
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    impl_->closed = true;
    return false;
  }
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->read_loop();
  impl_->io_thread = std::thread([this] { impl_->ioc.run(); });
  return true;
}

bool WsClient::send_text(const std::string& text) {
  if (!impl_->io_thread.joinable()) return false;
  return impl_->run_op([&](auto done) {
    impl_->ws->text(true);
    impl_->ws->async_write(asio::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
  });
}

bool WsClient::send_binary(const std::string& bytes) {
  if (!impl_->io_thread.joinable()) return false;
  return impl_->run_op([&](auto done) {
    impl_->ws->binary(true);
    impl_->ws->async_write(asio::buffer(bytes), [done](beast::error_code ec, std::size_t) { done(ec); });
  });
}

std::optional<WsClient::Message> WsClient::read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (impl_->inbox.empty()) return std::nullopt;
  Message m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

bool WsClient::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}
int WsClient::close_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->code;
}
std::string WsClient::close_reason() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reason;
}

void WsClient::close(int code) {
  if (!impl_->io_thread.joinable() || closed()) return;
  impl_->run_op([&](auto done) {
    impl_->ws->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), done);
  });
  // Wait for the peer's close frame to end the read loop.
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->closed; });
}

void WsClient::drop() {
  if (!impl_->io_thread.joinable()) return;
  impl_->run_op([&](auto done) {
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
    done({});
  });
}

}  // namespace norvu::test
