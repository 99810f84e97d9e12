#include "net_bridge/http_bridge.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "net_bridge/http_client.h"
#include "net_bridge/json_bytes.h"

namespace norvu::net_bridge {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

bool is_visible_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// A request header value may hold anything but line breaks and NUL.
bool is_safe_request_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// One request's state; lives on its thread's stack. The callbacks run on that thread inside
// curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  core::EventChannelPtr channel;
  HeaderPairs lines;             // header lines of the latest answer, in arrival order
  bool headers_complete = false;  // the latest answer's blank line has arrived
  bool head_sent = false;
  bool delivery_failed = false;
  const BackendGate* gate = nullptr;
  bool refused = false;  // the gate kept a request to the backend's port from going out

  bool send(const boost::json::value& event) {
    return delivered(channel && channel->send(event));
  }
  bool send_text(std::string event) {
    return delivered(channel && channel->send_text(std::move(event)));
  }
  bool delivered(bool ok) {
    delivery_failed |= !ok;
    return ok;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  bool send_head() {
    head_sent = true;
    return send(http_head_event(static_cast<unsigned>(status()), answer_header_list(lines)));
  }

  // The latest answer is complete and sends the request on to its Location.
  bool redirect_in() const {
    if (!headers_complete) return false;
    long code = status();
    if (code < 300 || code >= 400 || code == 304) return false;
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& line) { return ascii_lower(line.first) == "location"; });
  }

  // A complete answer that is not followed to another one.
  bool final_answer_in() const { return headers_complete && status() >= 200 && !redirect_in(); }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      t->lines.clear();
      t->headers_complete = false;
    } else if (trim(line).empty()) {
      t->headers_complete = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        t->lines.emplace_back(std::string(line.substr(0, colon)),
                              std::string(line.substr(colon + 1)));
    }
    return size * count;
  }

  // Runs once the connection of each request (redirects included) is made or reused, before
  // anything is sent on it.
  static int on_connected(void* self, char* peer_ip, char*, int peer_port, int) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->gate || peer_port != t->gate->port || !is_loopback(peer_ip) || t->gate->open())
      return CURL_PREREQFUNC_OK;
    t->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  static bool is_loopback(const char* ip) {
    unsigned char v4[4];
    unsigned char v6[16];
    if (::inet_pton(AF_INET, ip, v4) == 1) return v4[0] == 127;
    if (::inet_pton(AF_INET6, ip, v6) != 1) return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kLoopback, 16) == 0) return true;
    return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t total = size * count;
    if (t->redirect_in()) return total;  // the body of an answer that is followed is dropped
    if (!t->head_sent && !t->send_head()) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    for (std::size_t off = 0; off < total; off += kHttpChunkMax) {
      std::size_t n = std::min(kHttpChunkMax, total - off);
      if (!t->send_text(http_chunk_text(bytes + off, n))) return 0;  // aborts the transfer
    }
    // The body is read on once the page has taken enough of it.
    if (t->channel) core::wait_for_room(*t->channel);
    return total;
  }
};

}  // namespace

bool is_dropped_request_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "host" || lower == "connection" || lower == "content-length";
}

HeaderPairs answer_header_list(const HeaderPairs& lines) {
  HeaderPairs out;
  std::vector<std::pair<std::string, std::string>> first_values;  // name -> first line's value
  for (const auto& [name, value] : lines) {
    std::string lower = ascii_lower(trim(name));
    if (std::none_of(first_values.begin(), first_values.end(),
                     [&](const auto& entry) { return entry.first == lower; }))
      first_values.emplace_back(lower, std::string(trim(value)));
  }
  for (const auto& [name, value] : lines) {
    std::string lower = ascii_lower(trim(name));
    if (!is_token(lower)) continue;
    if (lower == "transfer-encoding" || lower == "content-encoding" || lower == "content-length")
      continue;
    auto it = std::find_if(first_values.begin(), first_values.end(),
                           [&](const auto& entry) { return entry.first == lower; });
    if (!is_visible_value(it->second)) continue;
    out.emplace_back(lower, it->second);
  }
  return out;
}

boost::json::value http_head_event(unsigned status, const HeaderPairs& headers) {
  boost::json::array list;
  list.reserve(headers.size());
  for (const auto& [name, value] : headers) list.push_back(boost::json::array{name, value});
  boost::json::object event;
  event["kind"] = "head";
  event["status"] = status;
  event["headers"] = std::move(list);
  return event;
}

std::string http_chunk_text(const std::uint8_t* data, std::size_t size) {
  return byte_array_record(R"({"kind":"chunk","data":)", data, size);
}

boost::json::value http_end_event() {
  boost::json::object event;
  event["kind"] = "end";
  return event;
}

boost::json::value http_error_event(std::string_view message) {
  boost::json::object event;
  event["kind"] = "error";
  event["message"] = message;
  return event;
}

namespace {

// Headers that carry the page's credentials: never sent on to another origin.
bool is_credential_header(std::string_view lower_name) {
  return lower_name == "x-norvu-phone-token" || lower_name == "authorization" ||
         lower_name == "proxy-authorization" || lower_name == "cookie";
}

// The method of the next request when an answer with this status is followed, the way
// browsers' fetch does it: 303 turns everything but HEAD into a GET, 301 and 302 turn a POST
// into a GET; a GET goes without the body.
std::string redirected_method(long status, const std::string& method) {
  if (status == 303 && method != "HEAD") return "GET";
  if ((status == 301 || status == 302) && method == "POST") return "GET";
  return method;
}

}  // namespace

void backend_stream_thread(BackendRequest request) {
  Transfer t;
  t.channel = std::move(request.on_event);
  auto fail = [&](std::string_view message) { t.send(http_error_event(message)); };

  if (!is_token(request.method)) return fail("invalid HTTP method");
  HeaderPairs page_headers;  // what goes out, in the page's order
  for (auto& [name, value] : request.headers) {
    if (is_dropped_request_header(name)) continue;
    if (!is_token(name)) return fail("invalid HTTP header name: " + name);
    if (!is_safe_request_value(value)) return fail("invalid HTTP header value for " + name);
    page_headers.emplace_back(std::move(name), std::move(value));
  }

  auto& client = shared_http_client();
  CurlEasy handle = client.acquire(request.url);
  if (!handle) return fail("failed to create HTTP request");
  CURL* curl = handle.get();
  t.curl = curl;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Redirects are followed here rather than by libcurl, which would send the page's headers
  // to whatever origin a redirect names.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Decoding is on for every answer; the page's own accept-encoding replaces curl's "gzip".
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  t.gate = &request.gate;
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);

  std::string url = request.url;
  std::string method = request.method;
  bool with_body = request.body.has_value();
  bool credentials_dropped = false;
  static const std::uint8_t kNoBytes = 0;
  CURLcode rc = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    CurlSlist headers;
    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : page_headers) {
      const std::string lower = ascii_lower(name);
      if (credentials_dropped && is_credential_header(lower)) continue;
      if (!with_body && request.body && lower == "content-type") continue;  // the body went
      has_content_type |= lower == "content-type";
      has_expect |= lower == "expect";
      // "Name;" is libcurl's way of sending a header with an empty value.
      if (!headers.append(value.empty() ? name + ";" : name + ": " + value))
        return fail("out of memory");
    }
    // libcurl would add these of its own accord.
    if (!has_expect) headers.append("Expect:");
    if (with_body && !has_content_type) headers.append("Content-Type:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);  // clears the previous request's method
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      const auto& body = *request.body;
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                       body.empty() ? &kNoBytes : static_cast<const void*>(body.data()));
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    error_text[0] = '\0';
    rc = curl_easy_perform(curl);
    if (t.refused) return fail(backend_gate_refusal(request.gate.port));
    if (t.delivery_failed) {
      // The page stopped listening: no further events; the connection is not kept.
      return;
    }
    if (rc != CURLE_OK || !t.redirect_in()) break;
    if (redirects >= SharedHttpClient::kMaxRedirects)
      return fail("Maximum (" + std::to_string(SharedHttpClient::kMaxRedirects) +
                  ") redirects followed");
    char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;
    std::string next_url(next);
    const std::string from = url_origin(url);
    if (from.empty() || url_origin(next_url) != from) credentials_dropped = true;
    const std::string next_method = redirected_method(t.status(), method);
    if (next_method != method && next_method == "GET") with_body = false;
    method = next_method;
    url = std::move(next_url);
    t.lines.clear();
    t.headers_complete = false;
  }

  if (rc == CURLE_OK) {
    if (!t.head_sent && !t.send_head()) {
      client.release(std::move(handle));
      return;
    }
    client.release(std::move(handle));
    t.send(http_end_event());
    return;
  }
  std::string message = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
  if (!t.head_sent && t.final_answer_in() && !t.send_head()) return;
  fail(message);
}

Result<void> backend_request(std::string method, std::string url, HeaderPairs headers,
                             std::optional<std::vector<std::uint8_t>> body,
                             core::EventChannelPtr on_event, BackendGate gate) {
  BackendRequest request{std::move(method), std::move(url), std::move(headers), std::move(body),
                         std::move(on_event), std::move(gate)};
  try {
    std::thread(backend_stream_thread, std::move(request)).detach();
  } catch (const std::system_error& e) {
    return error(std::string("failed to spawn request thread: ") + e.what());
  }
  return {};
}

}  // namespace norvu::net_bridge
