// The recap audio streams of the desktop program: WebSocket "/ws/recap/{channel}" ("mic" or
// "system"). Each accepted connection gets its own dictation relay (senses/relay.h), whose
// seams are bound here to the App's components, and a stall watcher that reports gaps of
// 5 s or more in the incoming audio on the "/ws" hub.
#pragma once

namespace zeph {
struct App;
namespace routers {
void register_recap(App& app);
}
}  // namespace zeph
