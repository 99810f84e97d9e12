#include "zeph/routers/supabase_proxy.h"

#include "zeph/base/log.h"

#include "zeph/app/app.h"
#include "zeph/client/http_client.h"
#include "zeph/hosted/proxy.h"

namespace zeph::routers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrefix = "/api/norvu/sb/";

// The path after the prefix as the page sent it (percent-encoding kept), so that an encoded
// "/" or "?" reaches the project as it was meant.
std::string upstream_path(const http::Request& req) {
  if (req.raw_path.substr(0, kPrefix.size()) == kPrefix) return req.raw_path.substr(kPrefix.size());
  auto it = req.path_params.find("path");
  return http_client::percent_encode_path(it == req.path_params.end() ? "" : it->second);
}

bool is_bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

asio::awaitable<http::Response> supabase_http_proxy(App& app, http::Request& req) {
  hosted::ProxyRequest p;
  p.method = req.method;
  p.path = upstream_path(req);
  // The backend token never leaves the machine: a "token" pair that carries it (the query
  // form of the token check) is not passed on; the rest of the query goes as it came.
  p.query = app.policy.backend_token.empty()
                ? req.query_string
                : hosted::query_without_pair(req.query_string, "token", app.policy.backend_token);
  for (const auto& field : req.raw)
    p.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  p.body = std::move(req.raw.body());

  auto answer = co_await hosted::forward(hosted::http_base(app.settings.NORVU_SUPABASE_URL),
                                         std::move(p));
  if (!answer) {
    const auto& failure = answer.error();
    SPDLOG_WARN("supabase proxy: upstream request failed: {}", failure.text);
    switch (failure.kind) {
      case hosted::ProxyFailure::transport:
        co_return http::Response::error(http::Status::internal_server_error, "Internal Server Error");
      case hosted::ProxyFailure::not_final:
        co_return http::Response::error(http::Status::bad_gateway,
                                        "Upstream answered with an interim status as its answer");
      case hosted::ProxyFailure::too_large:
        co_return http::Response::error(
            http::Status::bad_gateway,
            fmt::format("Upstream answer too large (more than {} MiB decoded)", hosted::kProxyAnswerLimit >> 20));
      case hosted::ProxyFailure::no_room:
        co_return http::Response::error(http::Status::service_unavailable,
                                        "Too many large upstream answers at once, try again later");
    }
  }
  http::Response res;
  res.hold = std::move(answer->memory);
  res.status = static_cast<http::Status>(answer->status);
  res.content_type.clear();  // the upstream's own Content-Type is among the headers
  res.headers = std::move(answer->headers);
  if (!is_bodiless(answer->status)) res.body = std::move(answer->body);
  co_return res;
}

// The page's side of a relay: the service's accepted WebSocket connection.
class PageSocket : public hosted::RelayPage {
 public:
  explicit PageSocket(std::shared_ptr<http::WsConnection> ws) : ws_(std::move(ws)) {}
  asio::awaitable<std::optional<ws_client::Message>> read() override {
    auto msg = co_await ws_->read();
    if (!msg) co_return std::nullopt;
    ws_client::Message out;
    out.is_text = msg->is_text;
    out.data = std::move(msg->data);
    co_return out;
  }
  bool send_text(std::string text) override { return ws_->send_text(std::move(text)); }
  bool send_binary(std::string bytes) override { return ws_->send_binary(std::move(bytes)); }
  std::string end_text() const override { return "code " + std::to_string(ws_->peer_close_code()); }
  bool gone() const override { return !ws_->alive(); }
  asio::awaitable<void> close() override { co_await ws_->close_and_wait(1000); }

 private:
  std::shared_ptr<http::WsConnection> ws_;
};

asio::awaitable<void> supabase_realtime_proxy(App& app, std::shared_ptr<http::WsConnection> ws) {
  const std::string url = hosted::upstream_realtime_url(
      hosted::ws_base(hosted::http_base(app.settings.NORVU_SUPABASE_URL)),
      ws->request().query_string);
  PageSocket page(ws);
  co_await hosted::relay(page, url);
}

}  // namespace

void register_supabase_proxy(App& app) {
  http::RouteOptions options;
  options.body_limit = hosted::kProxyBodyLimit;
  // The prefix alone is the project's root: an empty path, proxied like any other.
  for (std::string_view pattern : {"/api/norvu/sb/{path:path}", "/api/norvu/sb/"}) {
    app.router.add({"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"}, pattern,
                   [&app](http::Request& req) { return supabase_http_proxy(app, req); }, options);
  }

  http::WsOptions ws_options;
  // The page's messages are taken up to the proxy's body limit (the hosted project accepts
  // far less); what comes from upstream has no limit, so the queue towards the page holds
  // at least two messages of that size before the page counts as not reading.
  ws_options.max_message = hosted::kRealtimeMessageLimit;
  ws_options.max_queued = 2 * hosted::kRealtimeMessageLimit;
  app.router.add_ws("/api/norvu/sb/realtime/v1/websocket",
                    [&app](std::shared_ptr<http::WsConnection> ws) {
                      return supabase_realtime_proxy(app, ws);
                    },
                    ws_options);
}

}  // namespace zeph::routers
