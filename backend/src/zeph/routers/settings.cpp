#include "zeph/routers/settings.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>

#include "zeph/app/app.h"
#include "zeph/base/json_text.h"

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
