// The test harness itself: a fake service starts on a free port and answers.
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/http_client.h"

namespace norvu::test {

TEST(FakeHarness, StartsAFakeAndRecordsItsRequests) {
  FakeService fake("echo", {{"who", "norvu"}});
  ASSERT_TRUE(fake.ok()) << fake.logs();
  auto res = http_get(fake.port(), "/hello?x=1");
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, R"({"hello": "norvu"})");
  EXPECT_NE(fake.requests_json().find(R"("query": "x=1")"), std::string::npos);
}

}  // namespace norvu::test
