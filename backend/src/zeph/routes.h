// The route table: the one place where every route of the service is registered.
#pragma once

namespace zeph {

struct App;

// Registers every HTTP and WebSocket route on app.router.
void register_routes(App& app);

}  // namespace zeph
