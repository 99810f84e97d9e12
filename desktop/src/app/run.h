// The desktop program's spine: the process entry, the set-up step that runs once the event
// loop is ready, and the run-event callback that stops the backend when the program ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "app/config.h"
#include "shell/shell.h"

namespace norvu::app {

// The program: returns the exit code the process ends with (the loop's, 0 after a hand-over to
// the first instance, core::kFatalExitCode when the start cannot go on), or starts the program
// again on restart. Detached threads may still run when it returns: the entry ends the process
// without destructors.
int run(int argc, char** argv);

// Set-up on the event-loop thread: port, directories, launch header, window "main", tray,
// deep links, then the backend start thread and the watchdog.
Result<void> setup_app(shell::Shell& shell, const AppConfig& config, std::uint16_t port);

// Acts on the end of the loop only: sets the exiting flag and kills the backend.
void on_run_event(shell::RunEvent event);

// The resource directory: NORVU_PHONE_RESOURCE_DIR when it names something that exists,
// else the executable's folder joined with "bundled-resources".
std::optional<std::filesystem::path> resolve_resource_dir();

// The application data directory: the per-user data folder joined with the identifier.
std::optional<std::filesystem::path> resolve_app_data_dir_opt();

// The launch header appended to the start-up log before the backend starts.
std::string launch_header(const std::optional<std::filesystem::path>& resource_dir,
                          const std::optional<std::filesystem::path>& app_data_dir,
                          std::uint16_t port);

}  // namespace norvu::app
