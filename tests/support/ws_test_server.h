// The desktop tests' WebSocket server, on a free loopback port (for the bridge's and the
// recap streams' tests and benchmarks): each accepted connection runs the script on a thread
// of its own, after the handshake request has been recorded and the upgrade answered. An
// answer hook may answer the upgrade request with a plain HTTP response instead (a refusal, a
// redirect). Blocking Beast calls; the server's destructor unblocks and joins every session.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <any>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace norvu::test {

namespace ws_server_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace ws_server_detail

class ScriptedWsServer {
 public:
  using tcp = ws_server_detail::tcp;
  using WsStream = ws_server_detail::websocket::stream<tcp::socket>;
  using Request = ws_server_detail::http::request<ws_server_detail::http::string_body>;
  using Response = ws_server_detail::http::response<ws_server_detail::http::string_body>;

  struct Session {
    WsStream ws;
    Request request;
    std::any data;  // what the answer hook leaves for the script
    explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
    // Raw bytes on the TCP connection, bypassing the WebSocket layer.
    void raw_write(const std::string& bytes) {
      boost::system::error_code ec;
      ws_server_detail::asio::write(ws.next_layer(), ws_server_detail::asio::buffer(bytes), ec);
    }
  };
  // Runs after the upgrade was accepted.
  using Script = std::function<void(Session&)>;
  // Sees each upgrade request (session.request) before the upgrade, on the session's thread;
  // a response it gives is sent instead of the upgrade.
  using Answer = std::function<std::optional<Response>(Session&)>;

  // 403 "no" to every upgrade request.
  static std::optional<Response> refuse(Session&) {
    Response res{ws_server_detail::http::status::forbidden, 11};
    res.body() = "no";
    res.prepare_payload();
    return res;
  }

  explicit ScriptedWsServer(Script script, bool refuse_upgrade = false)
      : ScriptedWsServer(std::move(script), refuse_upgrade ? Answer(refuse) : Answer()) {}
  ScriptedWsServer(Script script, Answer answer)
      : script_(std::move(script)), answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(ws_server_detail::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedWsServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    accept_thread_.join();
    for (auto& t : sessions_) t.join();
  }

  std::uint16_t port() const { return port_; }

  // Handshake requests seen so far.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // What scripts record: messages received, notes.
  void record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool wait_log(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
  }

  // Drops the session's TCP connection at once (no closing handshake).
  void drop(Session& s) {
    boost::system::error_code ec;
    {
      std::lock_guard lock(mutex_);
      fds_.erase(std::remove(fds_.begin(), fds_.end(), s.ws.next_layer().native_handle()), fds_.end());
    }
    s.ws.next_layer().close(ec);
  }

  // Reads messages until the connection ends, recording "text:..." / "binary:..." and at the
  // end "closed:<code>" (1005 for a close frame without code) or "error:<message>".
  void record_until_end(Session& s, bool echo = false) {
    namespace beast = ws_server_detail::beast;
    beast::flat_buffer buffer;
    while (true) {
      beast::error_code ec;
      s.ws.read(buffer, ec);
      if (ec == ws_server_detail::websocket::error::closed) {
        auto code = s.ws.reason().code;
        record("closed:" + std::to_string(code == 0 ? 1005 : code));
        return;
      }
      if (ec) {
        record("error:" + ec.message());
        return;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      bool text = s.ws.got_text();
      record(std::string(text ? "text:" : "binary:") + data);
      if (echo) {
        s.ws.text(text);
        s.ws.write(buffer.data(), ec);
      }
      buffer.consume(buffer.size());
    }
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      fds_.push_back(socket.native_handle());
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    namespace beast = ws_server_detail::beast;
    namespace http = ws_server_detail::http;
    Session session(std::move(socket));
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::read(session.ws.next_layer(), buffer, session.request, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(session.request);
    }
    if (answer_) {
      if (auto res = answer_(session)) {
        http::write(session.ws.next_layer(), *res, ec);
        return;
      }
    }
    session.ws.auto_fragment(false);
    session.ws.accept(session.request, ec);
    if (ec) return;
    try {
      script_(session);
    } catch (const std::exception& e) {
      record(std::string("script threw: ") + e.what());
    }
  }

  Script script_;
  Answer answer_;
  ws_server_detail::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<Request> requests_;
  std::vector<std::string> log_;
  std::list<std::thread> sessions_;
  std::thread accept_thread_;
};

}  // namespace norvu::test
