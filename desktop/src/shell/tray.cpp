#include "shell/tray.h"

#include "shell/shell.h"

namespace norvu::shell {

Result<void> create_tray(Shell&) { return {}; }

Result<void> register_deep_link_scheme() { return {}; }

}  // namespace norvu::shell
