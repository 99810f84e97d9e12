#include "zeph/http/access.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "zeph/base/text.h"

namespace zeph::http {

const std::vector<std::string> kTokenExemptPaths = {"/", "/api/phone/inbound",
                                                    "/api/norvu/callback", "/api/norvu/authorize",
                                                    "/api/norvu/connected"};

namespace {
constexpr const char* kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
// The configured request headers with the CORS-safelisted ones, in lower case.
const std::vector<std::string> kAllowHeadersLower = {"accept",        "accept-language",
                                                     "authorization", "content-language",
                                                     "content-type",  "x-norvu-phone-token"};
constexpr const char* kAllowHeaders =
    "Accept, Accept-Language, Authorization, Content-Language, Content-Type, X-Norvu-Phone-Token";

void add_vary_origin(Response& res) {
  for (auto& [k, v] : res.headers)
    if (to_lower(k) == "vary") {
      if (to_lower(v).find("origin") == std::string::npos) v += ", Origin";
      return;
    }
  res.headers.emplace_back("Vary", "Origin");
}
}  // namespace

std::vector<std::string> default_cors_origins() {
  return {"norvu://localhost", "http://norvu.localhost", "https://norvu.localhost",
          "http://localhost:5173", "http://127.0.0.1:5173"};
}

std::vector<std::string> cors_origins_with_extra(const std::string& extra) {
  auto out = default_cors_origins();
  std::string_view rest = trim(extra);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trim(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> host_names_with(const std::string& backend_host) {
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(backend_host, ec);
  std::string own = !ec && address.is_v6() ? "[" + address.to_string() + "]" : to_lower(backend_host);
  if (!own.empty() && std::find(names.begin(), names.end(), own) == names.end())
    names.push_back(std::move(own));
  return names;
}

std::optional<Status> AccessPolicy::host_refusal(const beast_http::fields& fields,
                                                 std::uint16_t port) const {
  if (fields.count(beast_http::field::host) != 1) return Status::bad_request;
  auto authority = boost::urls::parse_authority(trim(fields[beast_http::field::host]));
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty())
    return Status::bad_request;
  // The port as written: an empty one, or none, is the default port.
  std::int64_t named_port = 80;
  if (authority->has_port() && !authority->port().empty()) {
    auto text = authority->port();
    auto n = parse_int_text(text);
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !n || *n > 65535)
      return Status::bad_request;
    named_port = *n;
  }
  const auto host = to_lower(authority->encoded_host());
  if (named_port != port || std::find(host_names.begin(), host_names.end(), host) == host_names.end())
    return Status::misdirected_request;
  return std::nullopt;
}

bool AccessPolicy::http_allowed(const Request& req) const {
  if (req.method == "OPTIONS") return true;
  if (backend_token.empty()) return true;
  if (std::find(kTokenExemptPaths.begin(), kTokenExemptPaths.end(), req.path) !=
      kTokenExemptPaths.end())
    return true;
  return token_presented(req);
}

bool AccessPolicy::token_presented(const Request& req) const {
  if (backend_token.empty()) return true;
  if (auto h = req.header("x-norvu-phone-token"); h && !h->empty())
    return constant_time_equal(*h, backend_token);
  auto q = req.query.get("token");
  return constant_time_equal(q ? std::string_view(*q) : std::string_view(), backend_token);
}

bool AccessPolicy::ws_allowed(const Request& req) const {
  if (backend_token.empty()) return true;
  auto q = req.query.get("token");
  return constant_time_equal(q ? *q : std::string(), backend_token) && q.has_value();
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
  return std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end();
}

std::optional<Response> AccessPolicy::cors_preflight(const Request& req) const {
  if (req.method != "OPTIONS") return std::nullopt;
  auto origin = req.header("origin");
  auto method = req.header("access-control-request-method");
  if (!origin || !method) return std::nullopt;

  std::vector<std::string> failures;
  bool origin_ok = origin_allowed(*origin);
  if (!origin_ok) failures.push_back("origin");
  bool method_ok = false;
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (*method == m) method_ok = true;
  if (!method_ok) failures.push_back("method");
  if (auto requested = req.header("access-control-request-headers")) {
    std::string_view rest = *requested;
    bool headers_ok = true;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto h = to_lower(trim(rest.substr(0, comma)));
      if (!h.empty() && std::find(kAllowHeadersLower.begin(), kAllowHeadersLower.end(), h) ==
                            kAllowHeadersLower.end())
        headers_ok = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!headers_ok) failures.push_back("headers");
  }

  Response res;
  if (failures.empty()) {
    res = Response::text("OK");
  } else {
    std::string text = "Disallowed CORS ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? ", " : "") + failures[i];
    res = Response::text(text, Status::bad_request);
  }
  if (origin_ok) res.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  res.headers.emplace_back("Access-Control-Allow-Methods", kAllowMethods);
  res.headers.emplace_back("Access-Control-Max-Age", "600");
  res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  res.headers.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
  add_vary_origin(res);
  return res;
}

void AccessPolicy::cors_decorate(const Request& req, Response& res) const {
  auto origin = req.header("origin");
  if (!origin || !origin_allowed(*origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  add_vary_origin(res);
}

Response unauthorized() {
  return Response::error(Status::unauthorized, "Invalid or missing backend token");
}

}  // namespace zeph::http
