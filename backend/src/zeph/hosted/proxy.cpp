#include "zeph/hosted/proxy.h"

#include "zeph/base/log.h"
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "zeph/client/http_client.h"

namespace zeph::hosted {

namespace asio = boost::asio;

asio::awaitable<Result<ProxyAnswer>> forward(std::string base, ProxyRequest request) {
  http_client::Request up;
  up.method = std::move(request.method);
  up.url = upstream_http_url(base, request.path, request.query);
  up.headers = upstream_request_headers(request.headers);
  up.body = std::move(request.body);
  up.timeout = kProxyTimeout;
  up.follow_redirects = false;
  up.body_limit = kProxyAnswerLimit;
  auto res = co_await http_client::fetch(std::move(up));
  if (!res) co_return Result<ProxyAnswer>::failure(res.error());
  ProxyAnswer answer;
  answer.status = res->status;
  answer.headers = page_response_headers(res->headers);
  answer.body = std::move(res->body);
  co_return answer;
}

ws_client::Options realtime_upstream_options() {
  ws_client::Options o;
  o.message_limit = 0;
  o.open_timeout = std::chrono::seconds(15);
  o.ping_interval = std::chrono::seconds(20);
  o.ping_timeout = std::chrono::seconds(20);
  return o;
}

namespace {

std::string describe_end(const ws_client::End& end) {
  if (!end.error.empty()) return end.error;
  return "code " + std::to_string(end.code);
}

asio::awaitable<void> pump_client_to_upstream(RelayPage& page,
                                              std::shared_ptr<ws_client::Connection> upstream) {
  while (true) {
    auto msg = co_await page.read();
    if (!msg) {
      SPDLOG_DEBUG("supabase realtime proxy: client side closed ({})", page.end_text());
      break;
    }
    Result<Done> sent;
    if (msg->is_text)
      sent = co_await upstream->send_text(std::move(msg->data));
    else
      sent = co_await upstream->send_binary(std::move(msg->data));
    if (!sent) {
      SPDLOG_DEBUG("supabase realtime proxy: client side closed ({})", sent.error());
      break;
    }
  }
  co_await upstream->close();
}

asio::awaitable<void> pump_upstream_to_client(RelayPage& page,
                                              std::shared_ptr<ws_client::Connection> upstream) {
  while (true) {
    auto msg = co_await upstream->read();
    if (!msg) {
      SPDLOG_DEBUG("supabase realtime proxy: upstream side closed ({})",
                   describe_end(upstream->end()));
      break;
    }
    const bool queued = msg->is_text ? page.send_text(std::move(msg->data))
                                     : page.send_binary(std::move(msg->data));
    if (!queued) {
      SPDLOG_DEBUG("supabase realtime proxy: upstream side closed ({})", "the page is gone");
      break;
    }
  }
  if (!page.gone()) co_await page.close();
}

}  // namespace

asio::awaitable<void> relay(RelayPage& page, std::string upstream_url) {
  auto opened = co_await ws_client::connect(std::move(upstream_url), realtime_upstream_options());
  if (!opened) {
    SPDLOG_WARN("supabase realtime proxy: upstream connect failed: {}", opened.error());
    co_await page.close();
    co_return;
  }
  std::shared_ptr<ws_client::Connection> upstream = opened.value();
  using namespace asio::experimental::awaitable_operators;
  co_await (pump_client_to_upstream(page, upstream) && pump_upstream_to_client(page, upstream));
}

}  // namespace zeph::hosted
