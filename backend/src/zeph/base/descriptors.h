// The process's descriptor limit: the soft limit (often 1,024) is raised to the hard one at
// start, so that the connection cap of the server, not the operating system, decides how many
// clients are served at once.
#pragma once

#include <cstdint>

namespace zeph {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process ceiling when
// the hard limit is unlimited). Gives the soft limit in force afterwards; a failure leaves
// the limit as it was.
std::uint64_t raise_descriptor_limit();

}  // namespace zeph
