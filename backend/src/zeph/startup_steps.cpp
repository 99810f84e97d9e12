#include "zeph/startup_steps.h"

#include "zeph/base/log.h"

#include <stdexcept>

#include "zeph/app/app.h"
#include "zeph/auth/norvu_auth_client.h"

namespace zeph::startup {

bool sign_in_configured(App& app) {
  return app.auth_client && app.auth_client->is_configured();
}

bool signed_in(App& app) {
  return app.auth_client && app.auth_client->is_authenticated();
}

boost::asio::awaitable<void> load_tokens(App& app) {
  auto loaded = co_await app.auth().load_tokens_from_db();
  if (!loaded) throw std::runtime_error(loaded.error());
}

boost::asio::awaitable<void> supabase_jwt_refresh(App& app) {
  if (!signed_in(app)) co_return;
  try {
    auto jwt = co_await app.auth().refresh_supabase_token();
    if (jwt) {
      SPDLOG_INFO("Supabase JWT force-refreshed on startup");
    } else {
      SPDLOG_WARN("Could not refresh Supabase JWT on startup \u2014 refresh token may be expired");
    }
  } catch (const std::exception& e) {
    SPDLOG_WARN("Supabase JWT refresh failed: {}", e.what());
  }
}

boost::asio::awaitable<void> org_id(App& app) {
  if (!signed_in(app)) co_return;
  co_return;
}

boost::asio::awaitable<void> token_refresh_loop(App& app) {
  if (!sign_in_configured(app)) co_return;
  app.tasks.keep("token_refresh_loop", app.auth().token_refresh_loop());
  co_return;
}

boost::asio::awaitable<void> wake_detection_loop(App& app) {
  if (!sign_in_configured(app)) co_return;
  app.tasks.keep("wake_detection_loop", app.auth().wake_detection_loop());
  co_return;
}

}  // namespace zeph::startup
