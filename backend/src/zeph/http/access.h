// The two layers every HTTP request passes before its route: the CORS layer (outermost;
// answers preflight requests itself and marks answers for allowed origins) and the
// backend-token check; and the same token rule for WebSocket connections.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zeph/http/request.h"

namespace zeph::http {

// Paths that pass the token check without a token (compared exactly).
extern const std::vector<std::string> kTokenExemptPaths;

// The origins of the desktop program's web view and of the page's development server.
std::vector<std::string> default_cors_origins();
// The defaults, then the entries of NORVU_PHONE_EXTRA_CORS_ORIGIN (comma separated).
std::vector<std::string> cors_origins_with_extra(const std::string& extra);

// The host names the service answers to: "127.0.0.1", "localhost", "[::1]" and the listen
// address BACKEND_HOST (an IPv6 address in brackets), in lower case.
std::vector<std::string> host_names_with(const std::string& backend_host);

struct AccessPolicy {
  std::string backend_token;  // empty: every check passes
  std::vector<std::string> cors_origins;
  std::vector<std::string> host_names = host_names_with("127.0.0.1");

  // The Host check, before anything else: a request that does not name this service (one of
  // `host_names` with the listening port) is not for it, whatever its path; a page of another
  // site that had its name resolve to this computer reaches the service only so. Nothing:
  // the request goes on; 400: no Host, more than one, or one that is not a host and port;
  // 421: another host or port.
  std::optional<Status> host_refusal(const beast_http::fields& fields, std::uint16_t port) const;

  // The token check of HTTP requests: OPTIONS, an empty backend token and the exempt paths
  // pass; otherwise the "x-norvu-phone-token" header (when not empty), else the query key
  // "token", must equal the backend token.
  bool http_allowed(const Request& req) const;
  // True when the request carries the backend token as the token check reads it (header,
  // else query key), or when there is no backend token.
  bool token_presented(const Request& req) const;
  // The WebSocket rule: an empty backend token passes; otherwise the query key "token".
  bool ws_allowed(const Request& req) const;

  // A preflight request (OPTIONS with Origin and Access-Control-Request-Method) gets its
  // answer here; anything else gets nothing.
  std::optional<Response> cors_preflight(const Request& req) const;
  // Adds the CORS headers for an allowed Origin.
  void cors_decorate(const Request& req, Response& res) const;
  bool origin_allowed(std::string_view origin) const;
};

Response unauthorized();  // 401 {"detail": "Invalid or missing backend token"}

}  // namespace zeph::http
