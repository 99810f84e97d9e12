#include "zeph/routers/phone.h"

#include <spdlog/spdlog.h>

#include "zeph/app/app.h"
#include "zeph/base/log.h"
#include "zeph/routers/pages.h"
#include "zeph/base/service_info.h"

namespace zeph::routers {
namespace json = boost::json;
using http::Request;
using http::Response;

const std::string kSuccessHtml = html_page(
    "Norvu Phone", "<h1 class=\"ok\">Recording started</h1>\n<p>You can close this tab.</p>\n",
    "setTimeout(function () { try { window.close(); } catch (e) {} }, 1500);");

namespace {

boost::asio::awaitable<Response> root(Request&) {
  json::object o;
  o["service"] = kServiceName;
  o["version"] = kServiceVersion;
  o["status"] = "healthy";
  o["time"] = utc_now_iso();
  co_return Response::json(o);
}

json::value opt(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }

// Writes the info line and tells every "/ws" client about the call.
void incoming_call(App& app, const Request& req, std::string_view via) {
  auto caller = req.query.get("caller");
  auto call_id = req.query.get("call_id");
  auto agent_id = req.query.get("agent_id");
  SPDLOG_INFO("[phone-inbound/{}] caller={} call_id={} agent_id={}", via, shown(caller),
              shown(call_id), shown(agent_id));
  json::object event;
  event["type"] = "phone:incoming_call";
  event["caller"] = opt(caller);
  event["call_id"] = opt(call_id);
  event["agent_id"] = opt(agent_id);
  event["ts"] = utc_now_iso();
  app.ws_manager.broadcast(event);
}

boost::asio::awaitable<Response> inbound_via_get(App& app, Request& req) {
  incoming_call(app, req, "GET");
  co_return Response::html(kSuccessHtml);
}

boost::asio::awaitable<Response> inbound_via_post(App& app, Request& req) {
  incoming_call(app, req, "POST");
  co_return Response::json(json::object{{"ok", true}});
}

}  // namespace

void register_root(App& app) {
  // The desktop program's liveness polls: they leave no access-log line.
  app.router.add({"GET"}, "/", [](Request& r) { return root(r); }, http::RouteOptions{.liveness = true});
}

void register_phone(App& app) {
  app.router.add({"GET"}, "/api/phone/inbound",
                 [&app](Request& r) { return inbound_via_get(app, r); });
  app.router.add({"POST"}, "/api/phone/inbound",
                 [&app](Request& r) { return inbound_via_post(app, r); });
}

}  // namespace zeph::routers
