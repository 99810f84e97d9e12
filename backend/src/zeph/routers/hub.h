// The "/ws" route: joins the hub, answers "ping" with "pong", leaves on close or a bad frame.
#pragma once

namespace zeph {
struct App;
namespace routers {
void register_hub(App& app);
}
}  // namespace zeph
