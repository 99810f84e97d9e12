// The sign-in routes under "/api/norvu": status, authorize, callback, the connected page,
// supabase-config, force-refresh, mfa-status, mfa-verify and disconnect. They are thin: the
// work is the sign-in client's (zeph/auth/norvu_auth_client.h).
#pragma once

#include <string>
#include <string_view>

namespace zeph {
struct App;
namespace routers {

// Makes the process-wide sign-in client from the settings (its token rows in app.engine)
// and registers the routes.
void register_norvu_auth(App& app);

// The result page of the browser sign-in (the shared page style, the error as text).
std::string connected_page(bool success, std::string_view error);

}  // namespace routers
}  // namespace zeph
