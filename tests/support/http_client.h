// A blocking HTTP/1.1 and WebSocket client for black-box tests against loopback servers.
// Every operation has a deadline; a failure comes back as an error text, never an exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvu::test {

struct HttpResponse {
  int status = 0;                                         // 0 when the request failed
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string error;                                      // set when status is 0
  std::optional<std::string> header(const std::string& name) const;  // any letter case
};

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          const std::string& body = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The same to another loopback address (a fake that stands for a remote host on 127.0.0.2).
HttpResponse http_request_at(const std::string& host, std::uint16_t port, const std::string& method,
                             const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             const std::string& body = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

inline HttpResponse http_get(std::uint16_t port, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_request(port, "GET", target, std::move(headers));
}

// A WebSocket client on ws://127.0.0.1:port/target.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades. On a refused upgrade the error text holds the HTTP status.
  bool connect(std::uint16_t port, const std::string& target, std::string* error = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  struct Message {
    bool is_text = true;
    std::string data;
  };
  // The next message; nullopt on time-out, close or error. After a close, close_code() holds
  // the code the peer sent (1005 when none).
  std::optional<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closed() const;
  int close_code() const;
  std::string close_reason() const;
  void close(int code = 1000);
  void drop();  // closes the TCP connection without a close frame

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvu::test
