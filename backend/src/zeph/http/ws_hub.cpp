#include "zeph/http/ws_hub.h"

#include <algorithm>
#include <chrono>

#include "zeph/base/iso_time.h"
#include "zeph/base/json_text.h"

namespace zeph {

boost::asio::awaitable<bool> ConnectionManager::connect(std::shared_ptr<http::WsConnection> ws) {
  if (!ws->accepted()) {
    const bool ok = co_await ws->accept();
    if (!ok) co_return false;
  }
  active_connections.push_back(std::move(ws));
  co_return true;
}

void ConnectionManager::disconnect(const std::shared_ptr<http::WsConnection>& ws) {
  auto it = std::find(active_connections.begin(), active_connections.end(), ws);
  if (it != active_connections.end()) active_connections.erase(it);
}

void ConnectionManager::broadcast(const boost::json::object& message) {
  // Serialised and framed once; every connection sends these bytes.
  auto frame = http::WsFrame::text(json_compact(message));
  std::vector<std::shared_ptr<http::WsConnection>> dead;
  for (auto& ws : active_connections)
    if (!ws->send_frame(frame)) dead.push_back(ws);
  for (auto& ws : dead) disconnect(ws);
}

std::string utc_now_iso() { return iso_utc(std::chrono::system_clock::now()); }

}  // namespace zeph
