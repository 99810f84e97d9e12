// A throw-away certificate authority for TLS fakes: made once per test process (by
// tests/fakes/make_test_ca.sh) with a server certificate for 127.0.0.1 and localhost.
// trust_test_ca() points SSL_CERT_FILE at it, the variable through which OpenSSL's default
// verify paths (and so the programs under test) take their trust store.
#pragma once

#include <string>

#include "support/fake_service.h"

namespace norvu::test {

struct TestCa {
  std::string dir;
  std::string ca_file;    // the authority's certificate (PEM)
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's key
  std::string other_cert_file, other_key_file;  // a certificate for "other.test" only
  FakeService::Tls tls() const { return {cert_file, key_file}; }
};

// Made at first call; empty paths when openssl failed.
const TestCa& test_ca();
// Sets SSL_CERT_FILE to the test CA for this process; call before the first TLS use.
void trust_test_ca();

}  // namespace norvu::test
