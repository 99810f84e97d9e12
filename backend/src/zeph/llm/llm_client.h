// The service's language-model client: calls go through the active organisation's
// language-model proxy of the Tuvren API service ("{NORVU_BACKEND_URL}/openai-proxy/{org}"),
// authenticated by the signed-in user's hosted JWT as bearer. One OpenAIClient is kept for the
// organisation it was made for and made anew when the active organisation changes.
//
// The sign-in state, the active organisation and the JWT belong to other components; this
// one reaches them through the seams of TuvrenAccess, which the routes bind.
//
// Threading: one instance (a member of App), used only from the service's event loop.
// Replacing the cached client is one assignment there; a call already running keeps the
// client it started with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zeph/base/result.h"
#include "zeph/client/http_client.h"
#include "zeph/llm/openai_client.h"

namespace zeph::llm {

struct TuvrenAccess {
  // The user holds an OAuth access token.
  std::function<bool()> is_signed_in;
  // The active organisation id once resolved, without a network call.
  std::function<std::optional<std::string>()> cached_org_id;
  // A valid hosted JWT, refreshed when needed; nothing when none can be had.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> supabase_token;
  // NORVU_BACKEND_URL (empty: not set).
  std::function<std::string()> backend_url;
};

inline constexpr const char* kProxyUnavailable =
    "Tuvren LLM proxy unavailable. Ensure you are authenticated with Norvu and an org_id is "
    "resolved.";

// The API key given to the proxy's client: a placeholder, not a credential (the proxy goes by
// the bearer JWT of the authorisation headers).
inline constexpr const char* kProxyApiKey = "tuvren-proxy";

// A canonical UUID: 8-4-4-4-12 hexadecimal digits, or the 32 digits alone.
bool is_uuid(std::string_view text);

class LlmClientCache {
 public:
  explicit LlmClientCache(TuvrenAccess access);

  // NORVU_BACKEND_URL is set, the user is signed in and an organisation is active.
  bool is_tuvren_proxy_available() const;
  // "{NORVU_BACKEND_URL without trailing /}/openai-proxy/{org_id}", or nothing unless both
  // are set and the id is a UUID.
  std::optional<std::string> get_tuvren_base_url() const;
  // {"Authorization": "Bearer {JWT}"}, or nothing (with a warning) when there is no JWT.
  boost::asio::awaitable<http_client::Headers> get_tuvren_auth_headers() const;

  // The client for the active organisation (made when there is none or the organisation
  // changed), or the unavailable failure. `model` only appears in the log line.
  Result<std::shared_ptr<OpenAIClient>> get_llm_client(std::string_view model);
  // get_llm_client, then its complete with the same arguments.
  boost::asio::awaitable<Result<std::string>> complete(std::string model,
                                                       boost::json::array messages,
                                                       double temperature = 0.3,
                                                       int max_tokens = 1024);

 private:
  TuvrenAccess access_;
  std::shared_ptr<OpenAIClient> client_;
  std::optional<std::string> client_org_id_;
};

}  // namespace zeph::llm
