#include "support/test_ca.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace norvu::test {

namespace {
struct CaDir {
  TestCa ca;
  CaDir() {
    auto base = std::filesystem::temp_directory_path() /
                ("norvu-test-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    std::string cmd = std::string("/bin/sh '") + NORVU_FAKES_DIR + "/make_test_ca.sh' '" +
                      base.string() + "'";
    if (std::system(cmd.c_str()) == 0) {
      ca = {base.string(), (base / "ca.pem").string(), (base / "server.pem").string(),
            (base / "server.key").string(), (base / "other.pem").string(),
            (base / "other.key").string()};
    }
    dir = base;
  }
  ~CaDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};
}  // namespace

const TestCa& test_ca() {
  static CaDir made;
  return made.ca;
}

void trust_test_ca() { ::setenv("SSL_CERT_FILE", test_ca().ca_file.c_str(), 1); }

}  // namespace norvu::test
