#include "app/arg_reader.h"

#include <boost/json.hpp>

#include <sstream>

namespace norvu::app {

namespace json = boost::json;

namespace {

// How a JSON value is named in a wrong-type reason.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: {
      std::ostringstream out;
      out << v.get_double();
      return "floating point `" + out.str() + "`";
    }
    case json::kind::string: return "string " + json::serialize(v);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::string wrong_type(const json::value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Result<std::optional<std::vector<std::uint8_t>>> read_bytes(const json::value& v) {
  if (!v.is_array()) return error(wrong_type(v, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    std::int64_t n = -1;
    if (item.is_int64()) n = item.get_int64();
    else if (item.is_uint64()) n = item.get_uint64() > 255 ? 256 : static_cast<std::int64_t>(item.get_uint64());
    else return error(wrong_type(item, "u8"));
    if (n < 0 || n > 255) return error("invalid value: " + describe(item) + ", expected u8");
    bytes.push_back(static_cast<std::uint8_t>(n));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

ArgReader::ArgReader(std::string_view command, const json::value& args,
                     std::function<core::EventChannelPtr(const json::value&)> resolve_channel)
    : command_(command),
      object_(args.is_object() ? &args.get_object() : nullptr),
      resolve_channel_(std::move(resolve_channel)) {}

const json::value* ArgReader::find(std::string_view key) const {
  return object_ ? object_->if_contains(key) : nullptr;
}

Error ArgReader::invalid(std::string_view key, const std::string& reason) const {
  return error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Error ArgReader::missing(std::string_view key) const {
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> ArgReader::text(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, wrong_type(*v, "a string"));
  return std::string(v->get_string());
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
  const json::value* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, wrong_type(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> ArgReader::optional_bool(std::string_view key) {
  const json::value* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_bool()) return invalid(key, wrong_type(*v, "a boolean"));
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<std::vector<std::uint8_t>>> ArgReader::optional_bytes(std::string_view key) {
  const json::value* v = find(key);
  if (!v || v->is_null()) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = read_bytes(*v);
  if (!bytes) return invalid(key, bytes.error());
  return bytes;
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return missing(key);
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return invalid(key, "invalid value: " + describe(*v) + ", expected u64");
    return static_cast<std::uint64_t>(v->get_int64());
  }
  return invalid(key, wrong_type(*v, "u64"));
}

Result<std::vector<std::pair<std::string, std::string>>> ArgReader::pairs(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid(key, wrong_type(*v, "a sequence"));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_array()) return invalid(key, wrong_type(item, "a tuple of size 2"));
    const auto& pair = item.get_array();
    if (pair.size() != 2)
      return invalid(key, "invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    for (const auto& part : pair)
      if (!part.is_string()) return invalid(key, wrong_type(part, "a string"));
    out.emplace_back(std::string(pair[0].get_string()), std::string(pair[1].get_string()));
  }
  return out;
}

Result<core::EventChannelPtr> ArgReader::channel(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return missing(key);
  core::EventChannelPtr ch = resolve_channel_ ? resolve_channel_(*v) : nullptr;
  if (!ch) return invalid(key, wrong_type(*v, "a channel reference"));
  return ch;
}

}  // namespace norvu::app
