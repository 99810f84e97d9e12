#include "zeph/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "zeph/auth/base64.h"

namespace zeph::auth {

std::string random_urlsafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return base64url_encode(raw);
}

std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace zeph::auth
