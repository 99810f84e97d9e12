// The tray handlers on a real event loop: unknown ids, the disabled header and "open-main"
// without a window do nothing harmful; "quit" ends the loop with exit code 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "shell/shell.h"
#include "shell/tray.h"
#include "support/display_rig.h"
#include "support/test_env.h"

namespace norvu::shell {
namespace {

using namespace std::chrono_literals;

TEST(TrayMenuHandler, QuitEndsTheLoopWithZero) {
  test::DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::ScopedEnvs display_env(rig.env());
  auto built = Shell::build(ShellConfig{});
  ASSERT_TRUE(built) << built.error();
  auto shell = std::move(built).value();
  Shell* s = shell.get();
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    test::wait_until([&] { return finished.load(); }, 60s);
    if (!finished) s->exit(3);
  });
  int code = shell->run(
      [](Shell& sh) -> Result<void> {
        handle_tray_menu(sh, "header");
        handle_tray_menu(sh, "bogus");
        handle_tray_menu(sh, "open-main");  // no window "main" yet: skipped
        handle_tray_click(sh, {TrayEventKind::kDoubleClick, MouseButton::kLeft, ButtonState::kUp});
        handle_tray_click(sh, {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp});
        handle_tray_menu(sh, "quit");
        return {};
      },
      [](RunEvent) {});
  finished = true;
  guard.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace norvu::shell
