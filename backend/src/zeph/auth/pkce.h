// PKCE and OAuth state values: cryptographic random bytes in URL-safe base64 without
// padding, and the S256 code challenge of a verifier.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeph::auth {

// `bytes` random bytes from OpenSSL, URL-safe base64 without "=" (64 bytes -> 86 characters).
// Throws std::runtime_error when the random source fails.
std::string random_urlsafe(std::size_t bytes);
// SHA-256 of the verifier's text, URL-safe base64 without "=".
std::string code_challenge_s256(std::string_view verifier);

}  // namespace zeph::auth
