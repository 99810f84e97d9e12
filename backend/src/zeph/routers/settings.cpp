#include "zeph/routers/settings.h"

#include <spdlog/spdlog.h>

#include "zeph/app/app.h"
#include "zeph/routers/settings_update.h"

namespace zeph::routers {
namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

boost::asio::awaitable<Response> get_settings(App& app, Request&) {
  co_return Response::json(app.settings.to_settings_dict());
}

boost::asio::awaitable<Response> update_settings(App& app, Request& req) {
  http::Validator v;
  auto& s = app.settings;
  auto taken = apply_settings_update(req, s, v);
  if (!taken) co_return v.response();
  json::object updated = std::move(*taken);
  // A failed save ends the request with 500 (the route layer); the values stay applied.
  if (!updated.empty()) co_await save_app_settings_to_db(s, *app.engine);

  json::object out;
  out["updated"] = std::move(updated);
  out["success"] = true;
  co_return Response::json(out);
}

}  // namespace

void register_settings(App& app) {
  app.router.add({"GET"}, "/settings", [&app](Request& r) { return get_settings(app, r); });
  app.router.add({"PATCH"}, "/settings", [&app](Request& r) { return update_settings(app, r); });
}

}  // namespace zeph::routers
