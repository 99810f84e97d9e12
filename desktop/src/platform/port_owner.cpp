#include "platform/port_owner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace norvu::platform {
namespace {

constexpr std::string_view kListenState = "0A";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "0100007F:1F90" -> 0x1F90
bool local_port_of(std::string_view local_address, std::uint16_t* port) {
  auto colon = local_address.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto hex = local_address.substr(colon + 1);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || ptr != hex.data() + hex.size() || value > 0xFFFF) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::vector<ListeningSocket> listening_sockets_in_table(std::string_view table,
                                                       std::uint16_t port) {
  // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
  // timeout inode ...; the first line is the header.
  std::vector<ListeningSocket> sockets;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    std::uint16_t local_port = 0;
    if (state != kListenState || !local_port_of(local, &local_port) || local_port != port)
      continue;
    unsigned long value = 0;
    auto [ptr, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), value);
    if (ec != std::errc() || value == 0) continue;
    unsigned long owner = 0;
    auto [uptr, uec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (uec != std::errc()) continue;
    sockets.push_back({value, static_cast<uid_t>(owner)});
  }
  return sockets;
}

std::vector<unsigned long> listening_inodes_in_table(std::string_view table, std::uint16_t port) {
  std::vector<unsigned long> inodes;
  for (const auto& socket : listening_sockets_in_table(table, port)) inodes.push_back(socket.inode);
  return inodes;
}

std::vector<ListeningSocket> listening_sockets(std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto found = listening_sockets_in_table(read_text(table), port);
    sockets.insert(sockets.end(), found.begin(), found.end());
  }
  return sockets;
}

std::map<unsigned long, std::vector<pid_t>> socket_holders(
    const std::vector<unsigned long>& inodes) {
  std::map<std::string, unsigned long> wanted;
  for (auto inode : inodes) wanted["socket:[" + std::to_string(inode) + "]"] = inode;
  std::map<unsigned long, std::vector<pid_t>> holders;
  if (wanted.empty()) return holders;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    pid_t pid = 0;
    auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    std::error_code fd_ec;
    std::set<unsigned long> held;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (link_ec) continue;
      if (auto it = wanted.find(target.string()); it != wanted.end()) held.insert(it->second);
    }
    for (auto inode : held) holders[inode].push_back(pid);
  }
  return holders;
}

std::vector<pid_t> listening_pids(std::uint16_t port) {
  std::vector<unsigned long> inodes;
  for (const auto& socket : listening_sockets(port)) inodes.push_back(socket.inode);
  std::set<pid_t> owners;
  for (const auto& [inode, pids] : socket_holders(inodes)) owners.insert(pids.begin(), pids.end());
  return {owners.begin(), owners.end()};
}

std::optional<uid_t> process_real_uid(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<pid_t> kill_port_listeners(std::uint16_t port) {
  std::vector<pid_t> signalled;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  for (pid_t pid : listening_pids(port)) {
    if (pid == self) continue;
    // Another user's process is never ended here, even where the system would allow it.
    if (process_real_uid(pid) != user) continue;
    if (::kill(pid, SIGKILL) == 0) signalled.push_back(pid);
  }
  return signalled;
}

}  // namespace norvu::platform
