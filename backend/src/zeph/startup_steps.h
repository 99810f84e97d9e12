// The start-up's calls into the sign-in and organisation components. The frame (lifespan)
// decides when each runs, frames the deferred steps with their "deferred[step]" lines and
// catches what escapes; the bodies here do the component's work and write the step's own
// lines.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zeph {
struct App;
namespace startup {

// Sign-in is configured (a client id is set and the component is present).
bool sign_in_configured(App& app);
// The user is signed in at this moment.
bool signed_in(App& app);

// Critical start, after the store: loads the stored sign-in tokens. A failure is thrown;
// the frame logs "Could not load Norvu auth tokens: {error}" and starts signed out.
boost::asio::awaitable<void> load_tokens(App& app);

// Deferred steps (run while the service serves). Each is called once, in this order, and
// checks its own condition; an escaping failure is logged by the frame.
boost::asio::awaitable<void> supabase_jwt_refresh(App& app);  // signed in
boost::asio::awaitable<void> org_id(App& app);                // signed in
boost::asio::awaitable<void> token_refresh_loop(App& app);    // configured; app.tasks.keep(...)
boost::asio::awaitable<void> wake_detection_loop(App& app);   // configured; app.tasks.keep(...)

}  // namespace startup
}  // namespace zeph
