// Fuzz target: the addresses and answer headers the desktop program's bridges read: WebSocket
// URLs through parse_ws_url (the page bridge's schemes ws/wss and the recap streams' ws/http),
// HTTP URLs through url_origin (the HTTP bridge's same-origin test for redirects), and an
// answer's header lines through answer_header_list (what the page gets in the head record).
//
// Input: the first line is the URL; the rest are header lines "name:value", one a line.
//
// Checks: a parsed WebSocket address has a host, a port of digits, a resource that starts
// with "/" and nothing in the host or resource that could end the handshake's request line or
// a header (no blanks, control bytes or "#"); an origin is empty or "scheme://host:port" with
// a lower-case host and no control bytes; the header list has lower-case token names other
// than transfer-encoding, content-encoding and content-length, trimmed printable values, and
// each name carries the value of its first line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net_bridge/http_bridge.h"
#include "net_bridge/http_client.h"
#include "platform/ws_client.h"

namespace {

namespace ws = norvu::platform::ws;
using norvu::net_bridge::HeaderPairs;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool plain(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  return true;
}

void check_ws(std::string_view url, std::initializer_list<boost::urls::scheme> schemes) {
  const auto parsed = ws::parse_ws_url(url, schemes);
  if (!parsed) {
    if (parsed.failure.kind == ws::UrlFailure::Kind::kSyntax && parsed.failure.detail.empty())
      fail("a refusal without a reason", url);
    return;
  }
  const ws::WsUrl& u = *parsed.url;
  if (u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
    fail("a port that is not a number", url);
  if (u.host_and_port.empty() || !plain(u.host_and_port)) fail("a Host that is not plain", url);
  if (u.resource.empty() || u.resource.front() != '/' || !plain(u.resource))
    fail("a resource that is not plain", url);
  for (unsigned char c : u.host)
    if (c <= 0x20 || c == 0x7f) fail("a host holding a blank or control byte", url);
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check_headers(const HeaderPairs& lines) {
  const HeaderPairs out = norvu::net_bridge::answer_header_list(lines);
  if (out.size() > lines.size()) fail("headers added");
  for (const auto& [name, value] : out) {
    if (name.empty() || lower(name) != name) fail("a name not in lower case", name);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~") !=
        std::string::npos)
      fail("a name that is not a token", name);
    if (name == "transfer-encoding" || name == "content-encoding" || name == "content-length")
      fail("a header the page may not see", name);
    if (trim(value) != value) fail("an untrimmed value", value);
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) fail("a value that is not printable", value);
    for (const auto& [line_name, line_value] : lines) {
      if (lower(trim(line_name)) != name) continue;
      if (trim(line_value) != value) fail("a value other than the first line's", name);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first_end = input.find('\n');
  const std::string_view url = input.substr(0, first_end);
  check_ws(url, {boost::urls::scheme::ws, boost::urls::scheme::wss});
  check_ws(url, {boost::urls::scheme::ws, boost::urls::scheme::http});

  const std::string origin = norvu::net_bridge::url_origin(std::string(url));
  if (!origin.empty()) {
    const auto sep = origin.find("://");
    if (sep == std::string::npos || sep == 0) fail("an origin without a scheme", origin);
    for (unsigned char c : origin)
      if (c < 0x20 || c == 0x7f) fail("an origin holding a control byte", origin);
    const auto colon = origin.rfind(':');
    if (colon <= sep || colon + 1 == origin.size()) fail("an origin without a port", origin);
    const std::string host = origin.substr(sep + 3, colon - sep - 3);
    if (lower(host) != host) fail("an origin's host not in lower case", origin);
    if (norvu::net_bridge::url_origin(origin) != origin)
      fail("an origin of its own differs", origin);
  }

  HeaderPairs lines;
  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view{} : input.substr(first_end + 1);
  while (!rest.empty()) {
    const auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    lines.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  check_headers(lines);
  return 0;
}
