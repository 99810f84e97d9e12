// The hosted-database reverse proxy: the page's hosted-database client is pointed at the
// service, which passes its REST, auth and storage requests and its realtime WebSocket on
// to the hosted project with the service's own clients. The proxy adds no credentials: what
// the page sends ("apikey", "Authorization") goes through as it came.
//
//   forward()  one HTTP request: the path and the query as received, the body unchanged,
//              the headers by the rules of proxy_rules.h, 30 s, no redirects followed; the
//              answer decoded, with its headers by the same rules.
//   relay()    one realtime connection: the upstream socket is opened with the page's query
//              less its "token" pairs; two pumps carry text as text and binary as binary, in
//              order, and either side's end closes the other at once.
//
// Threading: both run on the service's event loop; nothing is kept between requests or
// relays.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zeph/base/byte_budget.h"
#include "zeph/base/result.h"
#include "zeph/client/ws_client.h"
#include "zeph/hosted/limits.h"
#include "zeph/hosted/proxy_rules.h"

namespace zeph::hosted {

// Largest request body the proxy takes: the hosted project's standard upload limit.
inline constexpr std::size_t kProxyBodyLimit = kHostedUploadLimit;
// Largest answer body it passes back, decoded: room for the largest stored document (see
// kProxyBodyLimit) and more. A larger one is refused with 502 once it passes the limit.
inline constexpr std::size_t kProxyAnswerLimit = 64u * 1024 * 1024;
// The most decoded answer bytes that all proxied answers hold at once, until each has been
// written to the page: two of the largest. An answer that finds no room left gets 503.
inline constexpr std::size_t kProxyAnswerBudget = 2 * kProxyAnswerLimit;
inline constexpr std::chrono::seconds kProxyTimeout{30};
// Largest realtime message taken from either side: the same as a request body (the hosted
// project's own limits are far below it). A larger one ends the relay.
inline constexpr std::size_t kRealtimeMessageLimit = kProxyBodyLimit;

struct ProxyRequest {
  std::string method;
  std::string path;   // the part after the proxy's prefix, percent-encoded as sent
  std::string query;  // as sent, without "?"
  HeaderList headers;
  std::string body;
};

struct ProxyAnswer {
  int status = 0;
  HeaderList headers;  // by page_response_headers
  std::string body;    // decoded
  // The body's share of kProxyAnswerBudget: to be kept until the body has been written.
  std::shared_ptr<ByteBudget::Share> memory;
};

struct ProxyFailure {
  enum Kind {
    transport,    // no answer (no connection, time-out, a body that cannot be decoded)
    not_final,    // the project answered 101 or another interim status as if final
    too_large,    // the decoded body passed kProxyAnswerLimit
    no_room,      // the answers in flight hold kProxyAnswerBudget
  } kind = transport;
  std::string text;
};

// Sends the request to `base` (the HTTP base).
boost::asio::awaitable<Result<ProxyAnswer, ProxyFailure>> forward(std::string base,
                                                                  ProxyRequest request);

// The page's side of a realtime relay (the service's accepted WebSocket connection).
class RelayPage {
 public:
  virtual ~RelayPage() = default;
  // The next message; nothing once the page closed or the connection failed.
  virtual boost::asio::awaitable<std::optional<ws_client::Message>> read() = 0;
  // Queue a message for the page; false once the connection is gone.
  virtual bool send_text(std::string text) = 0;
  virtual bool send_binary(std::string bytes) = 0;
  // Why the last read() ended, for the debug line.
  virtual std::string end_text() const = 0;
  virtual bool gone() const = 0;
  // A normal close of the page's connection.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Options of the upstream realtime connection: kRealtimeMessageLimit, and pings of its own so
// a vanished upstream is noticed.
ws_client::Options realtime_upstream_options();

// Runs one relay to `upstream_url` until both pumps have ended.
boost::asio::awaitable<void> relay(RelayPage& page, std::string upstream_url);

}  // namespace zeph::hosted
