#include "zeph/http/ws_hub.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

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
  auto frame = std::make_shared<const std::string>(json_compact(message));
  std::vector<std::shared_ptr<http::WsConnection>> dead;
  for (auto& ws : active_connections)
    if (!ws->send_text_shared(frame)) dead.push_back(ws);
  for (auto& ws : dead) disconnect(ws);
}

std::string utc_now_iso() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (us < 0) us += 1000000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00", tm, us);
}

}  // namespace zeph
