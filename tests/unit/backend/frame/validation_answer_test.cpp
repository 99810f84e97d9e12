// A 422 answer stays JSON whatever number the body held (found by the json_body_fuzz target:
// a number beyond a double's range, echoed back as "input", was written as -Infinity).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "zeph/http/request.h"

namespace zeph::http {
namespace {

TEST(ValidationAnswer, NumbersBeyondDoubleRange) {
  const char* bodies[] = {
      R"({"name": -1e999})",
      R"({"name": 1e400})",
      R"({"name": [1, {"x": 1e999}]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Request req;
    req.raw.body() = body;
    Validator v;
    auto o = v.body_object(req);
    ASSERT_TRUE(o);
    EXPECT_FALSE(v.field_text(*o, "name", true));
    ASSERT_FALSE(v.ok());
    const auto res = v.response();
    boost::system::error_code ec;
    const auto back = boost::json::parse(res.body, ec);
    ASSERT_FALSE(ec) << res.body;
    EXPECT_EQ(back.at("detail").at(0).at("type"), "string_type");
  }
  // A finite number is echoed as it was.
  Request req;
  req.raw.body() = R"({"name": 1.5})";
  Validator v;
  auto o = v.body_object(req);
  ASSERT_TRUE(o);
  v.field_text(*o, "name");
  EXPECT_EQ(boost::json::parse(v.response().body).at("detail").at(0).at("input"), 1.5);
}

}  // namespace
}  // namespace zeph::http
