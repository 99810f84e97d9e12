// The account sign-in client: OAuth 2 with PKCE against the maker's web application, the
// hosted project's JWT obtained through it, keeping both valid (refresh ahead of expiry,
// fallbacks, a cool-down), the token rows in the store, the multi-factor step and sign-out,
// and the two background loops that refresh after 300 s and after the computer wakes.
//
// One class, its parts in files by concern: norvu_auth_client.cpp (state, sign-in address,
// hand-over, the store), norvu_auth_oauth.cpp (code exchange and OAuth refresh),
// norvu_auth_hosted.cpp (the hosted JWT's refresh policy), norvu_auth_mfa.cpp (the
// multi-factor step), norvu_auth_loops.cpp (the two loops); the tokens are one TokenSet
// (token_set.h) with its row mapping.
//
// Threading: one instance, used only from the service's event loop. `lock_` serialises
// ensure_token, ensure_supabase_token and each attempt of refresh_all_tokens; it is not
// re-entrant, so nothing that runs under it takes it again. Other operations may interleave
// with a refresh at their waiting points; the last writer of a field wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zeph/auth/async_lock.h"
#include "zeph/auth/token_protection.h"
#include "zeph/auth/token_set.h"
#include "zeph/auth/token_store.h"
#include "zeph/client/http_client.h"

namespace zeph::auth {

// What the client reads from the service's settings.
struct AuthConfig {
  std::string client_id;          // NORVU_CLIENT_ID; empty: sign-in not configured
  std::string oauth_url;          // NORVU_OAUTH_URL
  std::string supabase_url;       // NORVU_SUPABASE_URL
  std::string supabase_anon_key;  // NORVU_SUPABASE_ANON_KEY
  long long backend_port = 18741;  // BACKEND_PORT
};

// Wall-clock time and waiting, as seams for tests.
struct AuthClock {
  std::function<double()> now;  // seconds since the Unix epoch
  std::function<boost::asio::awaitable<void>(double seconds)> sleep;
  static AuthClock system();
};

using Fetch = std::function<boost::asio::awaitable<http_client::Result<http_client::Response>>(http_client::Request)>;

struct RefreshResult {
  bool oauth = false;
  bool supabase = false;
  bool both() const { return oauth && supabase; }
  boost::json::object to_json() const;
  std::string to_log_text() const;  // {'oauth': True, 'supabase': False}
};

inline constexpr const char* kScopes = "profile credits organizations offline_access";
inline constexpr double kRefreshAheadS = 300;      // the hosted JWT is renewed this far ahead; the token loop's period
inline constexpr double kRefreshAllWindowS = 600;  // refresh_all_tokens renews what expires within it
inline constexpr double kCooldownS = 10;           // after every way of renewing the hosted JWT failed
inline constexpr double kExpiryMarginS = 60;       // an OAuth token counts as expired this long before its end
inline constexpr long long kDefaultExpiresInS = 3600;  // an answer's lifetime when it gives none
inline constexpr double kClockJumpS = 600;         // a token-loop turn this late forces the refresh
inline constexpr double kWakePeriodS = 15;         // the wake loop's period
inline constexpr double kWakeGapS = 45;            // a gap this long counts as a wake from sleep
inline constexpr double kWakeFirstWaitS = 3;       // before the first recovery attempt; doubles after each
inline constexpr int kWakeAttempts = 4;
inline constexpr double kOauthTimeoutS = 15;       // OAuth, token refresh
inline constexpr double kMfaTimeoutS = 10;         // the multi-factor calls
inline constexpr double kProbeTimeoutS = 5;        // the wake probe

class NorvuAuthClient {
 public:
  NorvuAuthClient(AuthConfig config, std::shared_ptr<TokenStore> store,
                  std::shared_ptr<TokenProtector> protector, AuthClock clock = AuthClock::system(),
                  Fetch fetch = {});

  // Read-only state.
  const std::string& user_id() const { return tokens_.user_id; }
  const std::string& username() const { return tokens_.username; }
  const std::string& email() const { return tokens_.email; }
  bool is_configured() const { return !config_.client_id.empty(); }
  bool is_authenticated() const { return !tokens_.access_token.empty(); }
  const std::string& supabase_token() const { return tokens_.supabase_access_token; }
  bool needs_mfa() const;
  const AuthConfig& config() const { return config_; }
  double now() const { return clock_.now(); }  // the client's wall clock (seconds)
  std::string oauth_url() const;     // NORVU_OAUTH_URL without a trailing "/"
  std::string redirect_uri() const;  // http://127.0.0.1:{port}/api/norvu/callback

  // Starts a new sign-in and gives its authorisation address.
  std::string get_authorize_url();
  // True when `state` is that of the last authorisation address (none made: never).
  bool state_matches(std::string_view state) const;
  // state_matches, and a state that matched is used up: the sign-in it started takes one
  // callback, whether that succeeds or fails; a later one with the same state does not match.
  bool consume_state(std::string_view state);

  boost::asio::awaitable<http_client::Result<boost::json::object>> exchange_code(std::string code,
                                                                          std::string state);
  struct Tokens {
    std::string oauth_access_token, refresh_token, supabase_access_token, supabase_refresh_token,
        user_id, username, email;
    long long expires_in = kDefaultExpiresInS;
  };
  boost::asio::awaitable<void> apply_tokens(Tokens tokens);

  // The OAuth access token, refreshed first when expired ("" when signed out).
  boost::asio::awaitable<http_client::Result<std::string>> ensure_token();
  // A valid hosted JWT, or nullopt when it is expired and cannot be renewed.
  boost::asio::awaitable<std::optional<std::string>> ensure_supabase_token();
  boost::asio::awaitable<RefreshResult> refresh_all_tokens(bool force = false, int max_retries = 3,
                                                           double base_delay = 2.0);
  boost::asio::awaitable<std::optional<std::string>> refresh_supabase_token();

  boost::asio::awaitable<http_client::Result<Done>> load_tokens_from_db();
  boost::asio::awaitable<void> save_tokens_to_db();
  boost::asio::awaitable<void> clear_supabase_tokens();
  boost::asio::awaitable<void> clear_tokens();

  // Transport failures come back as the Result's error.
  boost::asio::awaitable<http_client::Result<boost::json::array>> get_mfa_factors();
  boost::asio::awaitable<http_client::Result<bool>> verify_mfa(std::string factor_id, std::string code);

  // The background loops; they never end on a failure.
  boost::asio::awaitable<void> token_refresh_loop();
  boost::asio::awaitable<void> wake_detection_loop();
  // One turn of each loop, after `elapsed` seconds of wall-clock time (exposed for tests).
  boost::asio::awaitable<void> token_refresh_turn(double elapsed);
  boost::asio::awaitable<void> wake_turn(double elapsed);

  // Called by clear_tokens so that the hosted-database client forgets its session.
  void set_on_signed_out(std::function<void()> hook) { on_signed_out_ = std::move(hook); }

  // Exposed for tests.
  const std::string& access_token_for_test() const { return tokens_.access_token; }
  double expires_at() const { return tokens_.expires_at; }
  double supabase_expires_at() const { return tokens_.supabase_expires_at; }
  double supabase_refresh_failed_until() const { return supabase_refresh_failed_until_; }
  const std::string& supabase_refresh_token() const { return tokens_.supabase_refresh_token; }
  const std::string& code_verifier_for_test() const { return code_verifier_; }

 private:
  // Whether an OAuth refresh may replace an "aal2" hosted JWT with an "aal1" one: only the
  // last fallback of ensure_supabase_token lets it, since any JWT beats none there.
  enum class AalDowngrade { refuse, accept };
  boost::asio::awaitable<http_client::Result<Done>> refresh_access_token(
      AalDowngrade downgrade = AalDowngrade::refuse);
  boost::asio::awaitable<std::optional<std::string>> ensure_supabase_token_locked();
  boost::asio::awaitable<void> every(double period,
                                     boost::asio::awaitable<void> (NorvuAuthClient::*turn)(double));
  std::string supabase_base() const;
  http_client::Request supabase_request(std::string method, std::string path, double timeout_s) const;

  AuthConfig config_;
  std::shared_ptr<TokenStore> store_;
  std::shared_ptr<TokenProtector> protector_;
  AuthClock clock_;
  Fetch fetch_;
  std::function<void()> on_signed_out_;

  TokenSet tokens_;
  double supabase_refresh_failed_until_ = 0;
  AsyncLock lock_;
  std::string code_verifier_, state_;
};


}  // namespace zeph::auth
