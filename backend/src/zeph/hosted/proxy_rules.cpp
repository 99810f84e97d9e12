#include "zeph/hosted/proxy_rules.h"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace zeph::hosted {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-decoded text; the text as it stands when it is not valid percent-encoding.
std::string decoded(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::string(text);
  return pct->decode();
}

// The same with "+" read as a blank, as in a form-encoded query.
std::string form_decoded(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::string(text);
  return pct->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

}  // namespace

std::string http_base(std::string_view supabase_url) {
  while (!supabase_url.empty() && supabase_url.back() == '/') supabase_url.remove_suffix(1);
  return std::string(supabase_url);
}

std::string ws_base(std::string_view base) {
  if (base.substr(0, 8) == "https://") return "wss://" + std::string(base.substr(8));
  if (base.substr(0, 7) == "http://") return "ws://" + std::string(base.substr(7));
  return std::string(base);
}

namespace {

// Fields of one connection (RFC 9110 7.6.1), never passed to the next.
constexpr std::array<std::string_view, 5> kHopByHop = {"connection", "keep-alive",
                                                       "proxy-connection", "te", "upgrade"};

bool listed(std::string_view name, const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_dropped_request_header(std::string_view name) {
  // "transfer-encoding" and "accept-encoding" besides the backend token and the host and
  // length: the body goes upstream framed anew by the client, and the client asks only for
  // the encodings it can undo (the page gets the answer decoded either way). The proxy
  // fields are the page's business with this service, and the service answers an "Expect"
  // itself.
  static constexpr std::array<std::string_view, 7> kDropped = {
      "x-norvu-phone-token", "host", "content-length", "transfer-encoding",
      "accept-encoding", "proxy-authorization", "expect"};
  return std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end() ||
         std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end();
}

bool is_dropped_response_header(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kDropped = {
      "content-encoding", "transfer-encoding", "content-length"};
  return std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end() ||
         std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end() ||
         name.substr(0, 15) == "access-control-";
}

std::vector<std::string> connection_options(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (lower(name) != "connection") continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty() && !listed(lower(item), out)) out.push_back(lower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

HeaderList upstream_request_headers(const HeaderList& request_headers) {
  const auto options = connection_options(request_headers);
  HeaderList out;
  for (const auto& [name, value] : request_headers) {
    std::string key = lower(name);
    if (is_dropped_request_header(key) || listed(key, options)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](auto& h) { return h.first == key; });
    if (it == out.end())
      out.emplace_back(std::move(key), value);
    else
      it->second = value;
  }
  return out;
}

HeaderList page_response_headers(const HeaderList& upstream_headers) {
  const auto options = connection_options(upstream_headers);
  HeaderList out;
  for (const auto& [name, value] : upstream_headers) {
    std::string key = lower(name);
    if (is_dropped_response_header(key) || listed(key, options)) continue;
    auto it = key == "set-cookie"
                  ? out.end()
                  : std::find_if(out.begin(), out.end(), [&](auto& h) { return h.first == key; });
    if (it == out.end())
      out.emplace_back(std::move(key), value);
    else
      it->second += ", " + value;
  }
  return out;
}

std::string query_without(std::string_view query, std::string_view key) {
  std::string out;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty() && decoded(pair.substr(0, pair.find('='))) != key) {
      if (!out.empty()) out += '&';
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string query_without_pair(std::string_view query, std::string_view key,
                               std::string_view value) {
  std::string out;
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    bool drop = eq != std::string_view::npos && form_decoded(pair.substr(0, eq)) == key &&
                form_decoded(pair.substr(eq + 1)) == value;
    if (!drop) {
      if (!first) out += '&';
      out += pair;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string upstream_http_url(std::string_view base, std::string_view path,
                              std::string_view query) {
  std::string url(base);
  url += '/';
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

std::string upstream_realtime_url(std::string_view ws, std::string_view query) {
  std::string url(ws);
  url += "/realtime/v1/websocket";
  std::string rest = query_without(query, "token");
  if (!rest.empty()) url += "?" + rest;
  return url;
}

}  // namespace zeph::hosted
