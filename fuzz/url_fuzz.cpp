// Fuzz target: the request target (parse_target), the query access of the handlers and the
// backend-token rules over it, and the access-log line.
//
// Input: the request target as a client sends it, e.g. "/ws?token=..&a=b". Checks: a parsed
// path begins with "/" and, with every query key and value, is well-formed UTF-8; the query
// gives the last value of a key; the HTTP and WebSocket token checks pass exactly when the
// (decoded) "token" key holds the backend token; the access-log line never shows the value
// of a "token" key, however its name is encoded.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zeph/base/text.h"
#include "zeph/http/access.h"
#include "zeph/http/server.h"

namespace {

using zeph::http::Request;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kToken = "s3cr3t-t0ken";

void check_query(const Request& req) {
  for (const auto& [key, value] : req.query.items()) {
    if (zeph::valid_utf8(key) != key || zeph::valid_utf8(value) != value)
      fail("a query item that is not UTF-8", key);
    const auto all = req.query.all(key);
    if (all.empty() || req.query.get(key) != all.back()) fail("not the last value", key);
  }
  zeph::http::Validator v;
  for (const auto& [key, value] : req.query.items()) {
    const auto n = v.query_int(req, key);
    if (n.has_value() != zeph::parse_int_text(req.query.get(key).value()).has_value())
      fail("query_int differs from the text rule", key);
    (void)v.query_bool(req, key);
  }
}

void check_token_rules(Request& req) {
  zeph::http::AccessPolicy policy;
  policy.backend_token = std::string(kToken);
  const auto presented = req.query.get("token");
  const bool matches = presented && *presented == kToken;
  if (policy.ws_allowed(req) != matches) fail("the WebSocket token rule", req.query_string);
  req.method = "GET";
  bool exempt = false;
  for (const auto& p : zeph::http::kTokenExemptPaths) exempt = exempt || p == req.path;
  if (policy.http_allowed(req) != (matches || exempt)) fail("the HTTP token rule", req.path);
  policy.backend_token.clear();
  if (!policy.ws_allowed(req) || !policy.http_allowed(req)) fail("no token set, yet refused");
}

// Each "&"-separated part of the logged query stands where the sent part stood; a part
// whose decoded key is "token" must not show its value.
void check_access_line(const Request& req) {
  const auto line = zeph::http::access_line({}, "GET", "/x", req.query_string, 11, 200);
  if (!line) fail("the access line dropped");
  if (line->find('\n') != std::string::npos || line->find('\r') != std::string::npos)
    fail("a line break in the access line", *line);
  if (req.query_string.empty()) return;
  const auto start = line->find("/x?");
  const auto stop = line->rfind(" HTTP/");
  if (start == std::string::npos || stop == std::string::npos || stop < start)
    fail("an access line of another form", *line);
  std::string_view logged = std::string_view(*line).substr(start + 3, stop - start - 3);
  std::string_view sent = req.query_string;
  while (true) {
    const auto sent_part = sent.substr(0, sent.find('&'));
    const auto logged_part = logged.substr(0, logged.find('&'));
    const auto eq = sent_part.find('=');
    if (eq != std::string_view::npos && eq + 1 < sent_part.size()) {
      const auto one = boost::urls::parse_origin_form("/?" + std::string(sent_part));
      if (!one) fail("a query part that does not parse alone", sent_part);
      const auto params = one->params(boost::urls::encoding_opts(true));
      if (!params.empty() && (*params.begin()).key == "token" &&
          logged_part != "token=[redacted]")
        fail("the token's value in the access line", *line);
    }
    if (sent_part.size() == sent.size()) break;
    if (logged_part.size() == logged.size()) fail("the access line lost query parts", *line);
    sent.remove_prefix(sent_part.size() + 1);
    logged.remove_prefix(logged_part.size() + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  Request req;
  if (!zeph::http::parse_target(target, req)) return 0;
  if (req.path.empty() || req.path.front() != '/') fail("a path without its '/'", req.path);
  if (zeph::valid_utf8(req.path) != req.path) fail("a path that is not UTF-8", req.path);
  check_query(req);
  check_token_rules(req);
  check_access_line(req);
  return 0;
}
