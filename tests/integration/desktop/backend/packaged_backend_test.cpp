// The real backend service started through the packaged path: it gets the environment it
// needs, answers on the port it was given, writes its output into the start-up log, and ends
// with its process group.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "backend/state.h"
#include "backend/health.h"
#include "backend/launch.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace norvu::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PackagedBackend, StartsAnswersAndEndsWithItsGroup) {
  test::TempDir dir{"norvu-packaged"};
  const fs::path r = dir / "res", a = dir / "app";
  fs::create_directories(r / "backend" / "main");
  fs::copy_file(NORVU_BACKEND_EXE, r / "backend" / "main" / "main");
  fs::permissions(r / "backend" / "main" / "main", fs::perms::owner_all);
  test::write_file(r / ".env.electron", "NORVU_PHONE_DEV_MODE=false\n");
  const std::uint16_t port = test::free_port();

  auto child = start_backend(port, r, a);
  ASSERT_TRUE(child);
  ASSERT_TRUE(test::wait_for_port(port, 30s)) << test::read_file(a / "backend-startup.log");
  auto answer = test::http_get(port, "/");
  EXPECT_NE(answer.status, 0) << answer.error;
  EXPECT_TRUE(fs::exists(a / ".env"));
  EXPECT_TRUE(fs::is_directory(a / "data"));
  EXPECT_EQ(test::read_file(a / "backend-startup.log").find(get_backend_token()), std::string::npos);

  auto job = backend::supervision_state().backend_job.take();
  ASSERT_TRUE(job);
  ::kill(-job->process_group, SIGKILL);
  EXPECT_TRUE(test::wait_until([&] { return !test::port_accepts(port); }, 10s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::read_file(a / "backend-startup.log").find("[Backend stdout] *** pipe closed") !=
               std::string::npos;
      },
      10s));
}

}  // namespace
}  // namespace norvu::backend
