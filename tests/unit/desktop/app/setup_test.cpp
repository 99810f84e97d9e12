// Set-up's pure parts: the resource and application data directories with their overrides,
// the launch header, and the end-of-loop event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/run.h"
#include "backend/state.h"
#include "platform/paths.h"
#include "support/test_env.h"

namespace norvu::app {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

TEST(ResourceDir, OverrideRules) {
  test::TempDir dir;
  test::write_file(dir / "a-file", "");
  const fs::path platform_dir = *platform::executable_folder() / "bundled-resources";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    fs::path expected;
  };
  const Case cases[] = {
      {"existing file taken unchanged", (dir / "a-file").string(), dir / "a-file"},
      {"existing folder with trailing slash kept as set", dir.path().string() + "/", dir.path().string() + "/"},
      {"missing path falls back", (dir / "missing").string(), platform_dir},
      {"empty falls back", std::string(), platform_dir},
      {"unset falls back", std::nullopt, platform_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("NORVU_PHONE_RESOURCE_DIR", c.value ? c.value->c_str() : nullptr);
    auto r = resolve_resource_dir();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->native(), c.expected.native());
  }
}

TEST(AppDataDir, FromXdgDataHomeElseHome) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(resolve_app_data_dir_opt(), fs::path("/x/data/com.norvu.phone"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(resolve_app_data_dir_opt(), fs::path("/home/u/.local/share/com.norvu.phone"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative");
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(resolve_app_data_dir_opt()) << "no data folder can be named";
  }
}

TEST(LaunchHeader, ExactText) {
  EXPECT_EQ(launch_header(fs::path("/r"), std::nullopt, 18741),
            "\n=== Norvu Phone launch ===\nresource_dir=Some(\"/r\")\napp_data_dir=None\nport=18741\n\n");
}

TEST(RunEvent, OnlyTheEndOfTheLoopSetsExiting) {
  on_run_event(shell::RunEvent::kReady);
  EXPECT_FALSE(backend::supervision_state().exiting.get());
  on_run_event(shell::RunEvent::kExit);
  EXPECT_TRUE(backend::supervision_state().exiting.get());
}

}  // namespace
}  // namespace norvu::app
