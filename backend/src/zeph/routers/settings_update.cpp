#include "zeph/routers/settings_update.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zeph::routers {
namespace json = boost::json;

std::optional<json::object> apply_settings_update(const http::Request& req, Settings& s,
                                                  http::Validator& v) {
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
  if (!v.ok()) return std::nullopt;

  json::object updated;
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
  return updated;
}

}  // namespace zeph::routers
