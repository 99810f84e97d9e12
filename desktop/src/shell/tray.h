// The tray icon and the desktop's deep-link scheme handler. Both are set up by the
// application's set-up step; they are not built yet and succeed without doing anything.
#pragma once

#include "app/result.h"

namespace norvu::shell {

class Shell;

Result<void> create_tray(Shell& shell);

// Registers the "norvu-phone" scheme for the current user; the text says what was done.
Result<void> register_deep_link_scheme();

}  // namespace norvu::shell
