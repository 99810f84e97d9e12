// The account sign-in client: OAuth 2 with PKCE against the maker's web application, the
// hosted project's JWT obtained through it, keeping both valid (refresh ahead of expiry,
// fallbacks, a cool-down), the token rows in the store, the multi-factor step and sign-out,
// and the two background loops that refresh after 300 s and after the computer wakes.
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
inline constexpr double kRefreshAheadS = 300;
inline constexpr double kRefreshAllWindowS = 600;
inline constexpr double kCooldownS = 10;

// The nine token rows, in their order.
inline constexpr const char* kTokenRowKeys[] = {
    "norvu_access_token",          "norvu_refresh_token", "norvu_token_expires_at",
    "norvu_user_id",               "norvu_username",      "norvu_email",
    "norvu_supabase_access_token", "norvu_supabase_refresh_token", "norvu_supabase_expires_at"};

class NorvuAuthClient {
 public:
  NorvuAuthClient(AuthConfig config, std::shared_ptr<TokenStore> store,
                  std::shared_ptr<TokenProtector> protector, AuthClock clock = AuthClock::system(),
                  Fetch fetch = {});

  // Read-only state.
  const std::string& user_id() const { return user_id_; }
  const std::string& username() const { return username_; }
  const std::string& email() const { return email_; }
  bool is_configured() const { return !config_.client_id.empty(); }
  bool is_authenticated() const { return !access_token_.empty(); }
  const std::string& supabase_token() const { return supabase_access_token_; }
  bool needs_mfa() const;
  const AuthConfig& config() const { return config_; }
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
    long long expires_in = 3600;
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
  const std::string& access_token_for_test() const { return access_token_; }
  double expires_at() const { return expires_at_; }
  double supabase_expires_at() const { return supabase_expires_at_; }
  double supabase_refresh_failed_until() const { return supabase_refresh_failed_until_; }
  const std::string& supabase_refresh_token() const { return supabase_refresh_token_; }
  const std::string& code_verifier_for_test() const { return code_verifier_; }

 private:
  boost::asio::awaitable<http_client::Result<Done>> refresh_access_token();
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

  std::string access_token_;
  std::string refresh_token_;
  double expires_at_ = 0;
  std::string user_id_, username_, email_;
  std::string supabase_access_token_;
  std::string supabase_refresh_token_;
  double supabase_expires_at_ = 0;
  double supabase_refresh_failed_until_ = 0;
  AsyncLock lock_;
  bool accept_aal_downgrade_ = false;
  std::string code_verifier_, state_;
};


}  // namespace zeph::auth
