// The tray icon (an Ayatana AppIndicator with its menu), set up by the application's set-up
// step on the event-loop thread.
#pragma once

#include <filesystem>
#include <optional>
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

// Needs a session bus; the error says why the tray could not be made. The tray image is
// written below `runtime_dir` (the user's private runtime folder; none is an error). Lives
// until the shell's clean-up.
Result<void> create_tray(Shell& shell, const std::optional<std::filesystem::path>& runtime_dir);

}  // namespace norvu::shell
