// Fuzz target: the reader of the arguments the page sends with a command (app/arg_reader.h).
//
// Input: the "args" value as JSON text, parsed as the shell parses the page's message (unpaired
// surrogate escapes read as U+FFFD). Every
// argument the commands read is then read by each kind, with the shell's channel resolver
// (an object whose "__norvuChannel" is an integer).
//
// Checks, against a plain reading of the JSON value: each read succeeds exactly when the value
// has the kind asked for (absent or null for the optional kinds), with that value; bytes are
// 0..255, one for each array item; a refusal names the key and the command and is UTF-8.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/arg_reader.h"
#include "core/text.h"
#include "shell/page_json.h"

namespace {

namespace json = boost::json;
using norvu::app::ArgReader;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Channel : norvu::core::EventChannel {
  explicit Channel(std::int64_t id) : id(id) {}
  bool send(const json::value&) override { return true; }
  std::int64_t id;
};

norvu::core::EventChannelPtr resolve(const json::value& v) {
  if (!v.is_object()) return nullptr;
  auto* id = v.get_object().if_contains("__norvuChannel");
  if (!id || !id->is_int64()) return nullptr;
  return std::make_shared<Channel>(id->get_int64());
}

constexpr std::string_view kCommand = "backend_request";
constexpr std::string_view kKeys[] = {"path",       "meetingId",   "language", "micDeviceLabel",
                                      "aecEnabled", "headsetMode", "teamId",   "method",
                                      "url",        "headers",     "body",     "onEvent",
                                      "id",         "text",        "binary"};

// The outcome agrees with the plain reading; a refusal is worded for the key and command.
template <typename R>
void expect(const R& r, bool ok, std::string_view key, const char* kind) {
  if (static_cast<bool>(r) == ok) {
    if (!r) {
      const std::string want =
          "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
      if (r.error().compare(0, want.size(), want) != 0)
        fail("a refusal worded otherwise", r.error());
      if (!norvu::core::is_valid_utf8(r.error())) fail("a refusal that is not UTF-8", r.error());
    }
    return;
  }
  fail(ok ? "a value refused" : "a value taken", std::string(kind) + " " + std::string(key));
}

bool is_byte(const json::value& v) {
  return (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 255) ||
         (v.is_uint64() && v.get_uint64() <= 255);
}

void check_key(const json::value& args, std::string_view key) {
  ArgReader reader(kCommand, args, resolve);
  const json::value* v = args.is_object() ? args.get_object().if_contains(key) : nullptr;
  const bool absent = !v || v->is_null();

  auto text = reader.text(key);
  expect(text, v && v->is_string(), key, "text");
  if (text && text.value() != v->get_string()) fail("a text read otherwise", key);

  auto optional_text = reader.optional_text(key);
  expect(optional_text, absent || v->is_string(), key, "optional text");
  if (optional_text && optional_text.value().has_value() != !absent) fail("an optional text", key);

  auto optional_bool = reader.optional_bool(key);
  expect(optional_bool, absent || v->is_bool(), key, "optional boolean");
  if (optional_bool && optional_bool.value() && *optional_bool.value() != v->get_bool())
    fail("a boolean read otherwise", key);

  bool bytes_ok = absent;
  if (!absent && v->is_array()) {
    bytes_ok = true;
    for (const auto& item : v->get_array()) bytes_ok = bytes_ok && is_byte(item);
  }
  auto bytes = reader.optional_bytes(key);
  expect(bytes, bytes_ok, key, "bytes");
  if (bytes && bytes.value()) {
    const auto& got = *bytes.value();
    const auto& items = v->get_array();
    if (got.size() != items.size()) fail("bytes lost or added", key);
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != (items[i].is_int64() ? items[i].get_int64()
                                         : static_cast<std::int64_t>(items[i].get_uint64())))
        fail("a byte read otherwise", key);
  }

  auto u64 = reader.u64(key);
  expect(u64, v && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0)), key, "u64");
  if (u64 && u64.value() !=
                 (v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64())))
    fail("a number read otherwise", key);

  bool pairs_ok = v && v->is_array();
  if (pairs_ok)
    for (const auto& item : v->get_array())
      pairs_ok = pairs_ok && item.is_array() && item.get_array().size() == 2 &&
                 item.get_array()[0].is_string() && item.get_array()[1].is_string();
  auto pairs = reader.pairs(key);
  expect(pairs, pairs_ok, key, "pairs");
  if (pairs) {
    const auto& items = v->get_array();
    if (pairs.value().size() != items.size()) fail("pairs lost or added", key);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (pairs.value()[i].first != items[i].get_array()[0].get_string() ||
          pairs.value()[i].second != items[i].get_array()[1].get_string())
        fail("a pair read otherwise", key);
  }

  auto channel = reader.channel(key);
  expect(channel, v && resolve(*v) != nullptr, key, "channel");
  if (channel && static_cast<Channel&>(*channel.value()).id !=
                     v->get_object().at("__norvuChannel").get_int64())
    fail("another channel", key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec, plain_ec;
  const json::value args = norvu::shell::parse_page_json(text, ec);
  // What the plain parser reads, the shell reads alike; unpaired surrogate escapes are all it
  // reads besides.
  const json::value plain = json::parse(text, plain_ec);
  // (Compared as text: a number that reads as NaN is unequal to itself.)
  if (!plain_ec && (ec || json::serialize(args) != json::serialize(plain)))
    fail("a message read otherwise than JSON", text);
  if (ec) return 0;
  for (auto key : kKeys) check_key(args, key);
  // A key the input itself uses, when it is an object: any text may name an argument.
  if (args.is_object())
    for (const auto& entry : args.get_object()) check_key(args, entry.key());
  return 0;
}
