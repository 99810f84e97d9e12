// Claims of a JWT, read without checking its signature: the middle one of its three
// dot-separated parts, URL-safe base64 (padding optional), must hold a JSON object.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zeph::auth {

std::optional<boost::json::object> jwt_claims(std::string_view token);
// One claim, or nullopt on any failure.
std::optional<boost::json::value> jwt_claim(std::string_view token, std::string_view name);
// A text claim ("aal"); nullopt when missing, not a text, or on any failure.
std::optional<std::string> jwt_text_claim(std::string_view token, std::string_view name);
// The "exp" claim in seconds; 0 when missing, not a number, or on any failure.
double jwt_exp(std::string_view token);

}  // namespace zeph::auth
