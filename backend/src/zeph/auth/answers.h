// Reading the answers of the maker's web application and the hosted project's auth, shared by
// the parts of the sign-in client: text fields, "expires_in", a successful answer's JSON
// object; and the small time helpers of its log lines and requests.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "zeph/client/http_client.h"

namespace zeph::auth {

std::chrono::milliseconds seconds_ms(double seconds);
long long whole(double seconds);  // for log lines: whole seconds

// A text field of an answer; nothing when missing or not a text.
std::optional<std::string> text_field(const boost::json::object& o, std::string_view key);
std::string text_or_empty(const boost::json::object& o, std::string_view key);

// "expires_in" of an answer: kDefaultExpiresInS when absent or null; a failure when it is not
// a finite number.
http_client::Result<double> expires_in_field(const boost::json::object& o);

// The JSON object of a successful answer; any other answer is a failure with its reason
// (the request's address without its query).
http_client::Result<boost::json::object> json_answer(const http_client::Result<http_client::Response>& res,
                                                     const http_client::Request& req);

// The task is being stopped: that ends a loop instead of counting as its failure.
bool cancelled(const std::exception& e);

}  // namespace zeph::auth
