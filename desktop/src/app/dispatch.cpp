#include "app/dispatch.h"

#include <boost/json.hpp>

#include <array>
#include <thread>

#include "app/commands.h"
#include "backend/launch.h"
#include "net_bridge/http_bridge.h"
#include "net_bridge/ws_bridge.h"
#include "recap/pipeline/session.h"

namespace norvu::app {

namespace json = boost::json;

namespace {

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
        inv.app, std::move(a), components.backend_port, backend::get_backend_token(),
        components.backend_gate.held_by_backend)));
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
                                                       std::move(on_event),
                                                       components.backend_gate)));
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
