// Backend launch: starting the backend service as a supervised child process, the backend
// token, the start-up log and the child's environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvu::backend {

// The started child. The caller owns it; dropping it neither waits for nor ends the child,
// which keeps running in its process group.
struct StartedChild {
  std::uint32_t pid = 0;
};

// Starts the backend; nothing when it could not be started (the reason is in the start-up log).
std::optional<StartedChild> start_backend(std::uint16_t port,
                                          std::optional<std::filesystem::path> resource_dir,
                                          std::optional<std::filesystem::path> app_data_dir);

// The thread that set-up starts once: start_backend, record the pid, wait_for_backend.
void backend_start_thread(std::uint16_t port, std::optional<std::filesystem::path> resource_dir,
                          std::optional<std::filesystem::path> app_data_dir);

// The backend token: made on first use, the same text for the rest of the run.
std::string get_backend_token();

// The process-wide backend port.
std::uint16_t backend_port();

// "[secs] LEVEL message\n" appended to the start-up log and copied to standard error.
// level is "INFO" or "ERROR".
void startup_log_line(const std::filesystem::path& log_path, std::string_view message,
                      std::string_view level);

}  // namespace norvu::backend
