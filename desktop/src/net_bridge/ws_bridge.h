// The page's WebSocket bridge: ws_connect, ws_send and ws_close, the connection table and one
// thread per connection that alone owns its socket.
//
// Threads: the three commands run on the page's command thread; they hold the table lock only
// to insert, or to look up and queue (never blocking), and never touch a socket. Each
// connection thread owns its socket, its queue's receiving end and its event channel; it
// takes the table lock once, to remove its id when it ends. Every connection goes to
// 127.0.0.1 at the backend port given to the bridge, whatever host the URL names. After each
// message it hands to the page it reads on only once its channel has room (core/events.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/events.h"
#include "core/result.h"
#include "net_bridge/backend_gate.h"

namespace norvu::net_bridge {

// The bridge's connection table and id counter; the app owns one. Connections that are still
// open when the bridge goes keep running on their threads until they end.
class WsBridge {
 public:
  // held_by_backend: the gate's check (see BackendGate); a connection whose port is not the
  // started backend's gets an error and sends nothing. Empty: no check.
  explicit WsBridge(std::uint16_t backend_port, std::function<bool()> held_by_backend = {});
  WsBridge(const WsBridge&) = delete;
  WsBridge& operator=(const WsBridge&) = delete;

  Result<std::uint64_t> connect(const std::string& url, core::EventChannelPtr on_event);
  Result<void> send(std::uint64_t id, std::optional<std::string> text,
                    std::optional<std::vector<std::uint8_t>> binary);
  Result<void> close(std::uint64_t id);

  // The connections in the table (a test's view).
  std::size_t open_count();

  struct Table;

 private:
  BackendGate gate_;
  std::shared_ptr<Table> table_;
};

// The records, "kind" first. The per-message ones come as their JSON text, written at once
// (the text boost::json::serialize gives for the record).
boost::json::value ws_open_event();
std::string ws_text_event(std::string_view data);
std::string ws_binary_event(const std::uint8_t* data, std::size_t size);
boost::json::value ws_close_event(std::uint16_t code, std::string_view reason);
boost::json::value ws_error_event(std::string_view message);

}  // namespace norvu::net_bridge
