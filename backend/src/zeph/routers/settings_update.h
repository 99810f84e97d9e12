// The PATCH "/settings" body applied to the settings, apart from the route: validation of the
// body (six optional fields of fixed types; anything else refuses the body whole), then the
// values taken in their fixed order.
#pragma once

#include <boost/json/object.hpp>

#include <optional>

#include "zeph/http/request.h"
#include "zeph/store/settings.h"

namespace zeph::routers {

// Validates the request's body into `v` and applies it to `s`. Nothing when the body is
// refused (the failures are in `v`, the settings unchanged); otherwise the settings taken,
// name -> value (language and theme only with an accepted value, the rest as given).
std::optional<boost::json::object> apply_settings_update(const http::Request& req, Settings& s,
                                                         http::Validator& v);

}  // namespace zeph::routers
