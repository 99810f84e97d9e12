// The tray handlers on a real event loop: unknown ids, the disabled header and "open-main"
// without a window do nothing harmful; only a left-button release shows a hidden window
// "main"; "quit" ends the loop with exit code 0.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<std::string> shown_after;  // the events after which the window was shown
  int code = shell->run(
      [&](Shell& sh) -> Result<void> {
        handle_tray_menu(sh, "header");
        handle_tray_menu(sh, "bogus");
        handle_tray_menu(sh, "open-main");  // no window "main" yet: skipped
        handle_tray_click(sh, {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp});
        WindowSettings w;
        w.url = "about:blank";
        if (auto r = sh.create_window(w); !r) return r;
        GtkWidget* window = nullptr;  // the one shown toplevel: window "main"
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next)
          if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
              gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL)
            window = GTK_WIDGET(l->data);
        g_list_free(toplevels);
        if (!window) return error("no toplevel for window main");
        const struct {
          const char* name;
          TrayEvent event;
        } events[] = {
            {"left double click", {TrayEventKind::kDoubleClick, MouseButton::kLeft, ButtonState::kUp}},
            {"left press", {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kDown}},
            {"right release", {TrayEventKind::kClick, MouseButton::kRight, ButtonState::kUp}},
            {"middle release", {TrayEventKind::kClick, MouseButton::kMiddle, ButtonState::kUp}},
            {"enter", {TrayEventKind::kEnter, MouseButton::kLeft, ButtonState::kUp}},
            {"left release", {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp}},
        };
        for (const auto& e : events) {
          gtk_widget_hide(window);
          handle_tray_click(sh, e.event);
          if (gtk_widget_get_visible(window)) shown_after.emplace_back(e.name);
        }
        handle_tray_menu(sh, "quit");
        return {};
      },
      [](RunEvent) {});
  finished = true;
  guard.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown_after, std::vector<std::string>{"left release"});
}

}  // namespace
}  // namespace norvu::shell
