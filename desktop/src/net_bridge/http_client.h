// The desktop program's one shared HTTP client: libcurl easy handles with the bridge's
// settings, a share handle for the DNS cache and TLS sessions, and a pool of idle handles that
// keeps live connections for reuse (at most 1 idle connection per host, 100 in all).
//
// Threads: any thread may acquire and release; a handle is used by one thread at a time (the
// one that acquired it). Built once per process under a one-time initialiser.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace norvu::net_bridge {

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

class SharedHttpClient {
 public:
  static constexpr long kConnectTimeoutMs = 30000;
  static constexpr long kMaxRedirects = 5;
  static constexpr std::size_t kMaxIdlePerHost = 1;
  static constexpr std::size_t kMaxIdle = 100;

  SharedHttpClient();
  ~SharedHttpClient();
  SharedHttpClient(const SharedHttpClient&) = delete;
  SharedHttpClient& operator=(const SharedHttpClient&) = delete;

  // A handle set up with the client's settings, reusing the idle connection of the URL's host
  // when one is kept. Null only when libcurl cannot make a handle.
  CurlEasy acquire(const std::string& url);
  // Gives a handle back after its transfer; its connection stays open for reuse when the pool
  // has room for it (keyed by the host the transfer ended on), otherwise it is closed.
  void release(CurlEasy handle);

  std::size_t idle_count();

 private:
  void apply_settings(CURL* curl);
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_share(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::mutex share_mutexes_[CURL_LOCK_DATA_LAST];
  std::mutex pool_mutex_;
  std::deque<std::pair<std::string, CurlEasy>> idle_;  // oldest first
};

// The process-wide client, made on first use.
SharedHttpClient& shared_http_client();

// "scheme://host:port" of a URL (default ports filled in); empty when it does not parse.
std::string url_origin(const std::string& url);

}  // namespace norvu::net_bridge
