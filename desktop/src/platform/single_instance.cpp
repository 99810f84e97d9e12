#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace norvu::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHandover = 1 << 20;
constexpr int kReadTimeoutMs = 2000;

bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool send_text(const fs::path& path, const std::string& text) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The links carry sign-in codes: only a listener of this same user gets them.
  ok = ok && same_user(fd);
  std::string data = text;
  data.push_back('\0');
  std::size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Reads up to the NUL (or the peer's end), bounded in size and time.
bool read_text(int fd, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  char buf[4096];
  while (out.size() < kMaxHandover) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
    if (nul) {
      out.append(buf, static_cast<std::size_t>(nul - buf));
      return true;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// A folder (no link) of this user that nobody else may write to; with closed_to_others, one
// that others cannot even enter.
bool is_own_folder(const fs::path& dir, bool closed_to_others) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  return (st.st_mode & (closed_to_others ? 077 : 022)) == 0;
}

}  // namespace

std::optional<fs::path> SingleInstance::runtime_dir(const std::string& id) {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir && is_own_folder(dir, false))
    return fs::path(dir);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const fs::path dir = tmp / (id + "-" + std::to_string(::getuid()));
  if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && is_own_folder(dir, true)) return dir;
  // Someone else made that folder, or opened it: the guard moves to the user's own home rather
  // than the program running without one.
  return home_runtime_dir(id);
}

std::optional<fs::path> SingleInstance::home_runtime_dir(const std::string& id) {
  fs::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    state = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    state = fs::path(home) / ".local" / "state";
  else
    return std::nullopt;
  const fs::path dir = state / id;
  if (create_private_directories(dir)) return std::nullopt;
  // A folder of this user (never a link) that an earlier run left open is closed again.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0)
    (void)::chmod(dir.c_str(), 0700);
  if (!is_own_folder(dir, true)) return std::nullopt;
  return dir;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& id,
                                                        const std::string& text,
                                                        Outcome& outcome) {
  outcome = Outcome::kOrdinary;
  const auto dir = runtime_dir(id);
  if (!dir) return nullptr;
  const fs::path lock_path = *dir / (id + "-sim");
  const fs::path socket_path = *dir / (id + "-siw");

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return nullptr;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (send_text(socket_path, text)) outcome = Outcome::kHandedOver;
    return nullptr;
  }

  sockaddr_un addr;
  int fd = -1;
  if (make_address(socket_path, addr)) {
    ::unlink(socket_path.c_str());  // left by a run that ended without clean-up
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::listen(fd, 16) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0 || stop < 0) {
    if (fd >= 0) ::close(fd);
    if (stop >= 0) ::close(stop);
    ::close(lock_fd);
    return nullptr;
  }
  outcome = Outcome::kFirst;
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, stop, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(stop_fd),
      socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);
}

void SingleInstance::listen(std::function<void(std::string)> on_text) {
  on_text_ = std::move(on_text);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string text;
    bool ok = same_user(client) && read_text(client, text);
    ::close(client);
    if (ok) on_text_(std::move(text));
  }
}

}  // namespace norvu::platform
