// Finds the processes that listen on a local TCP port: the listening sockets' inodes come from
// /proc/net/tcp and /proc/net/tcp6 (any local address), their owners from the socket links in
// /proc/<pid>/fd. Processes whose descriptors cannot be read are not found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace norvu::platform {

// A socket in LISTEN state: its inode and the user it belongs to (the table's uid column).
struct ListeningSocket {
  unsigned long inode = 0;
  uid_t uid = 0;
};

// The sockets in LISTEN state on the port, read from one /proc/net/tcp* table text.
std::vector<ListeningSocket> listening_sockets_in_table(std::string_view table, std::uint16_t port);
// Their inodes.
std::vector<unsigned long> listening_inodes_in_table(std::string_view table, std::uint16_t port);

// The listening sockets on the port in both tables (IPv4 and IPv6). Sockets of every user are
// listed, also those whose process cannot be seen.
std::vector<ListeningSocket> listening_sockets(std::uint16_t port);

// For each of the socket inodes, the ids of the processes that hold it, ascending; an inode
// whose holders cannot be seen is left out.
std::map<unsigned long, std::vector<pid_t>> socket_holders(const std::vector<unsigned long>& inodes);

// The real user id of a process, from /proc/<pid>/status; nothing when it cannot be read.
std::optional<uid_t> process_real_uid(pid_t pid);

// The ids of the processes holding a listening socket on the port, ascending, each once.
std::vector<pid_t> listening_pids(std::uint16_t port);

// SIGKILL to every process of this user listening on the port, except this process itself;
// other users' processes are left alone. Returns the ids signalled.
std::vector<pid_t> kill_port_listeners(std::uint16_t port);

}  // namespace norvu::platform
