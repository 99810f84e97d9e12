// Placeholder until the backend launch is built.
#include "backend/launch.h"

#include "app/state.h"

namespace norvu::backend {

std::optional<StartedChild> start_backend(std::uint16_t, std::optional<std::filesystem::path>,
                                          std::optional<std::filesystem::path>) {
  return std::nullopt;
}
void backend_start_thread(std::uint16_t, std::optional<std::filesystem::path>,
                          std::optional<std::filesystem::path>) {}
std::string get_backend_token() { return std::string(64, '0'); }
std::uint16_t backend_port() { return app::app_state().backend_port.get(); }
void startup_log_line(const std::filesystem::path&, std::string_view, std::string_view) {}

}  // namespace norvu::backend
