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

bool is_dropped_request_header(std::string_view name) {
  // "transfer-encoding" and "accept-encoding" besides the usual four: the body goes upstream
  // framed anew by the client, and the client asks only for the encodings it can undo (the
  // page gets the answer decoded either way).
  static constexpr std::array<std::string_view, 6> kDropped = {
      "x-norvu-phone-token", "host", "connection", "content-length", "transfer-encoding",
      "accept-encoding"};
  return std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end();
}

bool is_dropped_response_header(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kDropped = {
      "content-encoding", "transfer-encoding", "connection", "content-length"};
  return std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end();
}

HeaderList upstream_request_headers(const HeaderList& request_headers) {
  HeaderList out;
  for (const auto& [name, value] : request_headers) {
    std::string key = lower(name);
    if (is_dropped_request_header(key)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](auto& h) { return h.first == key; });
    if (it == out.end())
      out.emplace_back(std::move(key), value);
    else
      it->second = value;
  }
  return out;
}

HeaderList page_response_headers(const HeaderList& upstream_headers) {
  HeaderList out;
  for (const auto& [name, value] : upstream_headers) {
    std::string key = lower(name);
    if (is_dropped_response_header(key)) continue;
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
