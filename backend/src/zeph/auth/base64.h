// Base64 in its standard and URL-safe forms, over OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeph::auth {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), without "=".
std::string base64url_encode(std::string_view bytes);
// Strict decoding of the standard form (padding required); nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe form, with or without padding; nullopt when not valid.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zeph::auth
