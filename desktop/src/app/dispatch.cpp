#include "app/dispatch.h"

#include <boost/json.hpp>

#include <array>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "backend/launch.h"
#include "net_bridge/http_bridge.h"
#include "net_bridge/ws_bridge.h"
#include "recap/pipeline/session.h"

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

// Runs work on a worker thread of its own; the work answers through its responder.
void run_task(Responder respond, std::function<Result<json::value>()> work) {
  try {
    std::thread([respond, work = std::move(work)] { respond(work()); }).detach();
  } catch (const std::system_error& e) {
    respond(error(std::string("failed to start task: ") + e.what()));
  }
}

Result<json::value> from_text(Result<std::string> r) {
  if (!r) return error(r.error());
  return json::value(json::string(r.value()));
}

Result<json::value> from_void(const Result<void>& r) {
  if (!r) return error(r.error());
  return json::value(nullptr);
}

Result<json::value> from_status(Result<recap::RecordingStatus> r) {
  if (!r) return error(r.error());
  return recap::to_json(r.value());
}

constexpr std::array<std::string_view, 15> kCommands = {
    "get_app_version",      "get_backend_url",  "get_backend_token",     "get_platform",
    "read_file_base64",     "restart_app",      "clear_webview_storage", "read_backend_startup_error",
    "start_meeting_capture", "stop_meeting_capture", "capture_status",   "backend_request",
    "ws_connect",           "ws_send",          "ws_close"};

// Reads arguments with early exit: the first failing read answers the call.
#define NORVU_ARG(var, expr)          \
  auto var##_r = (expr);              \
  if (!var##_r) {                     \
    inv.respond(error(var##_r.error())); \
    return true;                      \
  }                                   \
  auto var = std::move(var##_r).value()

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

bool invoke_dispatch(Components& components, Invocation inv) {
  const std::string& cmd = inv.command;
  bool known = false;
  for (auto name : kCommands) known = known || cmd == name;
  if (!known) return false;
  ArgReader args(cmd, inv.args, inv.resolve_channel);

  if (cmd == "get_app_version") {
    inv.respond(json::value(json::string(get_app_version())));
  } else if (cmd == "get_backend_url") {
    inv.respond(json::value(json::string(get_backend_url(components.backend_port))));
  } else if (cmd == "get_backend_token") {
    inv.respond(json::value(json::string(backend::get_backend_token())));
  } else if (cmd == "get_platform") {
    inv.respond(json::value(json::string(get_platform())));
  } else if (cmd == "read_file_base64") {
    NORVU_ARG(path, args.text("path"));
    // A slow or large file must not hold up the main loop.
    run_task(inv.respond, [path = std::move(path)] { return from_text(read_file_base64(path)); });
  } else if (cmd == "restart_app") {
    if (inv.restart_app) inv.restart_app();
  } else if (cmd == "clear_webview_storage") {
    run_task(inv.respond, [] { return from_void(clear_webview_storage()); });
  } else if (cmd == "read_backend_startup_error") {
    run_task(inv.respond, []() -> Result<json::value> {
      auto r = read_backend_startup_error();
      if (!r) return error(r.error());
      if (!r.value()) return json::value(nullptr);
      return json::value(json::string(*r.value()));
    });
  } else if (cmd == "start_meeting_capture") {
    recap::StartCaptureArgs a;
    NORVU_ARG(meeting_id, args.text("meetingId"));
    NORVU_ARG(language, args.optional_text("language"));
    NORVU_ARG(mic, args.optional_text("micDeviceLabel"));
    NORVU_ARG(aec, args.optional_bool("aecEnabled"));
    NORVU_ARG(headset, args.optional_bool("headsetMode"));
    NORVU_ARG(team, args.optional_text("teamId"));
    a.meeting_id = std::move(meeting_id);
    a.language = std::move(language);
    a.mic_device_label = std::move(mic);
    a.aec_enabled = aec;
    a.headset_mode = headset;
    a.team_id = std::move(team);
    inv.respond(from_status(recap::start_meeting_capture(
        inv.app, std::move(a), components.backend_port, backend::get_backend_token())));
  } else if (cmd == "stop_meeting_capture") {
    inv.respond(from_status(recap::stop_meeting_capture()));
  } else if (cmd == "capture_status") {
    inv.respond(recap::to_json(recap::capture_status()));
  } else if (cmd == "backend_request") {
    NORVU_ARG(method, args.text("method"));
    NORVU_ARG(url, args.text("url"));
    NORVU_ARG(headers, args.pairs("headers"));
    NORVU_ARG(body, args.optional_bytes("body"));
    NORVU_ARG(on_event, args.channel("onEvent"));
    inv.respond(from_void(net_bridge::backend_request(std::move(method), std::move(url),
                                                       std::move(headers), std::move(body),
                                                       std::move(on_event))));
  } else if (cmd == "ws_connect") {
    NORVU_ARG(url, args.text("url"));
    NORVU_ARG(on_event, args.channel("onEvent"));
    auto r = components.ws.connect(url, std::move(on_event));
    if (!r) inv.respond(error(r.error()));
    else inv.respond(json::value(r.value()));
  } else if (cmd == "ws_send") {
    NORVU_ARG(id, args.u64("id"));
    NORVU_ARG(text, args.optional_text("text"));
    NORVU_ARG(binary, args.optional_bytes("binary"));
    inv.respond(from_void(components.ws.send(id, std::move(text), std::move(binary))));
  } else if (cmd == "ws_close") {
    NORVU_ARG(id, args.u64("id"));
    inv.respond(from_void(components.ws.close(id)));
  }
  return true;
}

}  // namespace norvu::app
