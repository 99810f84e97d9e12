// The test harness itself: a fake service starts on a free port and answers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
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

// A started program's ThreadSanitizer report (the backend in the tsan build) would otherwise
// only sit in its captured standard error: the handle fails the test with the report.
TEST(ChildHarness, ASanitizerReportOnStandardErrorFailsTheTest) {
  ChildOptions reporting;
  reporting.argv = {"/bin/sh", "-c", "echo starting >&2; printf '%s' \"$R\" >&2"};
  reporting.env["R"] =
      "==================\nWARNING: ThreadSanitizer: data race (pid=1)\n  Write of size 8\n";
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child(reporting);
        child.wait(std::chrono::seconds(10));
      },
      "WARNING: ThreadSanitizer: data race (pid=1)");

  ChildOptions quiet_options;
  quiet_options.argv = {"/bin/sh", "-c", "echo 'no report here' >&2"};
  ChildProcess quiet(quiet_options);
  EXPECT_EQ(quiet.wait(std::chrono::seconds(10)), 0);
}

}  // namespace norvu::test
