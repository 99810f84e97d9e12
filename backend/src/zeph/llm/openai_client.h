// A client of an OpenAI-compatible chat-completions service: one streamed request per
// completion (server-sent events), read as it arrives, through the service's one outgoing
// HTTP client.
//
// Threading: used from the service's event loop; calls of one client may overlap (each call
// keeps its own stream state).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zeph/base/result.h"
#include "zeph/client/http_client.h"

namespace zeph::llm {

// The text made encodable as UTF-8: every code point that has no UTF-8 form becomes "?".
// The input is UTF-8 bytes, so those are the surrogate code points (U+D800 to U+DFFF) that
// CESU-8 and WTF-8 write as three bytes (ED A0..BF 80..BF), one "?" for each, and every byte
// that belongs to no well-formed sequence (a stray continuation byte, a cut sequence, an
// overlong form, a code point past U+10FFFF), one "?" for each byte.
std::string sanitize_utf8(std::string_view text);
// The value with every text inside it, through nested lists and objects, sanitised; object
// keys stay as they are.
boost::json::value deep_sanitize(const boost::json::value& value);

// The headers a request carries for the service's authentication, fetched per request.
using AuthHeaders = std::function<boost::asio::awaitable<http_client::Headers>()>;

// What one completion got from the stream (exposed for the tests of the stream reading).
struct StreamedReply {
  std::string content;                       // the deltas' contents joined
  std::optional<std::string> finish_reason;  // the first choice's last finish reason
  std::string error;                         // what made the stream unusable, if anything
  bool done = false;                         // "[DONE]" was seen
};
// Takes one event's data (a chunk of the completion) into `reply`.
void take_stream_event(std::string_view data, StreamedReply& reply);

class OpenAIClient {
 public:
  // api_key: sent as the bearer token unless `auth_headers` gives an "Authorization" header.
  // base_url: the service's address; requests go to base_url + "/chat/completions".
  OpenAIClient(std::string api_key, std::string base_url, AuthHeaders auth_headers = {});

  // The model's reply, trimmed (possibly empty). Transport failures, error statuses and
  // broken streams come back as the failure text.
  boost::asio::awaitable<Result<std::string>> complete(std::string model,
                                                       boost::json::array messages,
                                                       double temperature = 0.3,
                                                       int max_tokens = 1024);

  const std::string& base_url() const { return base_url_; }

  // For the whole call, the streamed answer included.
  static constexpr std::chrono::seconds kTimeout{180};

 private:
  std::string api_key_;
  std::string base_url_;
  AuthHeaders auth_headers_;
};

}  // namespace zeph::llm
