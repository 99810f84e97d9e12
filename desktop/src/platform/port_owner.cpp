#include "platform/port_owner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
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

std::vector<unsigned long> listening_inodes_in_table(std::string_view table, std::uint16_t port) {
  // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
  // timeout inode ...; the first line is the header.
  std::vector<unsigned long> inodes;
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
    if (ec == std::errc() && value != 0) inodes.push_back(value);
  }
  return inodes;
}

std::vector<pid_t> listening_pids(std::uint16_t port) {
  std::set<std::string> wanted;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (auto inode : listening_inodes_in_table(read_text(table), port))
      wanted.insert("socket:[" + std::to_string(inode) + "]");
  }
  std::set<pid_t> owners;
  if (wanted.empty()) return {};
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    pid_t pid = 0;
    auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && wanted.count(target.string())) {
        owners.insert(pid);
        break;
      }
    }
  }
  return {owners.begin(), owners.end()};
}

std::vector<pid_t> kill_port_listeners(std::uint16_t port) {
  std::vector<pid_t> signalled;
  const pid_t self = ::getpid();
  for (pid_t pid : listening_pids(port)) {
    if (pid == self) continue;
    if (::kill(pid, SIGKILL) == 0) signalled.push_back(pid);
  }
  return signalled;
}

}  // namespace norvu::platform
