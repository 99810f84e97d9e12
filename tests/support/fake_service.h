// Starts a fake outside service from tests/fakes/ (see harness.py there) and hands its port
// to the test. The fake ends with this object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace norvu::test {

class FakeService {
 public:
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };
  // name: the module in tests/fakes; options: passed as --arg KEY=VALUE; host: the loopback
  // address it listens on (another one than 127.0.0.1 stands for a remote host's address).
  explicit FakeService(const std::string& name, std::map<std::string, std::string> options = {},
                       const Tls* tls = nullptr, std::string host = "127.0.0.1");
  ~FakeService();

  std::uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }
  const std::string& host() const { return host_; }
  std::string base_url() const;  // http(s)://host:port
  std::string logs() const { return child_->err(); }
  // The recorded requests, as the JSON text of GET /__requests (plain HTTP fakes on
  // 127.0.0.1 only).
  std::string requests_json() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string host_;
};

}  // namespace norvu::test
