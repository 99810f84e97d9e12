// Finds the processes that listen on a local TCP port: the listening sockets' inodes come from
// /proc/net/tcp and /proc/net/tcp6 (any local address), their owners from the socket links in
// /proc/<pid>/fd. Processes whose descriptors cannot be read are not found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvu::platform {

// Inodes of the sockets in LISTEN state on the port, read from one /proc/net/tcp* table text.
std::vector<unsigned long> listening_inodes_in_table(std::string_view table, std::uint16_t port);

// The ids of the processes holding a listening socket on the port, ascending, each once.
std::vector<pid_t> listening_pids(std::uint16_t port);

// SIGKILL to every process listening on the port, except this process itself. Returns the ids
// signalled.
std::vector<pid_t> kill_port_listeners(std::uint16_t port);

}  // namespace norvu::platform
