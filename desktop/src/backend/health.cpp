// Placeholder until backend health and recovery are built: the port check only binds, the
// kill ends the tracked process group, and there is no watchdog.
#include "backend/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/state.h"

namespace norvu::backend {

void reclaim_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

bool wait_for_backend(std::uint16_t) { return false; }

bool backend_alive(std::uint16_t) { return true; }

void kill_backend(std::string_view) {
  auto& state = app::app_state();
  auto pid = state.backend_pid.take();
  auto job = state.backend_job.take();
  if (job && job->process_group > 0) ::kill(-job->process_group, SIGKILL);
  else if (pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

bool restart_backend(std::uint16_t) { return false; }

void backend_watchdog(std::uint16_t, app::AppHandlePtr) {}

}  // namespace norvu::backend
