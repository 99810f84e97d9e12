#include "zeph/routers/hub.h"

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "zeph/app/app.h"

namespace zeph::routers {
namespace json = boost::json;

namespace {

boost::asio::awaitable<void> websocket_endpoint(App& app, std::shared_ptr<http::WsConnection> ws) {
  const bool joined = co_await app.ws_manager.connect(ws);
  if (!joined) co_return;
  while (true) {
    auto msg = co_await ws->read();
    if (!msg) break;  // the client closed or the connection failed
    if (!msg->is_text) break;
    boost::system::error_code ec;
    auto v = json::parse(msg->data, ec);
    if (ec || !v.is_object()) break;  // not a JSON object: the connection is dropped
    auto& o = v.as_object();
    if (auto it = o.find("type"); it != o.end() && it->value() == "ping")
      ws->send_text(R"({"type":"pong"})");
  }
  app.ws_manager.disconnect(ws);
  if (ws->alive()) ws->drop();
}

}  // namespace

void register_hub(App& app) {
  app.router.add_ws("/ws", [&app](std::shared_ptr<http::WsConnection> ws) {
    return websocket_endpoint(app, ws);
  });
}

}  // namespace zeph::routers
