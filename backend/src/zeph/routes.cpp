#include "zeph/routes.h"

#include "zeph/app.h"
#include "zeph/routers/hub.h"
#include "zeph/routers/phone.h"
#include "zeph/routers/settings.h"

namespace zeph {

// Every route of the service, registered here and nowhere else:
//
//   GET        /                                 root (liveness, token exempt)
//   GET, PATCH /settings                         app settings
//   GET, POST  /api/phone/inbound                incoming-call trigger (token exempt)
//   WebSocket  /ws                               event hub (query token)
//
// Handlers are coroutines: asio::awaitable<http::Response>(http::Request&). WebSocket
// routes get the connection after the token rule passed (see http/websocket.h).
void register_routes(App& app) {
  routers::register_root(app);
  routers::register_settings(app);
  routers::register_phone(app);
  routers::register_hub(app);
}

}  // namespace zeph
