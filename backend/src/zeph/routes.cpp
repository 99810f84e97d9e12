#include "zeph/routes.h"

#include "zeph/app/app.h"
#include "zeph/routers/hub.h"
#include "zeph/routers/norvu_account.h"
#include "zeph/routers/norvu_auth.h"
#include "zeph/routers/phone.h"
#include "zeph/routers/phone_analyze.h"
#include "zeph/routers/recap.h"
#include "zeph/routers/settings.h"
#include "zeph/routers/supabase_proxy.h"

namespace zeph {

// Every route of the service, registered here and nowhere else:
//
//   GET        /                                 root (liveness, token exempt)
//   GET, PATCH /settings                         app settings
//   GET, POST  /api/phone/inbound                incoming-call trigger (token exempt)
//   POST       /api/phone/analyze                analysis of a finished call
//   GET        /api/norvu/status                 sign-in state
//   GET        /api/norvu/authorize              authorisation address (token exempt)
//   GET        /api/norvu/callback               sign-in callback (token exempt)
//   GET        /api/norvu/connected              sign-in result page (token exempt)
//   GET        /api/norvu/supabase-config        hosted-database access for the page
//   POST       /api/norvu/force-refresh          forced token refresh
//   GET        /api/norvu/mfa-status             multi-factor state
//   POST       /api/norvu/mfa-verify             multi-factor verification
//   POST       /api/norvu/disconnect             sign-out
//   GET        /api/norvu/profile                the personal account
//   GET        /api/norvu/credits                credits
//   GET        /api/norvu/organisation           the active team organisation
//   GET        /api/norvu/organisations          organisations, active id, personal account
//   POST       /api/norvu/organisations/create   a new team organisation
//   POST       /api/norvu/organisations/switch   the active organisation
//   POST       /api/norvu/docs/upload            document upload (multipart, up to 50 MiB)
//   POST       /api/norvu/docs/{file_id}/reprocess  document processed again
//   any        /api/norvu/sb/{path}              hosted-database proxy (OPTIONS passes the token check)
//   WebSocket  /api/norvu/sb/realtime/v1/websocket  hosted realtime relay (query token)
//   WebSocket  /ws                               event hub (query token)
//   WebSocket  /ws/recap/{channel}               recap audio streams, "mic" and "system" (query token)
//
// Handlers are coroutines: asio::awaitable<http::Response>(http::Request&). WebSocket
// routes get the connection after the token rule passed (see http/websocket.h).
void register_routes(App& app) {
  routers::register_root(app);
  routers::register_settings(app);
  routers::register_phone(app);
  routers::register_phone_analyze(app);
  routers::register_hub(app);
  routers::register_recap(app);
  routers::register_norvu_auth(app);
  routers::register_norvu_account(app);
  routers::register_supabase_proxy(app);
}

}  // namespace zeph
