#include "zeph/startup_steps.h"

#include <spdlog/spdlog.h>

#include "zeph/app.h"

namespace zeph::startup {

bool sign_in_configured(App&) { return false; }

bool signed_in(App&) { return false; }

boost::asio::awaitable<void> load_tokens(App&) { co_return; }

boost::asio::awaitable<void> supabase_jwt_refresh(App& app) {
  if (!signed_in(app)) co_return;
  co_return;
}

boost::asio::awaitable<void> org_id(App& app) {
  if (!signed_in(app)) co_return;
  co_return;
}

boost::asio::awaitable<void> token_refresh_loop(App& app) {
  if (!sign_in_configured(app)) co_return;
  co_return;
}

boost::asio::awaitable<void> wake_detection_loop(App& app) {
  if (!sign_in_configured(app)) co_return;
  co_return;
}

}  // namespace zeph::startup
