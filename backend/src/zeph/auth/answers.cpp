#include "zeph/auth/answers.h"

#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>

#include "zeph/auth/norvu_auth_client.h"

namespace zeph::auth {

namespace json = boost::json;
using http_client::Result;

std::chrono::milliseconds seconds_ms(double s) {
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

long long whole(double seconds) { return static_cast<long long>(seconds); }

std::optional<std::string> text_field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::string text_or_empty(const json::object& o, std::string_view key) {
  return text_field(o, key).value_or("");
}

Result<double> expires_in_field(const json::object& o) {
  auto it = o.find("expires_in");
  if (it == o.end() || it->value().is_null()) return static_cast<double>(kDefaultExpiresInS);
  const auto& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double() && std::isfinite(v.as_double())) return v.as_double();
  return Result<double>::failure("invalid expires_in in token answer");
}

bool cancelled(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

namespace {
std::string url_for_errors(const std::string& url) { return url.substr(0, url.find('?')); }
}  // namespace

Result<json::object> json_answer(const Result<http_client::Response>& res, const http_client::Request& req) {
  if (!res) return Result<json::object>::failure(res.error());
  if (res->is_error()) {
    return Result<json::object>::failure("HTTP " + std::to_string(res->status) + " from " +
                                         url_for_errors(req.url));
  }
  boost::system::error_code ec;
  auto value = json::parse(res->body, ec);
  if (ec || !value.is_object()) {
    return Result<json::object>::failure("answer from " + url_for_errors(req.url) +
                                         " is not a JSON object");
  }
  return std::move(value.as_object());
}

}  // namespace zeph::auth
