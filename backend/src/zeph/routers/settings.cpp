#include "zeph/routers/settings.h"

#include <spdlog/spdlog.h>

#include "zeph/app.h"

namespace zeph::routers {
namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

boost::asio::awaitable<Response> get_settings(App& app, Request&) {
  co_return Response::json(app.settings.to_settings_dict());
}

boost::asio::awaitable<Response> update_settings(App& app, Request& req) {
  // SettingsUpdate: six optional fields of fixed types; anything else is refused whole.
  http::Validator v;
  auto body = v.body_object(req);
  std::optional<std::string> language, theme, mic_id, mic_label;
  std::optional<bool> aec, headset;
  if (body) {
    language = v.field_text(*body, "language");
    theme = v.field_text(*body, "theme");
    mic_id = v.field_text(*body, "mic_device_id");
    mic_label = v.field_text(*body, "mic_device_label");
    aec = v.field_bool(*body, "recap_aec_enabled");
    headset = v.field_bool(*body, "recap_headset_mode");
  }
  if (!v.ok()) co_return v.response();

  auto& s = app.settings;
  json::object updated;
  if (language && (*language == "en" || *language == "fr" || *language == "system")) {
    s.LANGUAGE = *language;
    updated["language"] = *language;
  }
  if (theme && (*theme == "dark" || *theme == "light" || *theme == "system")) {
    s.THEME = *theme;
    updated["theme"] = *theme;
  }
  if (mic_id) {
    s.MIC_DEVICE_ID = *mic_id;
    updated["mic_device_id"] = *mic_id;
  }
  if (mic_label) {
    s.MIC_DEVICE_LABEL = *mic_label;
    updated["mic_device_label"] = *mic_label;
  }
  if (aec) {
    s.RECAP_AEC_ENABLED = *aec;
    updated["recap_aec_enabled"] = *aec;
  }
  if (headset) {
    s.RECAP_HEADSET_MODE = *headset;
    updated["recap_headset_mode"] = *headset;
  }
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
