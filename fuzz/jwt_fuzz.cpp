// Fuzz target: the JWT claim reader (jwt_claims, jwt_claim, jwt_text_claim, jwt_exp) and the
// URL-safe base64 it decodes with.
//
// Input: a token as received. Checks: the claim readers agree with each other; "exp" is a
// finite whole number of seconds, 0 when unusable; the claims re-encoded into a token read
// back the same; URL-safe base64 of any bytes decodes back to them.
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zeph/auth/base64.h"
#include "zeph/auth/jwt.h"

namespace {

namespace auth = zeph::auth;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Boost.JSON reads a double back to within a unit of its last place only.
bool has_double(const boost::json::value& v) {
  if (v.is_double()) return true;
  if (v.is_array())
    for (const auto& e : v.get_array())
      if (has_double(e)) return true;
  if (v.is_object())
    for (const auto& e : v.get_object())
      if (has_double(e.value())) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);

  const auto claims = auth::jwt_claims(token);
  const double exp = auth::jwt_exp(token);
  if (!std::isfinite(exp) || exp < 0 || exp != std::floor(exp)) fail("an unusable exp", token);
  const auto aal = auth::jwt_text_claim(token, "aal");
  if (!claims) {
    if (exp != 0 || aal || auth::jwt_claim(token, "sub")) fail("a claim without claims", token);
  } else {
    const auto* raw_aal = claims->if_contains("aal");
    if (aal.has_value() != (raw_aal && raw_aal->is_string())) fail("aal disagrees", token);
    if (!claims->contains("exp") && exp != 0) fail("exp without the claim", token);
    const auto again = "h." + auth::base64url_encode(boost::json::serialize(*claims)) + ".s";
    if (!has_double(*claims) && auth::jwt_claims(again) != claims)
      fail("re-encoded claims read otherwise", again);
  }

  // The decoder against its encoder, over the input's bytes.
  const auto encoded = auth::base64url_encode(token);
  if (auth::base64url_decode(encoded) != token) fail("base64url round trip", token);
  if (auto decoded = auth::base64url_decode(token)) {
    // What decodes is the unpadded encoding of the bytes, give or take its padding.
    auto canonical = auth::base64url_encode(*decoded);
    std::string_view unpadded = token;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    if (canonical.size() != unpadded.size()) fail("a decoding of another length", token);
  }
  return 0;
}
