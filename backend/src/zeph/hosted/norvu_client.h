// The hosted-database client: REST calls to the maker's hosted project ("/rest/v1", PostgREST
// conventions) as the signed-in user, recovery from refused JWTs, the active organisation
// (team account) with the user's stored choice, credits with the web application's fallback,
// and document uploads to the Tuvren API's files service.
//
// A hosted address naming the local computer ("localhost", "127.0.0.1") is a local project:
// it works without sign-in, with the publishable key as bearer.
//
// Threading: one instance (a member of App), used only from the service's event loop. Its
// session state (the active organisation once resolved, the ids of a local project) lives in
// a Session object that reset() replaces at sign-out: every operation takes the session that
// was current when it started and writes its results there, so a request that started before
// a sign-out finishes against its own session and cannot leave its result in the new one.
//
// A lasting refusal of the hosted JWT (still 401 after the refresh) drops the hosted tokens
// and forces a refresh of both tokens. While the project refuses every JWT, every request and
// every relay reconnect meets that refusal; they share one recovery: one under way is waited
// for, and within the cool-down (auth::kCooldownS) after one ended only the active
// organisation is forgotten, so one outage costs one forced refresh per cool-down, not one
// per refused request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeph/auth/norvu_auth_client.h"
#include "zeph/base/result.h"
#include "zeph/client/http_client.h"

namespace zeph {
class Engine;
}

namespace zeph::hosted {

// What the client reads from the service's settings.
struct HostedConfig {
  std::string supabase_url;       // NORVU_SUPABASE_URL
  std::string supabase_anon_key;  // NORVU_SUPABASE_ANON_KEY (the publishable key)
  std::string backend_url;        // NORVU_BACKEND_URL (the Tuvren API service)
  std::string oauth_url;          // NORVU_OAUTH_URL (the web application)
};

// What went wrong in a call. `message` is meant for logs and details: it names the status
// and the address (without its query), never a token.
struct Failure {
  enum class Kind {
    http,        // an answer with a status of 400 or more (status, body)
    transport,   // no answer: refused connection, time-out, TLS, bad address
    answer,      // an answer that is not JSON or not of the expected shape
    not_member,  // switch_org to an organisation the user does not belong to
    store,       // the local store failed
  };
  Kind kind = Kind::transport;
  int status = 0;        // the HTTP status (Kind::http)
  std::string message;
  std::string body;      // the answer's body (Kind::http)

  // A failure of the request itself (HTTP status, transport or the answer's form), as
  // opposed to a failure of the local store.
  bool is_request_failure() const {
    return kind == Kind::http || kind == Kind::transport || kind == Kind::answer;
  }
};

template <typename T>
using Outcome = Result<T, Failure>;

using Fetch = auth::Fetch;
// The store's engine, once the start-up opened it (null before, or when it failed).
using EngineRef = std::function<Engine*()>;

// The ids used with a local project.
struct LocalIds {
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
};

inline constexpr const char* kActiveOrgIdRow = "active_org_id";

class NorvuClient {
 public:
  NorvuClient(HostedConfig config, auth::NorvuAuthClient& auth, EngineRef engine,
              Fetch fetch = {});

  // NORVU_SUPABASE_URL is set and the user is signed in or the project is local.
  bool is_available() const;
  // The hosted address, in lower case, contains "localhost" or "127.0.0.1".
  bool is_local_supabase() const;
  // The active organisation once resolved (no network call).
  std::optional<std::string> cached_org_id() const;
  // Sign-out: forgets the active organisation and the local ids (a new session).
  void reset();

  // REST calls with the normal headers and the recovery from a refused JWT; the JSON answer.
  // `query` pairs are form-encoded after "?"; POST and PATCH send {} when body is null.
  using QueryPairs = std::vector<std::pair<std::string, std::string>>;
  boost::asio::awaitable<Outcome<boost::json::value>> sb_get(std::string path, QueryPairs query);
  boost::asio::awaitable<Outcome<boost::json::value>> sb_post(std::string path,
                                                              boost::json::value body = nullptr);
  boost::asio::awaitable<Outcome<boost::json::value>> sb_patch(std::string path, QueryPairs query,
                                                               boost::json::value body = nullptr);

  // The user's team organisations: each membership's "accounts" object with "role" added.
  // Empty on any failure.
  boost::asio::awaitable<boost::json::array> get_organizations();
  // The active organisation id, or nothing. Request failures fall back (see the source);
  // only a failure of the local store comes back as a failure.
  boost::asio::awaitable<Outcome<std::optional<std::string>>> get_org_id();
  // Makes `org_id` the active organisation and stores the choice. Fails with
  // Kind::not_member ("User is not a member of org {org_id}") for a foreign organisation.
  boost::asio::awaitable<Outcome<Done>> switch_org(std::string org_id);
  boost::asio::awaitable<Outcome<boost::json::value>> create_organisation(std::string name);
  // {"credits": answer} of the hosted function, or the web application's answer unchanged.
  boost::asio::awaitable<Outcome<boost::json::value>> get_credits();
  // Uploads a document to the Tuvren API (multipart, 600 s). `bytes` must stay valid until
  // the call ends. A refused upload keeps the answer's status and body in the failure.
  boost::asio::awaitable<Outcome<boost::json::value>> docs_upload_file(
      std::string org_id, std::string filename, std::string_view bytes, std::string content_type,
      std::string origin = "docs");
  // Asks the Tuvren API to process a document again (30 s); the answer as it came.
  boost::asio::awaitable<Result<http_client::Response>> docs_reprocess_file(std::string file_id);
  // The personal account row, or nothing (also when no user id is known).
  boost::asio::awaitable<Outcome<std::optional<boost::json::object>>> get_profile();
  // The active team organisation: id, name, slug, picture_url, primary_owner_user_id, role,
  // theme ({"primary", "primaryForeground"} or null); nothing when the user has no team.
  boost::asio::awaitable<Outcome<std::optional<boost::json::object>>> get_organisation();
  // That team's "vocabulary" list; empty when the row or the list is missing.
  boost::asio::awaitable<Outcome<boost::json::array>> get_phone_team_vocabulary(std::string team_id);

  // The result when it is a list; otherwise an empty list and a warning naming `context`.
  static boost::json::array as_list(const boost::json::value& result, std::string_view context);

 private:
  // The recovery from a lasting refusal that is under way; everything refused meanwhile waits
  // for its end (`done` is cancelled then) instead of starting one of its own.
  struct Recovery {
    explicit Recovery(const boost::asio::any_io_executor& ex)
        : done(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer done;
  };
  struct Session {
    std::optional<std::string> cached_org_id;
    LocalIds local_ids;
    std::shared_ptr<Recovery> recovery;  // under way, or null
    std::optional<double> recovered_at;  // when the last recovery ended (wall clock)
  };
  using SessionPtr = std::shared_ptr<Session>;

  std::string supabase_url() const;
  std::string backend_url() const;
  http_client::Headers supabase_headers(const std::optional<std::string>& jwt) const;
  http_client::Headers headers_anon_only() const;
  // One REST call. (Calls are built as named records before they are awaited: g++ 12
  // mishandles literals among the temporaries of a co_await expression.)
  struct RestCall {
    std::string method;
    std::string path;
    QueryPairs query;
    std::optional<boost::json::value> body;  // POST and PATCH
  };
  boost::asio::awaitable<Outcome<boost::json::value>> request(SessionPtr s, RestCall call);
  boost::asio::awaitable<void> handle_persistent_401(SessionPtr s);
  boost::asio::awaitable<boost::json::array> organizations(SessionPtr s);
  boost::asio::awaitable<Outcome<std::optional<std::string>>> org_id(SessionPtr s);
  boost::asio::awaitable<Outcome<std::optional<boost::json::object>>> profile(SessionPtr s);
  boost::asio::awaitable<LocalIds> resolve_local_ids(SessionPtr s);
  boost::asio::awaitable<Outcome<std::optional<std::string>>> load_stored_org_id();
  boost::asio::awaitable<Outcome<Done>> persist_org_id(std::string org_id);
  boost::asio::awaitable<Outcome<boost::json::value>> oauth_get_credits();
  http_client::Headers tuvren_headers() const;

  HostedConfig config_;
  auth::NorvuAuthClient& auth_;
  EngineRef engine_;
  Fetch fetch_;
  SessionPtr session_;
};

}  // namespace zeph::hosted
