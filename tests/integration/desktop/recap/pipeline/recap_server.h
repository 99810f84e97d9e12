// A local stand-in for the backend's recap routes, on the tests' WebSocket server
// (support/ws_test_server.h): records every connection (its target) and every frame it reads
// (text, binary, ping, close with its code). It can refuse upgrades, drop a connection after
// some messages, accept and then never read, or redirect once. Header-only so the benchmarks
// can use it too.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "support/ws_test_server.h"

namespace norvu::test {

class RecapServer {
 public:
  enum class Mode { kAccept, kRefuse, kDropAfter, kNeverRead, kRedirect };
  struct Frame {
    enum Kind { kText, kBinary, kPing, kClose } kind;
    std::string data;
    int close_code = -1;  // for kClose: the code sent, 0 when the frame had none
    std::chrono::steady_clock::time_point at{};
  };
  struct Connection {
    std::string target;
    std::vector<Frame> frames;
    bool ended = false;
  };

  RecapServer()
      : server_([this](ScriptedWsServer::Session& s) { serve(s); },
                [this](ScriptedWsServer::Session& s) { return answer(s); }) {}
  ~RecapServer() { stopping_ = true; }  // then server_ unblocks and joins every session

  std::uint16_t port() const { return server_.port(); }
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
  using Response = ScriptedWsServer::Response;
  // What a connection does, fixed when its upgrade request arrives.
  struct Plan {
    Connection* conn;
    Mode mode;
    int drop_after;
  };

  // The upgrade request, before the upgrade: a refusal or a redirect, else the connection is
  // recorded and upgraded.
  std::optional<Response> answer(ScriptedWsServer::Session& s) {
    namespace http = boost::beast::http;
    const auto& req = s.request;
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::kRedirect) {
      Response res{http::status::temporary_redirect, 11};
      res.set(http::field::location, location_);
      res.prepare_payload();
      mode_ = Mode::kAccept;
      redirected_.push_back(std::string(req.target()));
      return res;
    }
    if (mode_ == Mode::kRefuse) return ScriptedWsServer::refuse(s);
    connections_.push_back({std::string(req.target()), {}, false});
    s.data = Plan{&connections_.back(), mode_, drop_after_};
    return std::nullopt;
  }

  void serve(ScriptedWsServer::Session& s) {
    namespace websocket = boost::beast::websocket;
    const Plan plan = std::any_cast<Plan>(s.data);
    Connection* conn = plan.conn;
    const Mode mode = plan.mode;
    const int drop_after = plan.drop_after;
    s.ws.control_callback([this, conn](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::ping) record(conn, {Frame::kPing, std::string(payload)});
    });
    if (mode == Mode::kNeverRead) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    int messages = 0;
    for (;;) {
      boost::beast::flat_buffer msg;
      boost::system::error_code ec;
      s.ws.read(msg, ec);
      if (ec) {
        if (ec == websocket::error::closed) {
          Frame f{Frame::kClose, ""};
          f.close_code = static_cast<int>(s.ws.reason().code);
          record(conn, std::move(f));
        }
        break;
      }
      const std::string data = boost::beast::buffers_to_string(msg.data());
      record(conn, {s.ws.got_text() ? Frame::kText : Frame::kBinary, data});
      if (!s.ws.got_text()) {
        std::function<void(const std::string& target, const std::string& data)> cb;
        {
          std::lock_guard lock(mutex_);
          cb = on_binary_;
        }
        if (cb) cb(conn->target, data);
      }
      if (mode == Mode::kDropAfter && ++messages >= drop_after) {
        server_.drop(s);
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

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::kAccept;
  int drop_after_ = 0;
  std::string location_;
  std::vector<std::string> redirected_;
  std::list<Connection> connections_;
  std::function<void(const std::string& target, const std::string& data)> on_binary_;
  ScriptedWsServer server_;  // last: its sessions use the members above
};

}  // namespace norvu::test
