#include "zeph/http/request.h"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include <cmath>
#include <vector>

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

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1.
int utf16_escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int d = hex_digit(text[at + k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// JSON text whose escaped lone surrogates are written as their three bytes instead (which
// the parser takes only with UTF-8 checks off), and where each such change lies in the new
// text. Pairs and every other escape stay. Outside strings a valid text has no "\".
struct Rewritten {
  std::string text;
  std::vector<std::size_t> changes;
};
Rewritten lone_surrogates_as_bytes(std::string_view text) {
  Rewritten out;
  out.text.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.text += text[i++];
      continue;
    }
    int unit = utf16_escape_at(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.text.append(text.substr(i, 2));  // any other escape, "\\" included
      i += 2;
      continue;
    }
    int next = unit <= 0xDBFF ? utf16_escape_at(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      out.text.append(text.substr(i, 12));
      i += 12;
      continue;
    }
    out.changes.push_back(out.text.size());
    out.text += static_cast<char>(0xE0 | (unit >> 12));
    out.text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out.text += static_cast<char>(0x80 | (unit & 0x3F));
    i += 6;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  return replace_invalid_utf8(s, "", /*surrogates_whole=*/false).size() == s.size();
}

// Texts that may hold lone surrogates (three-byte form) made valid UTF-8 for an answer.
void repair_texts(json::value& v) {
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (!is_valid_utf8(s)) v = replace_invalid_utf8(s, "\xEF\xBF\xBD", /*surrogates_whole=*/true);
  }
  if (v.is_array())
    for (auto& e : v.get_array()) repair_texts(e);
  if (v.is_object())
    for (auto& e : v.get_object()) repair_texts(e.value());
}

}  // namespace

Response Validator::response() const {
  if (!rules_.lone_surrogates) return Response::validation(errors_);
  json::value errors = errors_;  // the inputs may hold texts with lone surrogates
  repair_texts(errors);
  return Response::validation(errors.as_array());
}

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
  std::string_view text = req.body();
  json::parse_options options;
  Rewritten rewritten;
  if (rules_.lone_surrogates && text.find("\\u") != std::string_view::npos &&
      is_valid_utf8(text)) {
    rewritten = lone_surrogates_as_bytes(text);
    if (!rewritten.changes.empty()) {
      text = rewritten.text;
      options.allow_invalid_utf8 = true;
    }
  }
  boost::system::error_code ec;
  json::stream_parser parser({}, options);
  std::size_t consumed = parser.write_some(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (!ec && consumed < text.size()) {
    // Text after the value: an error at its first non-blank character.
    auto rest = trim(text.substr(consumed));
    if (!rest.empty()) ec = json::error::extra_data;
  }
  json::value v;
  if (!ec) v = parser.release();
  if (ec) {
    // The place in the body as sent: each rewritten escape was three bytes longer there.
    std::size_t shift = 0;
    for (std::size_t at : rewritten.changes)
      if (at < consumed) shift += 3;
    consumed += shift;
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

namespace {
// The location of a field: {"body", key} or at + {key}.
json::array field_loc(const json::array& at, std::string_view key) {
  json::array loc = at.empty() ? json::array{"body"} : at;
  loc.emplace_back(key);
  return loc;
}
}  // namespace

// The field's value, or null when absent, or null when null counts as absent (a missing
// required field is recorded).
const json::value* Validator::present(const json::object& o, std::string_view key, bool required,
                                      const json::array& at, bool nullable) {
  auto it = o.find(key);
  bool absent = it == o.end() ||
                (it->value().is_null() && (nullable || !rules_.null_is_a_value));
  if (absent) {
    if (required) add("missing", field_loc(at, key), "Field required");
    return nullptr;
  }
  return &it->value();
}

std::optional<std::string> Validator::text_value(const json::value* v, const json::array& at,
                                                 std::string_view key) {
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    add("string_type", field_loc(at, key), "Input should be a valid string", *v);
    return std::nullopt;
  }
  return std::string(v->get_string());
}

std::optional<std::string> Validator::field_text(const json::object& o, std::string_view key,
                                                 bool required, const json::array& at) {
  return text_value(present(o, key, required, at), at, key);
}

std::optional<std::string> Validator::field_text_or_null(const json::object& o,
                                                         std::string_view key,
                                                         const json::array& at) {
  return text_value(present(o, key, false, at, /*nullable=*/true), at, key);
}

std::optional<bool> Validator::field_bool(const json::object& o, std::string_view key,
                                          bool required, const json::array& at) {
  const json::value* v = present(o, key, required, at);
  if (!v) return std::nullopt;
  if (!v->is_bool()) {
    add("bool_type", field_loc(at, key), "Input should be a valid boolean", *v);
    return std::nullopt;
  }
  return v->get_bool();
}

std::optional<long long> Validator::field_int(const json::object& o, std::string_view key,
                                              bool required, const json::array& at) {
  const json::value* v = present(o, key, required, at);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<long long>(v->get_uint64());
  add("int_type", field_loc(at, key), "Input should be a valid integer", *v);
  return std::nullopt;
}

std::optional<json::array> Validator::field_list(const json::object& o, std::string_view key,
                                                 bool required, const json::array& at) {
  const json::value* v = present(o, key, required, at);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    add("list_type", field_loc(at, key), "Input should be a valid list", *v);
    return std::nullopt;
  }
  return v->get_array();
}

std::optional<std::string> Validator::field_choice(const json::object& o, std::string_view key,
                                                   std::initializer_list<std::string_view> choices,
                                                   bool required, const json::array& at) {
  const json::value* v = present(o, key, required, at);
  if (!v) return std::nullopt;
  if (v->is_string()) {
    for (auto c : choices)
      if (v->get_string() == c) return std::string(c);
  }
  // "Input should be 'a', 'b' or 'c'"
  std::string expected;
  std::size_t n = 0;
  for (auto c : choices) {
    if (n > 0) expected += n + 1 == choices.size() ? " or " : ", ";
    expected += "'" + std::string(c) + "'";
    ++n;
  }
  json::object e;
  e["type"] = "literal_error";
  e["loc"] = field_loc(at, key);
  e["msg"] = "Input should be " + expected;
  e["input"] = *v;
  e["ctx"] = json::object{{"expected", expected}};
  errors_.push_back(std::move(e));
  return std::nullopt;
}

std::optional<json::object> Validator::item_object(const json::value& item,
                                                   std::string_view record,
                                                   const json::array& at) {
  if (item.is_object()) return item.get_object();
  json::object e;
  e["type"] = "model_type";
  e["loc"] = at;
  e["msg"] = "Input should be a valid dictionary or instance of " + std::string(record);
  e["input"] = item;
  e["ctx"] = json::object{{"class_name", record}};
  errors_.push_back(std::move(e));
  return std::nullopt;
}

}  // namespace zeph::http
