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
  // name: the module in tests/fakes; options: passed as --arg KEY=VALUE.
  explicit FakeService(const std::string& name, std::map<std::string, std::string> options = {},
                       const Tls* tls = nullptr);
  ~FakeService();

  std::uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }
  std::string base_url() const;  // http(s)://127.0.0.1:port
  std::string logs() const { return child_->err(); }
  // The recorded requests, as the JSON text of GET /__requests (plain HTTP fakes only).
  std::string requests_json() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace norvu::test
