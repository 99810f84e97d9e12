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

#include "zeph/base/http_wire.h"
#include "zeph/base/json_text.h"

#include <openssl/ssl.h>
#include <zlib.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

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

using Target = client::Address;

Result<Target> parse_target(const std::string& url) {
  return client::parse_address(url, "http", "https");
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

// Methods that may be sent twice without changing what the first one did.
bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (iequals(method, m)) return true;
  return false;
}

// ---- Connections kept alive between calls ----------------------------------------------
//
// Each event loop (execution context) has its own pool of idle connections, keyed by origin
// (scheme, host, port), so a connection never outlives the loop whose sockets it uses. TLS
// sessions are kept process-wide per origin: a new connection to a known origin resumes the
// last session instead of paying a full handshake.

constexpr std::size_t kMaxIdlePerOrigin = 4;
constexpr std::size_t kMaxIdleTotal = 32;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxTlsSessions = 64;

std::atomic<std::uint64_t> g_tcp_connects{0}, g_tls_full{0}, g_tls_resumed{0}, g_reuses{0};

struct Connection {
  std::string origin;
  std::unique_ptr<beast::tcp_stream> tcp;  // a plain connection
  std::unique_ptr<client::TlsStream> tls;  // or a TLS one
  Clock::time_point idle_since{};

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }
  void end() {
    // Without a close_notify exchanged OpenSSL would count the session as broken and mark it
    // not resumable; the answer was complete (or the connection is simply given up), so the
    // session stays good for the next connection.
    if (tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  // An idle connection is still usable when the peer neither closed it nor sent anything
  // (for TLS, a pending record is most likely the server's close_notify).
  bool looks_alive() {
    auto& sock = lowest().socket();
    if (!sock.is_open()) return false;
    if (tls && SSL_pending(tls->native_handle()) > 0) return false;
    char byte;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

class ConnectionPool : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The most recently used live idle connection to `origin`, or nothing. Dead ones met on
  // the way are closed.
  std::unique_ptr<Connection> take(const std::string& origin) {
    std::lock_guard lock(mu_);
    purge_expired();
    for (auto it = idle_.end(); it != idle_.begin();) {
      --it;
      if ((*it)->origin != origin) continue;
      std::unique_ptr<Connection> c = std::move(*it);
      it = idle_.erase(it);
      if (c->looks_alive()) return c;
      c->end();
    }
    return nullptr;
  }

  void give(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu_);
    purge_expired();
    c->lowest().expires_never();
    c->idle_since = Clock::now();
    std::size_t same = 0;
    for (auto& i : idle_) same += i->origin == c->origin;
    if (same >= kMaxIdlePerOrigin) {
      auto oldest = std::find_if(idle_.begin(), idle_.end(),
                                 [&](auto& i) { return i->origin == c->origin; });
      (*oldest)->end();
      idle_.erase(oldest);
    }
    if (idle_.size() >= kMaxIdleTotal) {
      idle_.front()->end();
      idle_.pop_front();
    }
    idle_.push_back(std::move(c));
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

 private:
  void purge_expired() {
    const auto now = Clock::now();
    std::erase_if(idle_, [&](auto& c) {
      if (now - c->idle_since < kIdleTimeout) return false;
      c->end();
      return true;
    });
  }

  std::mutex mu_;
  std::deque<std::unique_ptr<Connection>> idle_;  // oldest first
};

// The last resumable TLS session of each origin. Kept for the life of the process (the
// sessions belong to the one TLS context, which lives as long).
class TlsSessions {
 public:
  static TlsSessions& instance() {
    static auto* sessions = new TlsSessions;  // never destroyed: used until the process ends
    return *sessions;
  }
  void offer(const std::string& origin, SSL* ssl) {
    std::lock_guard lock(mu_);
    if (auto it = by_origin_.find(origin); it != by_origin_.end())
      SSL_set_session(ssl, it->second);
  }
  void remember(const std::string& origin, SSL* ssl) {
    SSL_SESSION* s = SSL_get1_session(ssl);
    if (!s) return;
    if (!SSL_SESSION_is_resumable(s)) {
      SSL_SESSION_free(s);
      return;
    }
    std::lock_guard lock(mu_);
    auto [it, inserted] = by_origin_.try_emplace(origin, s);
    if (!inserted) {
      SSL_SESSION_free(it->second);
      it->second = s;
    } else if (by_origin_.size() > kMaxTlsSessions) {
      auto victim = by_origin_.begin() == it ? std::next(by_origin_.begin()) : by_origin_.begin();
      SSL_SESSION_free(victim->second);
      by_origin_.erase(victim);
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> by_origin_;
};

std::string origin_of(const Target& t) {
  return (t.tls ? "https://" : "http://") + t.host + ":" + t.port;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> open_connection(const Target& t,
                                                                     Clock::time_point deadline) {
  using R = Result<std::unique_ptr<Connection>>;
  auto connected = co_await client::connect_tcp(t.host, t.port, deadline);
  if (!connected) co_return R::failure(connected.error());
  ++g_tcp_connects;
  auto c = std::make_unique<Connection>();
  c->origin = origin_of(t);
  if (!t.tls) {
    c->tcp = std::make_unique<beast::tcp_stream>(std::move(connected.value()));
    co_return std::move(c);
  }
  c->tls = std::make_unique<client::TlsStream>(std::move(connected.value()), client::tls_context());
  TlsSessions::instance().offer(c->origin, c->tls->native_handle());
  auto handshake = co_await client::tls_handshake(*c->tls, t.host, deadline);
  if (!handshake) co_return R::failure(handshake.error());
  if (SSL_session_reused(c->tls->native_handle()))
    ++g_tls_resumed;
  else
    ++g_tls_full;
  co_return std::move(c);
}

// How an exchange ended, besides its result.
struct Outcome {
  Result<Response> result;
  bool reusable = false;  // the answer was read whole and the connection may carry another
  bool stale = false;     // the connection failed before any byte of an answer came back
  bool unsent = false;    // ... and before any byte of the request went out
};

bool ended_by_peer(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

template <typename Stream>
asio::awaitable<Outcome> run_exchange(Stream& stream, Exchange& ex) {
  Outcome out;
  auto fail = [&](std::string text) {
    out.result = Result<Response>::failure(std::move(text));
    return std::move(out);
  };
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(ex.deadline);
  std::string header;
  serialize_header(ex.message, header);
  auto [wec, wn] = co_await asio::async_write(stream, wire_buffers(header, ex.message.body()), kTuple);
  if (wec) {
    out.stale = ended_by_peer(wec);
    out.unsent = wn == 0;
    co_return fail("write: " + describe(wec));
  }

  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // Interim answers (100 Continue and the like) are read past; 101 is an answer of its own.
  while (true) {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);  // checked below on the decoded size
    if (ex.head) parser->skip(true);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, *parser, kTuple);
    if (hec) {
      out.stale = ended_by_peer(hec) && buffer.size() == 0 && hn == 0;
      co_return fail("read: " + describe(hec));
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  Response res;
  res.status = static_cast<int>(parser->get().result_int());
  for (auto& field : parser->get()) {
    res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (ex.stop_at_redirect && is_redirect(res.status) && res.header("location")) {
    out.result = std::move(res);
    co_return std::move(out);
  }

  BodyDecoder decoder(decoder_kind(res.headers));
  const Request& req = *ex.request;
  std::string decoded;
  char chunk[16384];
  while (!parser->is_done()) {
    parser->get().body().data = chunk;
    parser->get().body().size = sizeof chunk;
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == boost::asio::ssl::error::stream_truncated && parser->need_eof()) {
      boost::system::error_code eof_ec;
      parser->put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) co_return fail("read: " + describe(ec));
    std::size_t got = sizeof chunk - parser->get().body().size;
    decoded.clear();
    if (!decoder.feed(std::string_view(chunk, got), decoded)) {
      co_return fail("body could not be decoded");
    }
    if (req.on_chunk) {
      if (!decoded.empty() && !req.on_chunk(decoded)) co_return fail("body aborted");
    } else {
      if (res.body.size() + decoded.size() > req.body_limit) co_return fail("body too large");
      res.body += decoded;
    }
  }
  if (!decoder.complete()) co_return fail("body could not be decoded");
  // After a 101 the connection speaks another protocol: it never carries another call.
  out.reusable = parser->keep_alive() && buffer.size() == 0 && res.status != 101;
  out.result = std::move(res);
  co_return std::move(out);
}

asio::awaitable<Result<Response>> one_call(const Target& t, Exchange& ex) {
  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
  const std::string origin = origin_of(t);
  const bool idempotent = is_idempotent(ex.message.method_string());

  // A pooled connection that the server closed meanwhile fails at once; the call then goes
  // out once more on a new connection when sending it twice is harmless.
  for (bool first = true;; first = false) {
    std::unique_ptr<Connection> conn = first ? pool.take(origin) : nullptr;
    const bool pooled = conn != nullptr;
    if (pooled) {
      ++g_reuses;
    } else {
      auto made = co_await open_connection(t, ex.deadline);
      if (!made) co_return Result<Response>::failure(made.error());
      conn = std::move(made.value());
    }
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Outcome out;
    if (conn->tls)
      out = co_await run_exchange(*conn->tls, ex);
    else
      out = co_await run_exchange(*conn->tcp, ex);
    if (conn->tls) TlsSessions::instance().remember(origin, conn->tls->native_handle());
    if (!out.result && pooled && out.stale && (idempotent || out.unsent) &&
        Clock::now() < ex.deadline) {
      conn->end();
      continue;
    }
    if (out.reusable)
      pool.give(std::move(conn));
    else
      conn->end();  // the TLS close is not waited for
    co_return std::move(out.result);
  }
}

}  // namespace

ConnectionStats connection_stats() {
  return {g_tcp_connects.load(), g_tls_full.load(), g_tls_resumed.load(), g_reuses.load()};
}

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
    ex.message.target(target->target);
    ex.message.version(11);
    ex.message.set(bhttp::field::host, target->host_header);
    ex.message.set(bhttp::field::user_agent, "zeph/1.0");
    ex.message.set(bhttp::field::accept_encoding, "gzip, deflate");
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
