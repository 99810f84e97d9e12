#include "zeph/hosted/proxy.h"

#include "zeph/base/log.h"
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "zeph/client/http_client.h"

namespace zeph::hosted {

namespace asio = boost::asio;

namespace {
// Used from the service's one event loop only.
ByteBudget& answer_budget() {
  static const auto budget = ByteBudget::make(kProxyAnswerBudget);
  return *budget;
}
}  // namespace

asio::awaitable<Result<ProxyAnswer, ProxyFailure>> forward(std::string base, ProxyRequest request) {
  using R = Result<ProxyAnswer, ProxyFailure>;
  http_client::Request up;
  up.method = std::move(request.method);
  up.url = upstream_http_url(base, request.path, request.query);
  up.headers = upstream_request_headers(request.headers);
  up.body = std::move(request.body);
  up.timeout = kProxyTimeout;
  up.follow_redirects = false;
  // The decoded body is taken piece by piece, each within the answer's limit and the room
  // the answers in flight leave.
  ProxyAnswer answer;
  answer.memory = std::make_shared<ByteBudget::Share>(*answer_budget().try_take(0));
  std::optional<ProxyFailure::Kind> stopped;
  up.on_chunk = [&](std::string_view piece) {
    if (piece.size() > kProxyAnswerLimit - answer.body.size()) {
      stopped = ProxyFailure::too_large;
      return false;
    }
    if (!answer.memory->grow(piece.size())) {
      stopped = ProxyFailure::no_room;
      return false;
    }
    answer.body.append(piece);
    return true;
  };
  auto res = co_await http_client::fetch(std::move(up));
  if (stopped == ProxyFailure::too_large)
    co_return R::failure({*stopped, "answer larger than " + std::to_string(kProxyAnswerLimit) + " bytes"});
  if (stopped == ProxyFailure::no_room)
    co_return R::failure({*stopped, "answers in flight hold " + std::to_string(answer_budget().in_use()) + " bytes"});
  if (!res) co_return R::failure({ProxyFailure::transport, res.error()});
  if (res->status < 200)
    co_return R::failure({ProxyFailure::not_final, "interim status " + std::to_string(res->status) + " as the answer"});
  answer.status = res->status;
  answer.headers = page_response_headers(res->headers);
  co_return answer;
}

ws_client::Options realtime_upstream_options() {
  ws_client::Options o;
  o.message_limit = kRealtimeMessageLimit;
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
  // A message on its way from upstream is not waited for (nor kept): the connection ends at
  // once. Otherwise it gets a close frame.
  if (upstream->receiving())
    upstream->abort();
  else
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
