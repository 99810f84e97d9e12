#include "zeph/client/http_client.h"

#include "zeph/client/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "zeph/base/json_text.h"

#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace zeph::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using client::Clock;
using client::describe;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Incremental gzip / deflate decoding of an answer body.
class BodyDecoder {
 public:
  enum class Kind { identity, gzip, deflate };
  explicit BodyDecoder(Kind kind) : kind_(kind) {}
  ~BodyDecoder() {
    if (started_) inflateEnd(&z_);
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Appends the decoded form of `in` to `out`; false when the data is not valid.
  bool feed(std::string_view in, std::string& out) {
    if (kind_ == Kind::identity) {
      out.append(in);
      return true;
    }
    if (in.empty()) return true;
    if (finished_) return true;  // trailing bytes after the stream end are ignored
    if (!started_) {
      int bits = 15 + 16;  // gzip
      if (kind_ == Kind::deflate) {
        // "deflate" is meant to be zlib-wrapped, but some servers send it raw.
        bool zlib_header = in.size() >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == 8 &&
                           ((static_cast<unsigned char>(in[0]) << 8) |
                            static_cast<unsigned char>(in[1])) % 31 == 0;
        bits = zlib_header ? 15 : -15;
      }
      z_ = {};
      if (inflateInit2(&z_, bits) != Z_OK) return false;
      started_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    while (z_.avail_in > 0 && !finished_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_out != 0)) {
        return false;
      }
    }
    return true;
  }
  // True when the stream was complete (always for identity).
  bool complete() const { return kind_ == Kind::identity || finished_ || !started_; }

 private:
  Kind kind_;
  z_stream z_{};
  bool started_ = false;
  bool finished_ = false;
};

BodyDecoder::Kind decoder_kind(const Headers& headers) {
  for (auto& [name, value] : headers) {
    if (!iequals(name, "content-encoding")) continue;
    if (iequals(value, "gzip") || iequals(value, "x-gzip")) return BodyDecoder::Kind::gzip;
    if (iequals(value, "deflate")) return BodyDecoder::Kind::deflate;
  }
  return BodyDecoder::Kind::identity;
}

struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string host_header;
  std::string path;       // path and query
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Result<Target>::failure("invalid URL: " + parsed.error().message());
  const urls::url_view& u = *parsed;
  Target t;
  if (iequals(u.scheme(), "https")) {
    t.tls = true;
  } else if (!iequals(u.scheme(), "http")) {
    return Result<Target>::failure("unsupported URL scheme: " + std::string(u.scheme()));
  }
  t.host = u.host_address();
  if (t.host.empty()) return Result<Target>::failure("URL without host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// What one request/answer exchange needs besides the stream.
struct Exchange {
  bhttp::request<bhttp::string_body> message;
  Clock::time_point deadline;
  bool head = false;
  bool stop_at_redirect = false;  // leave the body of a redirect unread
  const Request* request = nullptr;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <typename Stream>
asio::awaitable<Result<Response>> run_exchange(Stream& stream, Exchange& ex) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(ex.deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, ex.message, kTuple);
  if (wec) co_return Result<Response>::failure("write: " + describe(wec));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);  // checked below on the decoded size
  if (ex.head) parser.skip(true);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (hec) co_return Result<Response>::failure("read: " + describe(hec));

  Response res;
  res.status = static_cast<int>(parser.get().result_int());
  for (auto& field : parser.get()) {
    res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (ex.stop_at_redirect && is_redirect(res.status) && res.header("location")) co_return res;

  BodyDecoder decoder(decoder_kind(res.headers));
  const Request& req = *ex.request;
  std::string decoded;
  char chunk[16384];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == boost::asio::ssl::error::stream_truncated && parser.need_eof()) {
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) co_return Result<Response>::failure("read: " + describe(ec));
    std::size_t got = sizeof chunk - parser.get().body().size;
    decoded.clear();
    if (!decoder.feed(std::string_view(chunk, got), decoded)) {
      co_return Result<Response>::failure("body could not be decoded");
    }
    if (req.on_chunk) {
      if (!decoded.empty() && !req.on_chunk(decoded)) {
        co_return Result<Response>::failure("body aborted");
      }
    } else {
      if (res.body.size() + decoded.size() > req.body_limit) {
        co_return Result<Response>::failure("body too large");
      }
      res.body += decoded;
    }
  }
  if (!decoder.complete()) co_return Result<Response>::failure("body could not be decoded");
  co_return res;
}

asio::awaitable<Result<Response>> one_call(const Target& t, Exchange& ex) {
  auto connected = co_await client::connect_tcp(t.host, t.port, ex.deadline);
  if (!connected) co_return Result<Response>::failure(connected.error());
  beast::tcp_stream tcp_stream = std::move(connected.value());

  if (!t.tls) {
    auto res = co_await run_exchange(tcp_stream, ex);
    boost::system::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return res;
  }

  client::TlsStream stream(std::move(tcp_stream), client::tls_context());
  auto handshake = co_await client::tls_handshake(stream, t.host, ex.deadline);
  if (!handshake) co_return Result<Response>::failure(handshake.error());
  auto res = co_await run_exchange(stream, ex);
  // The answer is complete; the TLS close is not waited for.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return res;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

asio::awaitable<Result<Response>> fetch(Request request) {
  const auto deadline = Clock::now() + request.timeout;
  std::string method = request.method;
  // Moved, not copied: an upload's body can be tens of megabytes.
  std::string body = std::move(request.body);
  std::string url = request.url;
  Headers headers = request.headers;

  for (int hop = 0;; ++hop) {
    auto target = parse_target(url);
    if (!target) co_return Result<Response>::failure(target.error());

    Exchange ex;
    ex.deadline = deadline;
    ex.request = &request;
    ex.head = iequals(method, "HEAD");
    ex.stop_at_redirect = request.follow_redirects;
    ex.message.method_string(method);
    ex.message.target(target->path);
    ex.message.version(11);
    ex.message.set(bhttp::field::host, target->host_header);
    ex.message.set(bhttp::field::user_agent, "zeph/1.0");
    ex.message.set(bhttp::field::accept_encoding, "gzip, deflate");
    ex.message.set(bhttp::field::connection, "close");
    for (auto& [k, v] : headers) ex.message.set(k, v);
    if (!body.empty() || iequals(method, "POST") || iequals(method, "PUT") ||
        iequals(method, "PATCH")) {
      ex.message.body() = std::move(body);
      ex.message.prepare_payload();
    }

    auto res = co_await one_call(target.value(), ex);
    body = std::move(ex.message.body());  // kept for a redirect that sends it again
    if (!res) co_return res;
    res->url = url;
    if (!request.follow_redirects || !is_redirect(res->status)) co_return res;
    auto location = res->header("location");
    if (!location) co_return res;
    if (hop >= request.max_redirects) co_return Result<Response>::failure("too many redirects");

    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(*location);
    if (!base || !ref) co_return Result<Response>::failure("invalid redirect address");
    urls::url next;
    auto resolved = urls::resolve(*base, *ref, next);
    if (!resolved) co_return Result<Response>::failure("invalid redirect address");
    next.remove_fragment();
    // A changed origin does not get the credentials meant for the first one.
    auto next_target = parse_target(std::string(next.buffer()));
    if (next_target && (next_target->host != target->host || next_target->port != target->port ||
                        next_target->tls != target->tls)) {
      std::erase_if(headers, [](auto& h) { return iequals(h.first, "authorization"); });
    }
    if (res->status == 303 || ((res->status == 301 || res->status == 302) && iequals(method, "POST"))) {
      if (!iequals(method, "HEAD")) method = "GET";
      body.clear();
      std::erase_if(headers, [](auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
    url = std::string(next.buffer());
  }
}

void set_json_body(Request& request, const boost::json::value& body) {
  request.body = json_compact(body);
  std::erase_if(request.headers, [](auto& h) { return iequals(h.first, "content-type"); });
  request.headers.emplace_back("Content-Type", "application/json");
}

void set_form_body(Request& request,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  request.body = form_encode(fields);
  std::erase_if(request.headers, [](auto& h) { return iequals(h.first, "content-type"); });
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  urls::encoding_opts opts(/*space_as_plus=*/true);
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += urls::encode(k, urls::unreserved_chars, opts);
    out += '=';
    out += urls::encode(v, urls::unreserved_chars, opts);
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr auto kKept = urls::unreserved_chars + urls::grammar::lut_chars("/");
  return urls::encode(text, kKept);
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string percent_encode_segment(std::string_view text) {
  return urls::encode(text, urls::unreserved_chars);
}

}  // namespace zeph::http_client
