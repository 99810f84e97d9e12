#include "support/fake_service.h"

#include <chrono>
#include <utility>

#include "support/http_client.h"

namespace norvu::test {

FakeService::FakeService(const std::string& name, std::map<std::string, std::string> options,
                         const Tls* tls, std::string host)
    : tls_(tls != nullptr), host_(std::move(host)) {
  ChildOptions opts;
  opts.argv = {NORVU_PYTHON, "-u", std::string(NORVU_FAKES_DIR) + "/harness.py", name};
  if (tls) {
    opts.argv.push_back("--tls");
    opts.argv.push_back(tls->cert_file);
    opts.argv.push_back(tls->key_file);
  }
  opts.argv.push_back("--host");
  opts.argv.push_back(host_);
  for (auto& [k, v] : options) {
    opts.argv.push_back("--arg");
    opts.argv.push_back(k + "=" + v);
  }
  child_ = std::make_unique<ChildProcess>(std::move(opts));
  if (child_->wait_for_out("\n", std::chrono::seconds(20))) {
    auto out = child_->out();
    auto pos = out.find("PORT ");
    if (pos != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(out.substr(pos + 5)));
  }
}

FakeService::~FakeService() = default;

std::string FakeService::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

std::string FakeService::requests_json() const { return http_get(port_, "/__requests").body; }

}  // namespace norvu::test
