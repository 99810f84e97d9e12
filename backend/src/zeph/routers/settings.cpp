#include "zeph/routers/settings.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>

#include "zeph/app/app.h"
#include "zeph/base/json_text.h"
#include "zeph/routers/settings_update.h"

namespace zeph::routers {
namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

// The GET answer's body, kept from one change of the settings to the next: only a PATCH
// that applies a value changes them while the service runs.
struct SettingsBody {
  std::optional<std::string> text;
};

boost::asio::awaitable<Response> get_settings(App& app, SettingsBody& cache, Request&) {
  if (!cache.text) cache.text = json_compact(app.settings.to_settings_dict());
  Response res;
  res.body = *cache.text;
  co_return res;
}

boost::asio::awaitable<Response> update_settings(App& app, SettingsBody& cache, Request& req) {
  http::Validator v;
  auto& s = app.settings;
  auto taken = apply_settings_update(req, s, v);
  if (!taken) co_return v.response();
  json::object updated = std::move(*taken);
  // A failed save ends the request with 500 (the route layer); the values stay applied.
  if (!updated.empty()) {
    cache.text.reset();
    co_await save_app_settings_to_db(s, *app.engine);
  }

  json::object out;
  out["updated"] = std::move(updated);
  out["success"] = true;
  co_return Response::json(out);
}

}  // namespace

void register_settings(App& app) {
  auto cache = std::make_shared<SettingsBody>();
  app.router.add({"GET"}, "/settings",
                 [&app, cache](Request& r) { return get_settings(app, *cache, r); });
  app.router.add({"PATCH"}, "/settings",
                 [&app, cache](Request& r) { return update_settings(app, *cache, r); });
}

}  // namespace zeph::routers
