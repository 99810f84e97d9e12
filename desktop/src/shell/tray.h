// The tray icon: a StatusNotifierItem of our own on the session bus, with its menu exported
// over dbusmenu, registered with the session's StatusNotifierWatcher. Set up by the
// application's set-up step on the event-loop thread; its D-Bus calls arrive there too.
//
// The item's methods are the icon's clicks: Activate is the left button's release,
// SecondaryActivate the middle button, ContextMenu the right button (the item shows its menu;
// hosts that read the exported menu show that one instead).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norvu::shell {

class Shell;

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

// The tray menu, in order.
std::vector<TrayMenuItem> tray_menu_items();

enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kUp, kDown };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

// "quit" ends the program with exit code 0; "open-main" brings window "main" forward.
void handle_tray_menu(Shell& shell, std::string_view id);
// A left-button release brings window "main" forward; every other event is ignored.
void handle_tray_click(Shell& shell, const TrayEvent& event);

// Needs a session bus with a StatusNotifierWatcher; the error says why the tray could not be
// made (there is then no tray). The item registers again with every watcher that takes the
// name over later (a panel that restarts). Lives until the shell's clean-up.
Result<void> create_tray(Shell& shell);

}  // namespace norvu::shell
