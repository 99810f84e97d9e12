#include "zeph/http/request.h"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include <cmath>

#include "zeph/base/json_text.h"
#include "zeph/base/text.h"

namespace zeph::http {
namespace json = boost::json;

std::optional<std::string> Query::get(std::string_view key) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

std::vector<std::string> Query::all(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : items_)
    if (k == key) out.push_back(v);
  return out;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = raw.find(name);
  if (it == raw.end()) return std::nullopt;
  return it->value();
}

namespace {
Response make(Status status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::json(const json::value& v, Status status) {
  return make(status, "application/json", json_compact(v));
}

Response Response::html(std::string html, Status status) {
  return make(status, "text/html; charset=utf-8", std::move(html));
}

Response Response::text(std::string text, Status status) {
  return make(status, "text/plain; charset=utf-8", std::move(text));
}

Response Response::redirect(std::string location, Status status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response Response::error(Status status, std::string_view detail) {
  json::object o;
  o["detail"] = detail;
  return json(o, status);
}

Response Response::validation(const json::array& errors) {
  json::object o;
  o["detail"] = errors;
  return json(o, Status::unprocessable_entity);
}

namespace {
// A number beyond a double's range reads as an infinity, which JSON cannot write: such an
// input goes back as null, so that the answer stays JSON.
void finite_only(json::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double())) v = nullptr;
  if (v.is_array())
    for (auto& e : v.get_array()) finite_only(e);
  if (v.is_object())
    for (auto& e : v.get_object()) finite_only(e.value());
}
}  // namespace

void Validator::add(std::string_view type, json::array loc, std::string_view msg,
                    json::value input) {
  finite_only(input);
  json::object e;
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = std::move(input);
  errors_.push_back(std::move(e));
}

std::optional<std::string> Validator::query_text(const Request& req, std::string_view key,
                                                 bool required) {
  auto v = req.query.get(key);
  if (!v && required) add("missing", {"query", key}, "Field required");
  return v;
}

std::optional<long long> Validator::query_int(const Request& req, std::string_view key,
                                              bool required) {
  auto v = query_text(req, key, required);
  if (!v) return std::nullopt;
  auto n = parse_int_text(*v);
  if (!n) {
    add("int_parsing", {"query", key},
        "Input should be a valid integer, unable to parse string as an integer", json::value(*v));
    return std::nullopt;
  }
  return *n;
}

std::optional<bool> Validator::query_bool(const Request& req, std::string_view key, bool required) {
  auto v = query_text(req, key, required);
  if (!v) return std::nullopt;
  auto b = parse_bool_text(*v);
  if (!b) {
    add("bool_parsing", {"query", key},
        "Input should be a valid boolean, unable to interpret input", json::value(*v));
    return std::nullopt;
  }
  return *b;
}

std::optional<json::object> Validator::body_object(const Request& req, bool required) {
  if (trim(req.body()).empty()) {
    if (required) add("missing", {"body"}, "Field required");
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::stream_parser parser;
  std::size_t consumed = parser.write_some(req.body().data(), req.body().size(), ec);
  if (!ec) parser.finish(ec);
  if (!ec && consumed < req.body().size()) {
    // Text after the value: an error at its first non-blank character.
    auto rest = trim(std::string_view(req.body()).substr(consumed));
    if (!rest.empty()) ec = json::error::extra_data;
  }
  json::value v;
  if (!ec) v = parser.release();
  if (ec) {
    json::object e;
    e["type"] = "json_invalid";
    e["loc"] = json::array{"body", consumed};
    e["msg"] = "JSON decode error";
    e["input"] = json::object{};
    e["ctx"] = json::object{{"error", ec.message()}};
    errors_.push_back(std::move(e));
    return std::nullopt;
  }
  if (!v.is_object()) {
    add("model_attributes_type", {"body"},
        "Input should be a valid dictionary or object to extract fields from", std::move(v));
    return std::nullopt;
  }
  return std::move(v.as_object());
}

std::optional<std::string> Validator::field_text(const json::object& o, std::string_view key,
                                                 bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) {
    if (required) add("missing", {"body", key}, "Field required");
    return std::nullopt;
  }
  if (!it->value().is_string()) {
    add("string_type", {"body", key}, "Input should be a valid string", it->value());
    return std::nullopt;
  }
  return std::string(it->value().get_string());
}

std::optional<bool> Validator::field_bool(const json::object& o, std::string_view key,
                                          bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) {
    if (required) add("missing", {"body", key}, "Field required");
    return std::nullopt;
  }
  if (!it->value().is_bool()) {
    add("bool_type", {"body", key}, "Input should be a valid boolean", it->value());
    return std::nullopt;
  }
  return it->value().get_bool();
}

std::optional<long long> Validator::field_int(const json::object& o, std::string_view key,
                                              bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) {
    if (required) add("missing", {"body", key}, "Field required");
    return std::nullopt;
  }
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<long long>(v.get_uint64());
  add("int_type", {"body", key}, "Input should be a valid integer", v);
  return std::nullopt;
}

}  // namespace zeph::http
