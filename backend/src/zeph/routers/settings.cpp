#include "zeph/routers/settings.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <initializer_list>

#include "zeph/app/app.h"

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
  // In the fixed order; language and theme only with an accepted value, the rest as given.
  auto apply_text = [&](const char* name, const std::optional<std::string>& value,
                        std::string& target, std::initializer_list<std::string_view> accepted) {
    if (!value) return;
    if (accepted.size() && std::find(accepted.begin(), accepted.end(), *value) == accepted.end())
      return;
    target = *value;
    updated[name] = *value;
  };
  auto apply_bool = [&](const char* name, const std::optional<bool>& value, bool& target) {
    if (!value) return;
    target = *value;
    updated[name] = *value;
  };
  apply_text("language", language, s.LANGUAGE, {"en", "fr", "system"});
  apply_text("theme", theme, s.THEME, {"dark", "light", "system"});
  apply_text("mic_device_id", mic_id, s.MIC_DEVICE_ID, {});
  apply_text("mic_device_label", mic_label, s.MIC_DEVICE_LABEL, {});
  apply_bool("recap_aec_enabled", aec, s.RECAP_AEC_ENABLED);
  apply_bool("recap_headset_mode", headset, s.RECAP_HEADSET_MODE);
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
