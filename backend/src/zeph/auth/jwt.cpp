#include "zeph/auth/jwt.h"

#include <boost/json/parse.hpp>

#include <cmath>

#include "zeph/auth/base64.h"

namespace zeph::auth {

std::optional<boost::json::object> jwt_claims(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(*payload, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

std::optional<boost::json::value> jwt_claim(std::string_view token, std::string_view name) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  auto it = claims->find(name);
  if (it == claims->end()) return std::nullopt;
  return it->value();
}

std::optional<std::string> jwt_text_claim(std::string_view token, std::string_view name) {
  auto v = jwt_claim(token, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

double jwt_exp(std::string_view token) {
  auto v = jwt_claim(token, "exp");
  if (!v) return 0;
  double exp = 0;
  if (v->is_int64()) exp = static_cast<double>(v->as_int64());
  else if (v->is_uint64()) exp = static_cast<double>(v->as_uint64());
  else if (v->is_double()) exp = std::floor(v->as_double());
  return std::isfinite(exp) && exp > 0 ? exp : 0;
}

}  // namespace zeph::auth
