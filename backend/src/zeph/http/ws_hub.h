// The "/ws" event hub: `ConnectionManager` keeps the accepted "/ws" connections in the order
// they were accepted and sends every event to all of them. One process-wide instance lives
// in the App as `ws_manager`.
//
// Threading: event loop only.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <vector>

#include "zeph/http/websocket.h"

namespace zeph {

class ConnectionManager {
 public:
  // Accepts the connection when it is not yet accepted and appends it; false when the
  // handshake failed (nothing is appended then).
  boost::asio::awaitable<bool> connect(std::shared_ptr<http::WsConnection> ws);
  // Removes it; nothing when it is not in the list.
  void disconnect(const std::shared_ptr<http::WsConnection>& ws);
  // Sends `message` as one compact JSON text frame to every connection, in list order;
  // connections whose send fails are removed after the pass. Never fails for the caller.
  void broadcast(const boost::json::object& message);
  std::size_t size() const { return active_connections.size(); }

  std::vector<std::shared_ptr<http::WsConnection>> active_connections;
};

// The current time as ISO 8601 in UTC with microseconds and "+00:00" (see base/iso_time.h).
std::string utc_now_iso();

}  // namespace zeph
