// The sign-in tokens as one record: the OAuth pair of the maker's web application, the
// signed-in user, and the hosted project's JWT pair, with the mapping to and from their nine
// rows of the store (the only place that lists them). Token values are stored protected,
// expiry times as decimal text of seconds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zeph/auth/token_protection.h"
#include "zeph/auth/token_store.h"

namespace zeph::auth {

// The nine row keys, in their order.
inline constexpr const char* kTokenRowKeys[] = {
    "norvu_access_token",          "norvu_refresh_token",          "norvu_token_expires_at",
    "norvu_user_id",               "norvu_username",               "norvu_email",
    "norvu_supabase_access_token", "norvu_supabase_refresh_token", "norvu_supabase_expires_at"};

struct TokenSet {
  std::string access_token;  // OAuth access token; signed in exactly when not empty
  std::string refresh_token;  // OAuth refresh token as received; stored, never sent
  double expires_at = 0;      // when the OAuth access token counts as expired
  std::string user_id, username, email;
  std::string supabase_access_token;  // the hosted JWT
  std::string supabase_refresh_token;
  double supabase_expires_at = 0;  // the hosted JWT's "exp"; 0 when unknown

  // Forgets the hosted JWT pair only.
  void clear_hosted();
};

// The nine row keys as texts, and the three of the hosted pair.
const std::vector<std::string>& token_row_keys();
const std::vector<std::string>& hosted_token_row_keys();

// The rows of a token set; nothing when a token cannot be protected (the reason in *error).
std::optional<Rows> token_rows(const TokenSet& tokens, TokenProtector& protector, std::string* error);
// The token set of stored rows: missing rows are empty, protected values that do not
// decrypt are empty, plain values of an earlier version are taken as they are, expiry
// texts that are not numbers are 0.
TokenSet tokens_from_rows(const std::map<std::string, std::string>& rows, TokenProtector& protector);

// Decimal text of seconds with a fraction, as the rows keep them ("0.0", "1767225600.25").
std::string seconds_text(double seconds);

}  // namespace zeph::auth
