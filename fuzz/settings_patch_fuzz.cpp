// Fuzz target: the PATCH "/settings" body through apply_settings_update, the validation and
// application the route uses.
//
// Input: the request body. Checks: a refused body leaves the settings as they were and gives
// a 422 answer whose body is JSON with one entry per failure; a taken body changes exactly
// the settings it reports, language and theme keep an accepted value, and the settings'
// dictionary goes through the settings file's reader unchanged.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zeph/routers/settings_update.h"

namespace {

namespace json = boost::json;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool one_of(const std::string& v, std::initializer_list<std::string_view> accepted) {
  for (auto a : accepted)
    if (v == a) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zeph::http::Request req;
  req.method = "PATCH";
  req.path = "/settings";
  req.raw.body().assign(reinterpret_cast<const char*>(data), size);

  zeph::Settings s;
  s.LANGUAGE = "fr";
  s.MIC_DEVICE_ID = "before";
  const auto before = s.to_settings_dict();

  zeph::http::Validator v;
  const auto taken = zeph::routers::apply_settings_update(req, s, v);
  const auto after = s.to_settings_dict();
  if (!taken) {
    if (v.ok()) fail("refused without a failure");
    if (after != before) fail("a refused body changed the settings", json::serialize(after));
    const auto res = v.response();
    if (res.status != zeph::http::Status::unprocessable_entity) fail("not 422");
    boost::system::error_code ec;
    // The answer nests the input three levels deeper than the body's parser allows.
  json::parse_options deep;
  deep.max_depth = 64;
  const auto back = json::parse(res.body, ec, {}, deep);
    if (ec || !back.is_object() || !back.as_object().contains("detail"))
      fail("a 422 body that is not JSON", res.body);
    if (back.at("detail").as_array().size() != v.errors().size())
      fail("the 422 body lost failures", res.body);
    for (const auto& e : v.errors())
      for (const char* key : {"type", "loc", "msg", "input"})
        if (!e.as_object().contains(key)) fail("a failure without its key", key);
    return 0;
  }
  if (!v.ok()) fail("taken with failures");
  for (const auto& [key, value] : before) {
    const auto changed = taken->find(key);
    if (changed == taken->end()) {
      if (after.at(key) != value) fail("a setting changed without being reported", key);
    } else if (after.at(key) != changed->value()) {
      fail("a reported value that was not applied", key);
    }
  }
  for (const auto& [key, value] : *taken)
    if (!before.contains(key)) fail("an unknown setting reported", key);
  if (!one_of(s.LANGUAGE, {"en", "fr", "system"})) fail("a language not accepted", s.LANGUAGE);
  if (!one_of(s.THEME, {"dark", "light", "system"})) fail("a theme not accepted", s.THEME);

  // What is saved is read back the same.
  zeph::Settings reread;
  reread.apply_settings_dict(after);
  if (reread.to_settings_dict() != after) fail("saved settings read back otherwise");
  return 0;
}
