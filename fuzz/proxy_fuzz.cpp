// libFuzzer target for the hosted-database proxy's pass-on rules (hosted/proxy_rules.h):
// request and response header filtering (the fields of one connection, those a Connection
// field lists, the project's CORS fields) and joining, and the removal of "token" pairs from
// a query (all of them, or only those carrying one value with every other byte kept). The
// input is read as lines: the first line is a query, each further line a header
// "name:value". Every result is checked against what the rules promise.
//
// Built and run by fuzz/run.sh with the other targets.
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "zeph/hosted/proxy_rules.h"

namespace {

using zeph::hosted::HeaderList;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string decoded(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  return pct ? pct->decode() : std::string(s);
}

std::string form_decoded(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  return pct ? pct->decode(boost::urls::encoding_opts(true)) : std::string(s);
}

// The pieces between "&", empty ones included.
std::vector<std::string_view> pieces_of(std::string_view q) {
  std::vector<std::string_view> out;
  while (true) {
    auto amp = q.find('&');
    out.push_back(q.substr(0, amp));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string_view> pairs_of(std::string_view q) {
  std::vector<std::string_view> out;
  while (true) {
    auto amp = q.find('&');
    if (!q.substr(0, amp).empty()) out.push_back(q.substr(0, amp));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

void check_query(std::string_view query) {
  const std::string out = zeph::hosted::query_without(query, "token");
  auto in_pairs = pairs_of(query);
  auto out_pairs = pairs_of(out);
  // What is left is the input's pairs without the token ones, as they came and in order.
  std::vector<std::string_view> want;
  for (auto p : in_pairs)
    if (decoded(p.substr(0, p.find('='))) != "token") want.push_back(p);
  check(out_pairs == want);
  check(zeph::hosted::query_without(out, "token") == out);
  const std::string url = zeph::hosted::upstream_realtime_url("wss://h", query);
  check(url == (out.empty() ? "wss://h/realtime/v1/websocket" : "wss://h/realtime/v1/websocket?" + out));
  // With a value given, only the pairs carrying it go; every other piece between "&" stays
  // as it came, in order, the empty ones included.
  const std::string value = "v w";
  const std::string some = zeph::hosted::query_without_pair(query, "token", value);
  std::vector<std::string_view> kept;
  for (auto p : pieces_of(query)) {
    auto eq = p.find('=');
    bool carries = eq != std::string_view::npos && form_decoded(p.substr(0, eq)) == "token" &&
                   form_decoded(p.substr(eq + 1)) == value;
    if (!carries) kept.push_back(p);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "&" : "") + std::string(kept[i]);
  check(some == joined);
  check(zeph::hosted::query_without_pair(some, "token", value) == some);
}

// The names that the input's Connection fields list, each item trimmed and in lower case.
std::set<std::string> listed_by_connection(const HeaderList& in) {
  std::set<std::string> out;
  for (auto& [k, v] : in) {
    if (lower(k) != "connection") continue;
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.insert(lower(std::string(item)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

void check_headers(const HeaderList& in) {
  const auto listed = listed_by_connection(in);
  auto options = zeph::hosted::connection_options(in);
  check(std::set<std::string>(options.begin(), options.end()) == listed);
  check(options.size() == listed.size());
  auto passes_up = [&](const std::string& k) {
    return !zeph::hosted::is_dropped_request_header(k) && listed.count(k) == 0;
  };
  auto passes_down = [&](const std::string& k) {
    return !zeph::hosted::is_dropped_response_header(k) && listed.count(k) == 0;
  };
  // Whatever the input, no field of one connection, no proxy field and no CORS field passes.
  for (const char* k : {"connection", "keep-alive", "proxy-connection", "te", "upgrade",
                        "proxy-authorization", "expect", "x-norvu-phone-token"})
    check(!passes_up(k));
  for (const char* k : {"connection", "keep-alive", "proxy-connection", "upgrade",
                        "access-control-allow-origin", "access-control-allow-credentials"})
    check(!passes_down(k));

  auto up = zeph::hosted::upstream_request_headers(in);
  std::set<std::string> names;
  std::map<std::string, std::string> last;
  for (auto& [k, v] : in) last[lower(k)] = v;
  for (auto& [k, v] : up) {
    check(k == lower(k));
    check(passes_up(k));
    check(names.insert(k).second);
    check(last.at(k) == v);
  }
  for (auto& [k, v] : last)
    if (passes_up(k)) check(names.count(k) == 1);

  auto down = zeph::hosted::page_response_headers(in);
  std::set<std::string> seen;
  std::size_t cookies_in = 0, cookies_out = 0;
  for (auto& [k, v] : in) cookies_in += lower(k) == "set-cookie";
  for (auto& [k, v] : down) {
    check(k == lower(k));
    check(passes_down(k));
    check(k.rfind("access-control-", 0) != 0);
    if (k == "set-cookie")
      ++cookies_out;
    else
      check(seen.insert(k).second);
  }
  for (auto& [k, v] : last)
    if (passes_down(k)) check(k == "set-cookie" || seen.count(k) == 1);
  check(cookies_out == (passes_down("set-cookie") ? cookies_in : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  check_query(text.substr(0, nl));
  HeaderList headers;
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    auto line = text.substr(0, nl);
    auto colon = line.find(':');
    headers.emplace_back(std::string(line.substr(0, colon)),
                         colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  check_headers(headers);
  return 0;
}
