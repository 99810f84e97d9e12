#include "zeph/startup_steps.h"

#include "zeph/base/log.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <string>

#include "zeph/app/app.h"
#include "zeph/auth/norvu_auth_client.h"
#include "zeph/hosted/norvu_client.h"
#include "zeph/llm/llm_client.h"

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
  // Resolving the organisation here fills the cache that the language-model proxy's
  // availability reads, so the first analysis after a start does not depend on the page
  // having asked for an organisation first.
  try {
    auto org = co_await app.norvu().get_org_id();
    if (org)
      SPDLOG_INFO("Norvu org_id resolved: {}", org.value() ? *org.value() : std::string("None"));
    else
      SPDLOG_WARN("org_id resolution failed: {}", org.error().message);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    SPDLOG_WARN("org_id resolution failed: {}", e.what());
  } catch (const std::exception& e) {
    SPDLOG_WARN("org_id resolution failed: {}", e.what());
  }
  SPDLOG_INFO("Tuvren proxy available: {}",
              app.llm().is_tuvren_proxy_available() ? "True" : "False");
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
