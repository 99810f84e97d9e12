// A local stand-in for the backend's recap routes: a WebSocket server on a free loopback port
// that records every connection (its target) and every frame it reads (text, binary, ping,
// close with its code). It can refuse upgrades, drop a connection after some messages, or
// accept and then never read. Header-only so the benchmarks can use it too.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvu::test {

class RecapServer {
 public:
  enum class Mode { kAccept, kRefuse, kDropAfter, kNeverRead, kRedirect };
  struct Frame {
    enum Kind { kText, kBinary, kPing, kClose } kind;
    std::string data;
    int close_code = -1;  // for kClose: the code sent, 0 when the frame had none
    std::chrono::steady_clock::time_point at;
  };
  struct Connection {
    std::string target;
    std::vector<Frame> frames;
    bool ended = false;
  };

  RecapServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RecapServer() {
    stopping_ = true;
    // The shutdown wakes the blocked accept(); the acceptor is closed only once the accepting
    // thread has let go of it (an Asio socket is not to be used from two threads at once).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  // kDropAfter: close the TCP connection after `drop_after` messages. kRedirect: answer the
  // next upgrade with 307 to `location`, then accept again.
  void set_mode(Mode mode, int drop_after = 0, std::string location = {}) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    drop_after_ = drop_after;
    location_ = std::move(location);
  }
  std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    return {connections_.begin(), connections_.end()};
  }
  std::vector<std::string> redirected() const {
    std::lock_guard lock(mutex_);
    return redirected_;
  }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Called (on the connection's thread) for each binary frame, e.g. to time it.
  void on_binary(std::function<void(const std::string& target, const std::string& data)> fn) {
    std::lock_guard lock(mutex_);
    on_binary_ = std::move(fn);
  }
  bool wait(const std::function<bool(const std::vector<Connection>&)>& pred,
            std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(connections())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(connections());
  }

 private:

  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      fds_.push_back(socket.native_handle());
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    Mode mode;
    int drop_after;
    Connection* conn;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
      drop_after = drop_after_;
      if (mode == Mode::kRedirect) {
        http::response<http::string_body> res{http::status::temporary_redirect, 11};
        res.set(http::field::location, location_);
        res.prepare_payload();
        mode_ = Mode::kAccept;
        redirected_.push_back(std::string(req.target()));
        http::write(socket, res, ec);
        return;
      }
      if (mode == Mode::kRefuse) {
        http::response<http::string_body> res{http::status::forbidden, 11};
        res.body() = "no";
        res.prepare_payload();
        http::write(socket, res, ec);
        return;
      }
      connections_.push_back({std::string(req.target()), {}, false});
      conn = &connections_.back();
    }
    websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
    ws.control_callback([this, conn](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::ping) record(conn, {Frame::kPing, std::string(payload)});
    });
    ws.accept(req, ec);
    if (ec) return;
    if (mode == Mode::kNeverRead) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    int messages = 0;
    for (;;) {
      boost::beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) {
        if (ec == websocket::error::closed) {
          Frame f{Frame::kClose, ""};
          f.close_code = static_cast<int>(ws.reason().code);
          record(conn, std::move(f));
        }
        break;
      }
      const std::string data = boost::beast::buffers_to_string(msg.data());
      record(conn, {ws.got_text() ? Frame::kText : Frame::kBinary, data});
      if (!ws.got_text()) {
        std::function<void(const std::string& target, const std::string& data)> cb;
        {
          std::lock_guard lock(mutex_);
          cb = on_binary_;
        }
        if (cb) cb(conn->target, data);
      }
      if (mode == Mode::kDropAfter && ++messages >= drop_after) {
        ws.next_layer().close(ec);
        break;
      }
    }
    std::lock_guard lock(mutex_);
    conn->ended = true;
  }

  void record(Connection* conn, Frame frame) {
    frame.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    conn->frames.push_back(std::move(frame));
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::kAccept;
  int drop_after_ = 0;
  std::string location_;
  std::vector<std::string> redirected_;
  std::list<Connection> connections_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::function<void(const std::string& target, const std::string& data)> on_binary_;
};

}  // namespace norvu::test
