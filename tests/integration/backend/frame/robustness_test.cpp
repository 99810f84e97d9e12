// Malformed and oversized HTTP requests and WebSocket frames, sent through real sockets to the
// real service: each gets a 4xx answer or a closed connection, the process never ends, and
// clients already connected (a keep-alive HTTP connection, a "/ws" client) go on working.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <iostream>
#include <random>
#include <thread>

#include "integration/backend/frame/backend_process.h"

namespace norvu::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection whose writes and reads give up after a deadline.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.non_blocking(true);
  }
  // False once the peer has closed or reset the connection (or 10 s passed).
  bool write(const std::string& bytes) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t sent = 0;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      sent += socket_.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) return false;
    }
    return sent == bytes.size();
  }
  void end_sending() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Reads until `done(received)` holds, the peer closes (closed() then holds) or the time
  // runs out.
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[8192];
    while (!closed_ && !done(received_) && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) {
        closed_ = true;
        break;
      }
      received_.append(buf, n);
    }
    return received_;
  }
  std::string read_to_end(std::chrono::milliseconds timeout) {
    return read_until([](const std::string&) { return false; }, timeout);
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  void forget_received() { received_.clear(); }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

// One keep-alive HTTP/1.1 connection that asks for "/settings" again and again.
class KeepAliveClient {
 public:
  KeepAliveClient(std::uint16_t port, std::string token)
      : conn_(port), port_(port), token_(std::move(token)) {}
  int get_settings() {
    conn_.forget_received();
    if (!conn_.write("GET /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nX-Norvu-Phone-Token: " + token_ + "\r\n\r\n"))
      return 0;
    auto complete = [](const std::string& r) {
      auto end = r.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      auto at = r.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      return r.size() >= end + 4 + std::stoul(r.substr(at + 16));
    };
    auto r = conn_.read_until(complete, 5s);
    if (!complete(r) || r.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::stoi(r.substr(9, 3));
  }

 private:
  RawConnection conn_;
  std::uint16_t port_;
  std::string token_;
};

// The answer's status (0 when nothing came back).
int status_of(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// A client-to-server WebSocket frame. `first` holds FIN, RSV and the opcode; `declared`
// replaces the payload length in the header.
std::string frame(unsigned char first, const std::string& payload, bool masked = true,
                  std::optional<std::uint64_t> declared = std::nullopt) {
  std::string out(1, static_cast<char>(first));
  std::uint64_t len = declared.value_or(payload.size());
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    out += static_cast<char>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
  return out;
}

std::string close_payload(int code, const std::string& reason = {}) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p + reason;
}

// The Host line that names the service on `port`.
std::string host_line(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string upgrade_request(std::uint16_t port, const std::string& target,
                            const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\n" + host_line(port) +
         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

class Robustness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(backend_->proc().running()) << backend_->err();
    keep_alive_ = std::make_unique<KeepAliveClient>(backend_->port(), backend_->token());
    ASSERT_EQ(keep_alive_->get_settings(), 200);
    ASSERT_TRUE(hub_.connect(backend_->port(), "/ws?token=" + backend_->token()));
  }
  // The clients connected before the case still work, and a new one does too.
  void expect_bystanders_unaffected() {
    EXPECT_TRUE(backend_->proc().running()) << backend_->err();
    EXPECT_EQ(keep_alive_->get_settings(), 200);
    ASSERT_TRUE(hub_.send_text(R"({"type":"ping"})"));
    auto m = hub_.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, R"({"type":"pong"})");
    EXPECT_EQ(backend_->get("/settings").status, 200);
  }

  static BackendProcess* backend_;
  std::unique_ptr<KeepAliveClient> keep_alive_;
  WsClient hub_;
};
BackendProcess* Robustness::backend_ = nullptr;

TEST_F(Robustness, MalformedAndOversizedHttpRequests) {
  const std::string token = "X-Norvu-Phone-Token: " + backend_->token() + "\r\n";
  const std::string host = host_line(backend_->port());
  const std::string patch = "PATCH /settings HTTP/1.1\r\n" + host + token;
  std::string many_headers = "GET /settings HTTP/1.1\r\n" + host;
  for (int i = 0; i < 2000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  std::string chunked_big = patch + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked_big += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked_big += "0\r\n\r\n";
  const std::string chunked = patch + "Transfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers = chunked + "2\r\n{}\r\n0\r\n";
  for (int i = 0; i < 2000; ++i) many_trailers += "X-T" + std::to_string(i) + ": v\r\n";
  many_trailers += "\r\n";
  std::string tls_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  tls_hello += std::string(64, '\x00');

  struct Case {
    const char* name;
    std::string bytes;
    int want = 0;  // the exact status expected, or 0: any 4xx, or the connection closed
  };
  std::vector<Case> cases = {
      {"no version", "GET /\r\n\r\n"},
      {"unknown version", "GET / HTTP/9.9\r\n" + host + "\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"TLS hello", tls_hello},
      {"method with odd characters", "G@T /settings HTTP/1.1\r\n" + host + "\r\n"},
      {"header without colon", "GET /settings HTTP/1.1\r\nHost x\r\n\r\n"},
      {"space in a header name", "GET /settings HTTP/1.1\r\nBad Name: v\r\n\r\n"},
      {"NUL in a header value",
       std::string("GET /settings HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n"},
      {"absolute target", "GET http://x/settings HTTP/1.1\r\n" + host + "\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"target of 20 KB", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"2000 headers", many_headers, 431},
      {"Content-Length not a number", patch + "Content-Length: ten\r\n\r\n{}", 400},
      {"Content-Length negative", patch + "Content-Length: -1\r\n\r\n{}", 400},
      {"Content-Length beyond 64 bits", patch + "Content-Length: 99999999999999999999999\r\n\r\n{}",
       400},
      {"two Content-Lengths", patch + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}}", 400},
      {"Content-Length with chunked",
       patch + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"chunk size beyond 64 bits",
       patch + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nx\r\n"},
      {"chunked body over the limit", chunked_big, 413},
      // The trailer and chunk lines are held whole before they are parsed: each has a limit.
      {"trailer field of 65,534 bytes",
       chunked + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"trailer field of 20 KB", chunked + "0\r\nX: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
       431},
      {"2000 trailer fields", many_trailers, 431},
      {"trailer field name of 70 KB",
       chunked + "0\r\n" + std::string(70 * 1024, 'n') + ": v\r\n\r\n", 431},
      {"chunk extension of 100 KB",
       chunked + "2;" + std::string(100 * 1024, 'e') + "\r\n{}\r\n0\r\n\r\n", 431},
      // A body whose end the header does not give is refused, never read as a request.
      {"gzip coding without chunked",
       patch + "Transfer-Encoding: gzip\r\n\r\nGET /settings HTTP/1.1\r\n" + host + token + "\r\n",
       400},
      {"identity coding", patch + "Transfer-Encoding: identity\r\n\r\n{}", 400},
      {"empty transfer coding", patch + "Transfer-Encoding: \r\n\r\n{}", 400},
      {"chunked before gzip", patch + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunked twice", patch + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunked, then gzip in a second line",
       patch + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunked in HTTP/1.0",
       "PATCH /settings HTTP/1.0\r\n" + host + token +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"gzip, then chunked", patch + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      // Requests that do not name this service, the WebSocket routes' included.
      {"no Host", "GET /settings HTTP/1.1\r\n" + token + "\r\n", 400},
      {"two Host lines", "GET /settings HTTP/1.1\r\n" + host + host + token + "\r\n", 400},
      {"Host with user information",
       "GET /settings HTTP/1.1\r\nHost: a@127.0.0.1:" + std::to_string(backend_->port()) + "\r\n" + token + "\r\n",
       400},
      {"Host port beyond 65535",
       "GET /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend_->port() + 65536) + "\r\n" +
           token + "\r\n",
       400},
      {"Host of another site", "GET /settings HTTP/1.1\r\nHost: evil.example:" + std::to_string(backend_->port()) +
                                   "\r\n" + token + "\r\n",
       421},
      {"Host without the port", "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n", 421},
      {"Host with another port", "GET /settings HTTP/1.1\r\nHost: localhost:1\r\n" + token + "\r\n", 421},
      {"Host of another site on the sign-in route",
       "GET /api/norvu/authorize HTTP/1.1\r\nHost: evil.example:" + std::to_string(backend_->port()) +
           "\r\nAccept: application/json\r\n\r\n",
       421},
      {"WebSocket upgrade naming another site",
       "GET /ws?token=" + backend_->token() + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(backend_->port()) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       421},
      // A token under an encoded key is a token: it passes, and the log never shows it.
      {"encoded token key", "GET /settings?%74oken=" + backend_->token() + " HTTP/1.1\r\n" + host + "\r\n",
       200},
      {"token key encoded twice over",
       "GET /settings?%74%6f%6B%65%6E=" + backend_->token() + "&tok%65n=" + backend_->token() +
           " HTTP/1.1\r\n" + host + "\r\n",
       200},
      // Dot segments where an id of an upstream path goes.
      {"dot segments as a file id", "POST /api/norvu/docs/../reprocess HTTP/1.1\r\n" + host + token + "\r\n", 400},
      {"encoded dot segments as a file id",
       "POST /api/norvu/docs/%2e%2E/reprocess HTTP/1.1\r\n" + host + token + "\r\n", 400},
      {"one dot as a file id", "POST /api/norvu/docs/./reprocess HTTP/1.1\r\n" + host + token + "\r\n", 400},
      // Line breaks and NUL in a path id (which log lines name).
      {"line breaks in a file id",
       "POST /api/norvu/docs/%0aFAKE%20LINE%0d%00/reprocess HTTP/1.1\r\n" + host + token + "\r\n", 503},
      // Numbers beyond a double: the answer (which shows the input back) is still JSON.
      {"infinite number in a body", patch + "Content-Length: 18\r\n\r\n{\"theme\":1e999999}", 422},
      {"non-finite numbers in a list",
       patch + "Content-Length: 29\r\n\r\n{\"language\":[1e400,-1e400,0]}", 422},
      {"chunk size of 100 KB of zeros", chunked + std::string(100 * 1024, '0') + "2\r\n{}\r\n0\r\n\r\n"},
      {"body of 1 MB and a byte",
       patch + "Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n{", 413},
      {"expect 100-continue with an oversized body",
       patch + "Expect: 100-continue\r\nContent-Length: 5000000\r\n\r\n", 413},
      {"headers cut short", "GET /settings HTTP/1.1\r\n" + host + "X-A: b"},
      {"body cut short", patch + "Content-Length: 50\r\n\r\n{\"theme\":"},
      // A request that will not be served is answered on its head, whatever its body (which
      // the service never reads: a no-cors POST of any web page could otherwise fill its
      // memory), and never with a 100 Continue.
      {"upload without the token announcing 50 MiB",
       "POST /api/norvu/docs/upload HTTP/1.1\r\n" + host + "Content-Length: 52428800\r\n\r\n" +
           std::string(64 * 1024, 'x'),
       401},
      {"proxy without the token expecting 100-continue",
       "PUT /api/norvu/sb/storage/v1/object/a HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Length: 52428800\r\n\r\n",
       401},
      {"chunked body with a wrong token",
       "POST /api/norvu/sb/rest/v1/calls HTTP/1.1\r\n" + host +
           "X-Norvu-Phone-Token: wrong\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
           std::string(0x8000, 'x'),
       401},
      {"body to an unknown path",
       "POST /nowhere HTTP/1.1\r\n" + host + token + "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n",
       404},
      {"body with a method the path does not take",
       "PUT /settings HTTP/1.1\r\n" + host + token + "Content-Length: 1000000\r\n\r\n{", 405},
      {"upgrade with a huge body",
       upgrade_request(backend_->port(), "/ws?token=" + backend_->token(), "Content-Length: 4000000000\r\n"), 413},
      {"upgrade without a key",
       "GET /ws?token=" + backend_->token() +
           " HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"upgrade with version 8",
       "GET /ws?token=" + backend_->token() +
           " HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"},
  };
  // Random bytes, and a good request cut at every eighth byte.
  std::mt19937 rng(20270101);
  for (int i = 0; i < 8; ++i) {
    std::string junk(1 + rng() % 3000, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    cases.push_back({"random bytes", junk});
  }
  const std::string good = patch + "Content-Length: 17\r\n\r\n{\"theme\":\"dark\"}";
  for (std::size_t cut = 1; cut + 1 < good.size(); cut += 8)
    cases.push_back({"good request cut short", good.substr(0, cut)});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(backend_->port());
    conn.write(c.bytes);
    conn.end_sending();
    ASSERT_EQ(backend_->out().find(backend_->token()), std::string::npos) << "the token was logged";
    auto answer = conn.read_to_end(10s);
    EXPECT_TRUE(conn.closed()) << "the connection stayed open";
    const int status = status_of(answer);
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << "more than one answer: " << answer;
    // Every JSON answer is JSON (RFC 8259: no Infinity, no NaN).
    if (auto head_end = answer.find("\r\n\r\n");
        head_end != std::string::npos && answer.size() > head_end + 4 &&
        answer.substr(0, head_end).find("Content-Type: application/json") != std::string::npos) {
      boost::system::error_code ec;
      boost::json::parse(answer.substr(head_end + 4), ec);
      EXPECT_FALSE(ec) << "not JSON: " << answer.substr(head_end + 4, 300);
    }
    if (c.want) {
      EXPECT_EQ(status, c.want) << answer.substr(0, 300);
    } else if (status != 0) {
      EXPECT_GE(status, 400) << answer.substr(0, 300);
      EXPECT_LT(status, 500) << answer.substr(0, 300);
    }
    expect_bystanders_unaffected();
  }
  EXPECT_EQ(backend_->out().find(backend_->token()), std::string::npos) << "the token was logged";
  EXPECT_EQ(backend_->err().find("\nFAKE"), std::string::npos) << "a request forged a log line";
}

// Many connections that each send a request head and then a large body, all at once, as fast
// as the service takes it, but never its last byte, so that no body is ever complete.
class BodyFlood {
 public:
  BodyFlood(std::uint16_t port, int connections, const std::string& head, std::size_t body_size)
      : head_(head), body_size_(body_size) {
    for (int i = 0; i < connections; ++i) {
      auto& c = conns_.emplace_back(std::make_unique<Conn>(ioc_));
      c->socket.connect({asio::ip::make_address("127.0.0.1"), port});
      // Small socket buffers: what the kernel holds for the connections stays small too.
      c->socket.set_option(asio::socket_base::send_buffer_size(64 * 1024));
      c->socket.non_blocking(true);
    }
  }
  // Sends until every connection has sent all but the last byte, was closed by the service,
  // or none of them moved for `stall`; stops early once `stop()` holds (the service grew past
  // what the case allows). The bytes of body sent in all.
  std::size_t pump(std::chrono::milliseconds stall, const std::function<bool()>& stop) {
    static const std::string filler(256 * 1024, 'x');
    auto last_progress = std::chrono::steady_clock::now();
    std::size_t body_sent = 0;
    while (std::chrono::steady_clock::now() - last_progress < stall && !stop()) {
      bool moved = false, open = false;
      for (auto& c : conns_) {
        const std::size_t total = head_.size() + body_size_ - 1;
        if (c->closed || c->sent >= total) continue;
        open = true;
        boost::system::error_code ec;
        std::size_t n = 0;
        if (c->sent < head_.size()) {
          n = c->socket.write_some(asio::buffer(head_.data() + c->sent, head_.size() - c->sent), ec);
        } else {
          n = c->socket.write_some(asio::buffer(filler.data(), std::min(filler.size(), total - c->sent)), ec);
          body_sent += n;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {
          c->closed = true;
          continue;
        }
        c->sent += n;
        moved = moved || n > 0;
      }
      if (!open) break;
      if (moved)
        last_progress = std::chrono::steady_clock::now();
      else
        std::this_thread::sleep_for(2ms);
    }
    return body_sent;
  }
  // What each connection got back until the service closed it (or `timeout` passed).
  std::vector<std::string> answers(std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& c : conns_) {
      std::string got;
      char buf[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        auto n = c->socket.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (ec) break;
        got.append(buf, n);
      }
      out.push_back(got);
    }
    return out;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    std::size_t sent = 0;
    bool closed = false;
  };
  asio::io_context ioc_;
  std::string head_;
  std::size_t body_size_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

constexpr long kMiB = 1024;  // in the kB of /proc/PID/status

TEST_F(Robustness, FiftyMebibyteBodiesWithoutTheTokenAreNeverRead) {
  const int pid = backend_->proc().pid();
  reset_peak_memory(pid);
  const long before = status_kb(pid, "VmRSS:");
  const std::string head = "POST /api/norvu/docs/upload HTTP/1.1\r\n" + host_line(backend_->port()) +
                           "Content-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 52428800\r\n\r\n";
  BodyFlood flood(backend_->port(), 60, head, 52428800);
  // (Were the bodies read, sixty of them would take 3 GiB: the sending stops long before.)
  const std::size_t sent = flood.pump(3s, [&] { return status_kb(pid, "VmRSS:") > before + 200 * kMiB * kMemoryGrowthFactor; });
  const long hwm = status_kb(pid, "VmHWM:");
  std::cout << "sixty 50 MiB uploads without the token: " << sent / (1 << 20) << " MiB of body sent, service "
            << before / kMiB << " MiB before, VmHWM " << hwm / kMiB << " MiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(hwm, before + 100 * kMiB * kMemoryGrowthFactor);  // the sanitizer's own memory comes on top
#else
  EXPECT_LT(hwm, 100 * kMiB);
#endif
  for (auto& answer : flood.answers(10s)) {
    EXPECT_EQ(status_of(answer), 401) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
  expect_bystanders_unaffected();
}

TEST_F(Robustness, BodiesInFlightStayWithinTheirBudget) {
  const int pid = backend_->proc().pid();
  reset_peak_memory(pid);
  const long before = status_kb(pid, "VmRSS:");
  const std::string head = "POST /api/norvu/docs/upload HTTP/1.1\r\n" + host_line(backend_->port()) +
                           "X-Norvu-Phone-Token: " + backend_->token() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 52428800\r\n\r\n";
  // The budget of bodies in flight (128 MiB) takes two of these; the others wait their turn.
  const long allowed = (128 * kMiB + 64 * kMiB) * kMemoryGrowthFactor;
  BodyFlood flood(backend_->port(), 60, head, 52428800);
  const std::size_t sent = flood.pump(3s, [&] { return status_kb(pid, "VmRSS:") > before + allowed + 64 * kMiB; });
  const long hwm = status_kb(pid, "VmHWM:");
  std::cout << "sixty 50 MiB uploads with the token: " << sent / (1 << 20) << " MiB of body taken, service "
            << before / kMiB << " MiB before, VmHWM " << hwm / kMiB << " MiB\n";
  EXPECT_LT(hwm, before + allowed);
  // Small bodies still find room, and everything else goes on.
  EXPECT_EQ(backend_->request("PATCH", "/settings", R"({"theme":"dark"})").status, 200);
  expect_bystanders_unaffected();
}

TEST_F(Robustness, BodiesWithoutTheTokenCannotKeepThePageWaiting) {
  // The incoming-call trigger needs no token: anyone can hold bodies for it in flight, more
  // of them than all bodies together may hold. They wait among themselves.
  const int pid = backend_->proc().pid();
  reset_peak_memory(pid);
  const long before = status_kb(pid, "VmRSS:");
  const std::string head = "POST /api/phone/inbound HTTP/1.1\r\n" + host_line(backend_->port()) +
                           "Content-Length: 1048576\r\n\r\n";
  BodyFlood flood(backend_->port(), 140, head, 1 << 20);
  flood.pump(2s, [] { return false; });
  EXPECT_EQ(backend_->request("PATCH", "/settings", R"({"theme":"light"})").status, 200);
  EXPECT_LT(status_kb(pid, "VmHWM:"), before + 64 * kMiB * kMemoryGrowthFactor);
  expect_bystanders_unaffected();
}

TEST_F(Robustness, MalformedWebSocketFrames) {
  const std::string big_fragment(64 * 1024, 'a');
  std::string over_limit_in_fragments = frame(0x01, "{\"type\":\"" + big_fragment);
  for (int i = 0; i < 16; ++i) over_limit_in_fragments += frame(0x00, big_fragment);
  over_limit_in_fragments += frame(0x80, "\"}");

  struct Case {
    const char* name;
    std::string bytes;
    bool end_sending = false;  // the frame is incomplete: the client then stops sending
  };
  std::vector<Case> cases = {
      {"unmasked frame", frame(0x81, R"({"type":"ping"})", false)},
      {"reserved bit set", frame(0xC1, R"({"type":"ping"})")},
      {"unknown data opcode", frame(0x83, "x")},
      {"unknown control opcode", frame(0x8B, "x")},
      {"ping longer than 125 bytes", frame(0x89, std::string(200, 'p'))},
      {"fragmented ping", frame(0x09, "p")},
      {"continuation without a start", frame(0x80, "x")},
      {"new message inside a fragmented one", frame(0x01, "{") + frame(0x81, "}")},
      {"text that is not UTF-8", frame(0x81, "\"\xff\xfe\"")},
      {"close with one byte", frame(0x88, "x")},
      {"close with code 999", frame(0x88, close_payload(999))},
      {"close with reserved code 1005", frame(0x88, close_payload(1005))},
      {"close reason not UTF-8", frame(0x88, close_payload(1000, "\xc3\x28"))},
      {"length with the top bit set", frame(0x81, "", true, 0x8000000000000000ull)},
      {"16 MB announced", frame(0x81, "", true, 16u << 20)},
      {"over 1 MB in fragments", over_limit_in_fragments},
      {"JSON that is not an object", frame(0x81, "[1,2]")},
      {"JSON nested past any limit", frame(0x81, std::string(5000, '[') + std::string(5000, ']'))},
      {"binary frame", frame(0x82, std::string("\x00\x01\x02", 3))},
      {"random bytes", "\x5a\xa5\x13\x37\xde\xad\xbe\xef\x00\xff\x7f\x80"},
      {"frame header cut short", std::string("\x81\xfe\x01", 3), true},
      {"payload cut short", frame(0x81, "", true, 100) + "abc", true},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(backend_->port());
    ASSERT_TRUE(conn.write(upgrade_request(backend_->port(), "/ws?token=" + backend_->token())));
    auto head = conn.read_until(
        [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 5s);
    ASSERT_EQ(status_of(head), 101) << head;
    conn.forget_received();
    conn.write(c.bytes);
    if (c.end_sending) conn.end_sending();
    // The service closes the connection (a close frame, then the end of the stream).
    auto rest = conn.read_to_end(10s);
    EXPECT_TRUE(conn.closed()) << "the connection stayed open";
    EXPECT_EQ(rest.find("\"pong\""), std::string::npos);
    expect_bystanders_unaffected();
  }

  // A good frame that arrives a byte at a time is still answered.
  RawConnection conn(backend_->port());
  ASSERT_TRUE(conn.write(upgrade_request(backend_->port(), "/ws?token=" + backend_->token())));
  conn.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 5s);
  conn.forget_received();
  for (char ch : frame(0x81, R"({"type":"ping"})")) {
    conn.write(std::string(1, ch));
    std::this_thread::sleep_for(2ms);
  }
  auto pong = conn.read_until(
      [](const std::string& r) { return r.find(R"({"type":"pong"})") != std::string::npos; }, 5s);
  EXPECT_NE(pong.find(R"({"type":"pong"})"), std::string::npos);
}

}  // namespace
}  // namespace norvu::test
