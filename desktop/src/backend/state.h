// The state of the backend's supervision: one item per field, each a core::Guarded with a
// lock of its own (see core/guarded.h), shared by the launch, the watchdog and the app's
// start and exit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/guarded.h"

namespace norvu::backend {

using core::Guarded;

// The stand-in for the kill-on-close job: the backend runs in a process group of its own,
// and closing the job kills that group.
struct BackendJob {
  pid_t process_group = 0;
};

struct SupervisionState {
  Guarded<std::uint16_t> backend_port{18741};
  Guarded<std::optional<std::string>> backend_token;
  Guarded<std::optional<std::uint32_t>> backend_pid;
  Guarded<std::optional<std::filesystem::path>> resource_dir;
  Guarded<std::optional<std::filesystem::path>> app_data_dir;
  Guarded<std::optional<BackendJob>> backend_job;
  Guarded<bool> exiting{false};
};

// The one instance, alive for the whole run.
SupervisionState& supervision_state();

}  // namespace norvu::backend
