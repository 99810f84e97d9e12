// The hosted-database proxy's routes: every method on "/api/norvu/sb/{path}" and the
// realtime WebSocket "/api/norvu/sb/realtime/v1/websocket" (see hosted/proxy.h).
#pragma once

namespace zeph {
struct App;
namespace routers {
void register_supabase_proxy(App& app);
}
}  // namespace zeph
