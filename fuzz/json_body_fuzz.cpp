// Fuzz target: the routes' JSON body validation (http::Validator as the routes use it).
//
// Input: one byte choosing the route's body, then the body: the MFA verification
// ("factor_id", "code"), a new organisation ("name", required), the organisation switch
// ("org_id", required), the settings update, a body of every field type, or one read under
// the analysis body's stricter rules (null is a value, escaped lone surrogates). Checks: a
// refused body gives a 422 answer that is JSON with one entry per failure, each with its
// "type", "loc", "msg" and "input"; a taken field is what the body holds.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zeph/http/request.h"
#include "zeph/routers/settings_update.h"

namespace {

namespace json = boost::json;
using zeph::http::Validator;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A taken text field holds the body's string.
void check_text(const json::object& body, std::string_view key,
                const std::optional<std::string>& got) {
  if (!got) return;
  const auto* v = body.if_contains(key);
  if (!v || !v->is_string() || v->get_string() != *got) fail("a text field not as sent", key);
}

void check_refusal(const Validator& v) {
  const auto res = v.response();
  if (res.status != zeph::http::Status::unprocessable_entity) fail("not 422");
  boost::system::error_code ec;
  // The answer nests the input three levels deeper than the body's parser allows.
  json::parse_options deep;
  deep.max_depth = 64;
  const auto back = json::parse(res.body, ec, {}, deep);
  if (ec) fail("a 422 body that is not JSON", res.body);
  const auto* detail = back.is_object() ? back.as_object().if_contains("detail") : nullptr;
  if (!detail || !detail->is_array() || detail->as_array().size() != v.errors().size())
    fail("the 422 body lost failures", res.body);
  for (const auto& e : detail->as_array()) {
    if (!e.is_object()) fail("a failure that is not an object", res.body);
    for (const char* key : {"type", "loc", "msg", "input"})
      if (!e.as_object().contains(key)) fail("a failure without its key", key);
    const auto& loc = e.at("loc");
    if (!loc.is_array() || loc.as_array().empty() || loc.as_array()[0] != "body")
      fail("a failure outside the body", res.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned route = data[0] % 6;
  zeph::http::Request req;
  req.method = "POST";
  req.raw.body().assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (route == 5) {  // the analysis body's rules: null is a value, lone surrogates are read
    Validator strict;
    Validator v(Validator::Rules{.null_is_a_value = true, .lone_surrogates = true});
    auto plain = strict.body_object(req);
    auto body = v.body_object(req);
    // The rules read more bodies, never fewer, and the same where both read one.
    if (plain && (!body || *body != *plain)) fail("a JSON body read otherwise under the rules");
    if (body) {
      auto text = v.field_text(*body, "text");
      auto stamp = v.field_text_or_null(*body, "timestamp");
      (void)v.field_list(*body, "list");
      (void)v.field_int(*body, "number");
      const auto* t = body->if_contains("text");
      if (t && t->is_null() && v.ok()) fail("a null text taken");
      if (text && (!t || !t->is_string() || t->get_string() != *text)) fail("a text not as read");
      const auto* ts = body->if_contains("timestamp");
      if (stamp.has_value() != (ts && ts->is_string())) fail("a nullable text not as read");
    } else if (v.ok()) {
      fail("no body object without a failure");
    }
    if (!v.ok()) check_refusal(v);  // its answer is valid UTF-8 even with lone surrogates
    return 0;
  }

  Validator v;
  if (route == 3) {
    zeph::Settings s;
    (void)zeph::routers::apply_settings_update(req, s, v);
  } else {
    auto body = v.body_object(req);
    if (body) {
      switch (route) {
        case 0: {  // POST /api/norvu/mfa/verify
          auto factor_id = v.field_text(*body, "factor_id");
          auto code = v.field_text(*body, "code");
          check_text(*body, "factor_id", factor_id);
          check_text(*body, "code", code);
          break;
        }
        case 1: {  // POST organisations
          auto name = v.field_text(*body, "name", true);
          check_text(*body, "name", name);
          if (!name && v.ok()) fail("a required field missing without a failure");
          break;
        }
        case 2: {  // switching the organisation
          auto org_id = v.field_text(*body, "org_id", true);
          check_text(*body, "org_id", org_id);
          if (!org_id && v.ok()) fail("a required field missing without a failure");
          break;
        }
        default: {  // every field type, optional and required
          (void)v.field_text(*body, "text");
          (void)v.field_bool(*body, "flag", true);
          auto n = v.field_int(*body, "number");
          if (n) {
            const auto& raw = body->at("number");
            if (raw.is_int64() ? raw.get_int64() != *n : raw.get_uint64() != std::uint64_t(*n))
              fail("an integer field not as sent");
          }
          break;
        }
      }
    } else if (v.ok()) {
      fail("no body object without a failure");
    }
  }
  if (!v.ok()) check_refusal(v);
  return 0;
}
