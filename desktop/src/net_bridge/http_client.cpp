#include "net_bridge/http_client.h"

#include <algorithm>

#include "core/product.h"

namespace norvu::net_bridge {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string url_origin(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  std::string host = url_part(u.get(), CURLUPART_HOST, 0);
  std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme + "://" + host + ":" + port;
}

SharedHttpClient::SharedHttpClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share_ = curl_share_init();
  if (share_) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedHttpClient::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedHttpClient::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

SharedHttpClient::~SharedHttpClient() {
  idle_.clear();
  if (share_) curl_share_cleanup(share_);
}

void SharedHttpClient::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<SharedHttpClient*>(self)->share_mutexes_[data].lock();
}

void SharedHttpClient::unlock_share(CURL*, curl_lock_data data, void* self) {
  static_cast<SharedHttpClient*>(self)->share_mutexes_[data].unlock();
}

void SharedHttpClient::apply_settings(CURL* curl) {
  static const std::string user_agent =
      std::string(core::kExecutableName) + "/" + std::string(core::kVersion);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (share_) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, static_cast<long>(kMaxIdlePerHost));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
}

CurlEasy SharedHttpClient::acquire(const std::string& url) {
  const std::string origin = url_origin(url);
  CurlEasy handle;
  {
    std::lock_guard lock(pool_mutex_);
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [&](const auto& entry) { return entry.first == origin; });
    if (!origin.empty() && it != idle_.end()) {
      handle = std::move(it->second);
      idle_.erase(it);
    }
  }
  if (handle) curl_easy_reset(handle.get());  // keeps the handle's live connection
  else handle.reset(curl_easy_init());
  if (handle) apply_settings(handle.get());
  return handle;
}

void SharedHttpClient::release(CurlEasy handle) {
  if (!handle) return;
  char* effective = nullptr;
  curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &effective);
  const std::string origin = effective ? url_origin(effective) : std::string();
  if (origin.empty()) return;
  CurlEasy dropped;  // closed outside the lock
  std::lock_guard lock(pool_mutex_);
  auto same_host = std::count_if(idle_.begin(), idle_.end(),
                                 [&](const auto& entry) { return entry.first == origin; });
  if (static_cast<std::size_t>(same_host) >= kMaxIdlePerHost) {
    dropped = std::move(handle);
    return;
  }
  if (idle_.size() >= kMaxIdle) {
    dropped = std::move(idle_.front().second);
    idle_.pop_front();
  }
  idle_.emplace_back(origin, std::move(handle));
}

std::size_t SharedHttpClient::idle_count() {
  std::lock_guard lock(pool_mutex_);
  return idle_.size();
}

SharedHttpClient& shared_http_client() {
  // One-time initialiser; never destroyed, as request threads may outlive main().
  static SharedHttpClient* client = new SharedHttpClient;
  return *client;
}

}  // namespace norvu::net_bridge
